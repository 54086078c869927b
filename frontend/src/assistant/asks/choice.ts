// The choice card's reading of an "ask_user" call and the text of its answer. Calls that break
// the tool's rules were answered before a card could show, so this only reads, it never judges.
import type { ChoicePick, ChoiceQuestion } from '../types.ts';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

/** Cut by characters (code points), as the tool's rules count. */
const chars = (text: string, n: number) => [...text.trim()].slice(0, n).join('');

export function choiceQuestions(args: unknown): ChoiceQuestion[] {
  const list = obj(args).questions;
  return (Array.isArray(list) ? list : []).map((q) => {
    const o = obj(q);
    const options = (Array.isArray(o.options) ? o.options : []).map((x) => {
      const label = typeof x === 'string' ? x : str(obj(x).label);
      const description = chars(str(obj(x).description), 200);
      return { label: chars(label, 80), description: description || null };
    });
    const header = chars(str(o.header), 12);
    return { question: chars(str(o.question), 300), header: header || null, multiple: o.multiple === true, options };
  });
}

export function isAnswered(pick: ChoicePick): boolean {
  return pick.picks.length > 0 || pick.other.trim() !== '';
}

/** "用户的选择：" and one line per question. */
export function choiceText(questions: readonly ChoiceQuestion[], picks: readonly ChoicePick[]): string {
  const lines = questions.map((q, i) => {
    const pick = picks[i] ?? { picks: [], other: '' };
    const parts = [...pick.picks].sort((a, b) => a - b).map((p) => q.options[p]?.label ?? '');
    if (pick.other.trim()) parts.push(`其他：${pick.other.trim()}`);
    const choice = parts.length ? parts.join('、') : '（没选，你自己定）';
    const lead = questions.length > 1 ? `${i + 1}. ` : '';
    return `${lead}${q.header ?? q.question}：${choice}`;
  });
  return `用户的选择：\n${lines.join('\n')}`;
}

export const toolAnswer = (text: string) => ({ contentItems: [{ type: 'inputText', text }], success: true });
