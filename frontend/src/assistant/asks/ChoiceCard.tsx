import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { isComposing } from '../../lib/composition.ts';
import { Icon } from '../../lib/icons.tsx';
import { SKIP_TEXT, answered, checkAskUser, choiceText, toolResult } from '../asks.ts';
import type { AskRecord, AssistantStore, ChoicePick, ChoiceQuestion } from '../types.ts';

const NO_QUESTIONS: ChoiceQuestion[] = [];

export function ChoiceCard({ ask, store }: { ask: AskRecord; store: AssistantStore }) {
  // Calls that break the tool's rules were answered before a card could show.
  const questions = useRef(((c) => (c.ok ? c.questions : NO_QUESTIONS))(checkAskUser(ask.params.arguments))).current;
  const [picks, setPicks] = useState<ChoicePick[]>(() => questions.map(() => ({ picks: [], other: '' })));
  const [otherOn, setOtherOn] = useState<boolean[]>(() => questions.map(() => false));
  const [done, setDone] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  const all = picks.every((p, i) => (otherOn[i] ? answered(p) : p.picks.length > 0));

  useEffect(() => {
    first.current?.focus({ preventScroll: true });
  }, []);

  const finish = (text: string) => {
    if (done) return;
    setDone(true);
    store.answer(ask, toolResult(text, true));
  };
  const submit = () => {
    if (!all) return;
    // A "其他" text counts only while its row is on.
    finish(choiceText(questions, picks.map((p, i) => (otherOn[i] ? p : { ...p, other: '' }))));
  };

  const pick = (qi: number, oi: number) => {
    const q = questions[qi]!;
    setPicks((old) =>
      old.map((p, i) => {
        if (i !== qi) return p;
        if (!q.multiple) return { ...p, picks: [oi] };
        const on = p.picks.includes(oi) ? p.picks.filter((x) => x !== oi) : [...p.picks, oi];
        return { ...p, picks: on.sort((a, b) => a - b) };
      }),
    );
    if (!q.multiple) setOtherOn((old) => old.map((o, i) => (i === qi ? false : o)));
  };

  const turnOther = (qi: number, on: boolean) => {
    setOtherOn((old) => old.map((o, i) => (i === qi ? on : o)));
    if (on && !questions[qi]!.multiple) setPicks((old) => old.map((p, i) => (i === qi ? { ...p, picks: [] } : p)));
  };

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Enter' || isComposing(e)) return;
    const target = e.target as HTMLElement;
    if (target.tagName === 'BUTTON') return;
    if (e.shiftKey && target.tagName === 'INPUT' && (target as HTMLInputElement).type === 'text') return;
    e.preventDefault();
    submit();
  };

  return (
    <div className="ask-card choice-card" role="group" onKeyDown={onKey}>
      <div className="ask-title">
        <Icon name="list" size={15} />
        <span>助手想请你选一下</span>
      </div>
      <div className="ask-body">
        {questions.map((q, qi) => (
          <fieldset key={qi} className="choice-q" disabled={done}>
            {q.header && <div className="ask-chip">{q.header}</div>}
            <div className="ask-q">{q.question}</div>
            <div className="choice-hint">{q.multiple ? '可多选' : '选一个'}</div>
            {q.options.map((o, oi) => (
              <label key={oi} className="choice-option">
                <input
                  ref={qi === 0 && oi === 0 ? first : undefined}
                  type={q.multiple ? 'checkbox' : 'radio'}
                  name={`choice-${ask.key}-${qi}`}
                  checked={picks[qi]!.picks.includes(oi)}
                  onChange={() => pick(qi, oi)}
                />
                <span className="choice-num">{oi + 1}.</span>
                <span className="choice-label">{o.label}</span>
                {o.description && <span className="choice-desc">{o.description}</span>}
              </label>
            ))}
            <label className="choice-option choice-other">
              <input
                type={q.multiple ? 'checkbox' : 'radio'}
                name={`choice-${ask.key}-${qi}`}
                aria-label="其他"
                checked={otherOn[qi]!}
                onChange={(e) => turnOther(qi, q.multiple ? e.currentTarget.checked : true)}
              />
              <span className="choice-label">其他</span>
              <input
                type="text"
                className="ask-input"
                spellCheck={false}
                placeholder="自己写：想要什么、不要什么"
                value={picks[qi]!.other}
                onFocus={() => turnOther(qi, true)}
                onChange={(e) => {
                  const other = e.currentTarget.value;
                  setPicks((old) => old.map((p, i) => (i === qi ? { ...p, other } : p)));
                  setOtherOn((old) => old.map((o, i) => (i === qi ? true : o)));
                }}
              />
            </label>
          </fieldset>
        ))}
      </div>
      <div className="ask-buttons">
        <button type="button" className="btn" title="不选了，让助手自己拿主意" disabled={done} onClick={() => finish(SKIP_TEXT)}>
          跳过
        </button>
        <button
          type="button"
          className="btn primary"
          title={all ? '回车也能提交' : '每个问题都选一下（或者在「其他」里写）'}
          disabled={done || !all}
          onClick={submit}
        >
          提交
        </button>
      </div>
    </div>
  );
}
