// The cards of a browser or desktop helper that needs the user: scan a code, do a step in the
// browser, or fill a form whose secret fields are sealed for the page before the agent sees them.
import { useEffect, useRef, useState } from 'react';
import { LocalPicture } from '../chat/LocalPicture.tsx';
import { errorText } from '../../lib/errors.ts';
import { Icon } from '../../lib/icons.tsx';
import { ACCEPT, DECLINE, elicitationMeta, encryptSecrets, formContent, formFields } from '../asks.ts';
import type { AskRecord, AssistantStore, ElicitationMeta, FormField, QrEntry } from '../types.ts';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

interface Props {
  ask: AskRecord;
  store: AssistantStore;
  qr: Record<string, QrEntry>;
}

function Buttons({ onYes, onNo, yes, no }: { onYes: () => void; onNo: () => void; yes: string; no: string }) {
  const [done, setDone] = useState(false);
  return (
    <div className="ask-buttons">
      <button type="button" className="btn primary" disabled={done} onClick={() => (setDone(true), onYes())}>
        {yes}
      </button>
      <button type="button" className="btn" disabled={done} onClick={() => (setDone(true), onNo())}>
        {no}
      </button>
    </div>
  );
}

function picturePath(meta: ElicitationMeta, qr: Record<string, QrEntry>): string | null {
  return qr[meta.ask]?.path || meta.qr;
}

export function QrCard({ ask, store, qr, meta }: Props & { meta: ElicitationMeta }) {
  const server = str(ask.params.serverName);
  return (
    <div className="ask-card" role="group">
      <div className="ask-title">
        <Icon name="qr" size={15} />
        <span>{str(ask.params.message) || '请用手机扫码'}</span>
      </div>
      <div className="ask-body">
        {(meta.host ?? meta.app) && <div className="ask-meta" title={meta.title ?? undefined}>二维码来自 {meta.host ?? meta.app}</div>}
        <LocalPicture path={picturePath(meta, qr)} alt="要扫的二维码" />
        <div className="ask-meta">
          {server === 'playwright'
            ? '打开手机上对应的 App 扫一扫。扫成功了这里会自己收起；二维码过期了会自动换成新的。'
            : '打开手机上对应的 App 扫一扫，扫完点「扫好了」。二维码过期了会自动换成新的。'}
        </div>
      </div>
      <Buttons yes="扫好了" no="不扫了" onYes={() => store.answer(ask, ACCEPT)} onNo={() => store.answer(ask, DECLINE)} />
    </div>
  );
}

export function ActCard({ ask, store, qr, meta }: Props & { meta: ElicitationMeta }) {
  return (
    <div className="ask-card" role="group">
      <div className="ask-title">
        <Icon name="globe" size={15} />
        <span>{str(ask.params.message) || '请在浏览器里完成这一步'}</span>
      </div>
      <div className="ask-body">
        {(meta.host ?? meta.app) && <div className="ask-meta" title={meta.title ?? undefined}>在 {meta.host ?? meta.app}</div>}
        <LocalPicture path={picturePath(meta, qr)} alt="浏览器里现在的样子" />
        <div>请到助手打开的那个浏览器窗口里操作（已经帮你提到前面了）。做完了页面一变，这里会自己收起。</div>
      </div>
      <Buttons yes="我弄好了" no="不弄了" onYes={() => store.answer(ask, ACCEPT)} onNo={() => store.answer(ask, DECLINE)} />
    </div>
  );
}

function initialValues(fields: FormField[]): Record<string, string> {
  return Object.fromEntries(
    fields.map((f) => [f.key, f.type === 'enum' ? f.options[0]?.value ?? '' : f.type === 'boolean' ? 'false' : '']),
  );
}

export function FormCard({ ask, store, meta, fields }: Props & { meta: ElicitationMeta | null; fields: FormField[] }) {
  const [values, setValues] = useState(() => initialValues(fields));
  const [shown, setShown] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const first = useRef<HTMLInputElement | HTMLSelectElement | null>(null);
  const set = (key: string, v: string) => setValues((old) => ({ ...old, [key]: v }));
  const blank = fields.some((f) => f.required && f.type !== 'boolean' && !(values[f.key] ?? '').trim());
  const secret = fields.some((f) => f.secret);
  const where = meta ? (meta.host ?? meta.app) : null;

  useEffect(() => {
    const active = document.activeElement;
    const typing = active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement;
    if (!typing) first.current?.focus({ preventScroll: true });
  }, []);

  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      const content = await encryptSecrets(formContent(fields, values), fields, meta);
      setDone(true);
      store.answer(ask, { action: 'accept', content, _meta: null });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="ask-card" role="group">
      <div className="ask-title">
        <Icon name="list" size={15} />
        <span>{str(ask.params.message) || '请填写'}</span>
      </div>
      <div className="ask-body">
        {meta && where && <div className="ask-meta" title={meta.title ?? undefined}>要填进 {where}</div>}
        {fields.map((f, i) => {
          const ref = i === 0 ? (el: HTMLInputElement | HTMLSelectElement | null) => void (first.current = el) : undefined;
          const id = `ask-${ask.key}-${f.key}`;
          return (
            <div key={f.key} className="ask-field">
              <label htmlFor={id}>{f.label}</label>
              {f.type === 'enum' ? (
                <select id={id} ref={ref} disabled={done} value={values[f.key]} onChange={(e) => set(f.key, e.currentTarget.value)}>
                  {f.options.map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.label}
                    </option>
                  ))}
                </select>
              ) : f.type === 'boolean' ? (
                <input
                  id={id}
                  ref={ref}
                  type="checkbox"
                  disabled={done}
                  checked={values[f.key] === 'true'}
                  onChange={(e) => set(f.key, e.currentTarget.checked ? 'true' : 'false')}
                />
              ) : (
                <span className="ask-field-row">
                  <input
                    id={id}
                    ref={ref}
                    className="ask-input"
                    type={f.secret && !shown[f.key] ? 'password' : f.type === 'string' ? 'text' : 'number'}
                    autoComplete={f.secret ? 'off' : undefined}
                    spellCheck={false}
                    disabled={done}
                    value={values[f.key]}
                    onChange={(e) => set(f.key, e.currentTarget.value)}
                  />
                  {f.secret && (
                    <button type="button" className="btn" disabled={done} onClick={() => setShown((s) => ({ ...s, [f.key]: !s[f.key] }))}>
                      {shown[f.key] ? '隐藏' : '显示'}
                    </button>
                  )}
                </span>
              )}
              {f.hint && <div className="ask-meta">{f.hint}</div>}
            </div>
          );
        })}
        {error && <div className="ask-error">{error}</div>}
        {meta && (
          <div className="ask-meta">
            {secret ? '填好后助手直接填进对应的输入框。密码只填进去，不会发给 AI。' : '填好后助手直接填进对应的输入框。'}
            {meta.submit && `填完会点页面上的「${meta.submit}」。`}
            {meta.host && (meta.submit ? '网站或按钮不对就点「不填」。' : '网站不对就点「不填」。')}
          </div>
        )}
      </div>
      <div className="ask-buttons">
        <button type="button" className="btn primary" disabled={done || busy || blank} onClick={() => void submit()}>
          {meta ? '填进去' : '提交'}
        </button>
        <button
          type="button"
          className="btn"
          disabled={done}
          onClick={() => {
            setDone(true);
            store.answer(ask, DECLINE);
          }}
        >
          不填
        </button>
      </div>
    </div>
  );
}

/** Whether an elicitation shows a scan, act or form card rather than a plain question. */
export function helperNeeded(params: Record<string, unknown>): boolean {
  const meta = elicitationMeta(params);
  return meta?.kind === 'qr' || meta?.kind === 'act' || formFields(params, meta).length > 0;
}

/** The scan, act or form card of an elicitation. */
export function ElicitationHelperCard(props: Props) {
  const meta = elicitationMeta(props.ask.params);
  if (meta?.kind === 'qr') return <QrCard {...props} meta={meta} />;
  if (meta?.kind === 'act') return <ActCard {...props} meta={meta} />;
  const fields = formFields(props.ask.params, meta);
  if (fields.length > 0) return <FormCard {...props} meta={meta} fields={fields} />;
  return null;
}
