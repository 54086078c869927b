// The import dialog: six boxes for a share code (typed, pasted or found in a pasted text), the
// preview of what the code carries, and the import. It is open while the store's `importOpen`.
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { errorText } from '../../lib/errors.ts';
import { Modal } from '../../lib/modal.tsx';
import { isMacUserAgent } from '../../lib/platform.ts';
import type { AssistantStore } from '../types.ts';
import { useSnapshot } from '../useAssistant.ts';
import type { CodeLookup } from './api.ts';
import type { Experts } from './experts.ts';
import { Avatar } from './views.tsx';
import { findShareCode, isCodeChar, isOwn, monthDay, WRONG_CHAR } from './model.ts';
import { useExperts } from './ui.ts';

export function ImportDialogHost({ store }: { store: AssistantStore }) {
  const snap = useSnapshot(store);
  const xp = useExperts();
  if (!xp || !snap?.importOpen) return null;
  return <ImportDialog xp={xp} />;
}

const EMPTY = ['', '', '', '', '', ''];

/** The share's picture as an image URL: only base64 picture data, whatever else the text holds. */
export function avatarUrl(b64: string): string | null {
  if (!b64) return null;
  if (/^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/=]+$/.test(b64)) return b64;
  return /^[A-Za-z0-9+/=\s]+$/.test(b64) ? `data:image/png;base64,${b64.replace(/\s/g, '')}` : null;
}

/** Fills the boxes from a pasted text: a found code fills all six, else its valid characters from `at` on. */
export function fillFromText(boxes: readonly string[], at: number, text: string): { boxes: string[]; next: number } | null {
  const found = findShareCode(text);
  if (found) return { boxes: Array.from(found), next: 5 };
  const valid = Array.from(text)
    .filter(isCodeChar)
    .map((c) => c.toUpperCase());
  if (valid.length === 0) return null;
  const out = [...boxes];
  let i = at;
  for (const c of valid) {
    if (i > 5) break;
    out[i++] = c;
  }
  return { boxes: out, next: Math.min(i, 5) };
}

function ImportDialog({ xp }: { xp: Experts }) {
  const [boxes, setBoxes] = useState<string[]>(EMPTY);
  const [hint, setHint] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [looking, setLooking] = useState(false);
  const [preview, setPreview] = useState<CodeLookup | null>(null);
  const [importing, setImporting] = useState(false);
  const refs = useRef<(HTMLInputElement | null)[]>([]);
  const lastLooked = useRef<string | null>(null);
  const seq = useRef(0);
  const shortcut = isMacUserAgent() ? '⌘V' : 'Ctrl+V';
  const code = boxes.join('');
  const complete = boxes.every((b) => b !== '');

  const focus = (i: number) => setTimeout(() => refs.current[Math.max(0, Math.min(5, i))]?.focus(), 0);

  const change = (next: string[]) => {
    if (next.join('') !== code) {
      setPreview(null);
      setError(null);
    }
    setBoxes(next);
  };

  const lookup = (c: string) => {
    lastLooked.current = c;
    const mine = ++seq.current;
    setLooking(true);
    setError(null);
    xp.lookupCode(c).then(
      (r) => {
        if (mine !== seq.current) return;
        setLooking(false);
        setPreview(r);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        setLooking(false);
        setError(errorText(e));
        focus(5);
      },
    );
  };

  useEffect(() => {
    if (complete && code !== lastLooked.current) lookup(code);
    if (!complete) lastLooked.current = null;
  }, [code, complete]);

  useEffect(() => {
    focus(0);
  }, []);

  // Several characters at once (typed or pasted) fill the boxes from box i on.
  const fillFrom = (i: number, text: string) => {
    const filled = fillFromText(boxes, i, text);
    if (!filled) {
      setHint(WRONG_CHAR);
      return;
    }
    setHint(null);
    change(filled.boxes);
    focus(filled.next);
  };

  const typeText = (i: number, text: string) => {
    if (text.length === 0) return;
    if (Array.from(text).length > 1) {
      fillFrom(i, text);
      return;
    }
    if (!isCodeChar(text)) {
      if (/[A-Za-z0-9]/.test(text)) setHint(WRONG_CHAR);
      return;
    }
    setHint(null);
    const next = [...boxes];
    next[i] = text.toUpperCase();
    change(next);
    focus(i + 1);
  };

  const onKey = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Backspace') {
      e.preventDefault();
      const next = [...boxes];
      if (next[i]) next[i] = '';
      else if (i > 0) {
        next[i - 1] = '';
        focus(i - 1);
      }
      change(next);
    } else if (e.key === 'Delete') {
      e.preventDefault();
      const next = [...boxes];
      next[i] = '';
      change(next);
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      focus(i - 1);
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      focus(i + 1);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (complete) lookup(code);
    }
  };

  const onPaste = (i: number, e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    fillFrom(i, e.clipboardData.getData('text/plain'));
  };

  const pasteButton = async () => {
    let text: string;
    try {
      if (!navigator.clipboard?.readText) throw new Error('no clipboard');
      text = await navigator.clipboard.readText();
    } catch {
      setHint(`读不到剪贴板：点一下格子，按 ${shortcut} 粘贴`);
      focus(0);
      return;
    }
    const found = findShareCode(text);
    if (!found) {
      setHint('剪贴板里没找到分享码。分享码是 6 位数字和字母，比如 7K2-QMX');
      return;
    }
    setHint(null);
    change(Array.from(found));
    focus(5);
  };

  const doImport = async () => {
    if (!preview) return;
    setImporting(true);
    setError(null);
    try {
      await xp.importCode(preview.code || code);
      xp.closeImport();
    } catch (e) {
      setError(errorText(e));
      setImporting(false);
    }
  };

  const meta = preview?.meta;
  const label = meta ? meta.name || meta.title : '';
  const alreadyMine = !!preview?.mine && xp.skills.some((s) => s.slug === meta?.slug && isOwn(s));
  return (
    <Modal title="导入专家" onClose={() => xp.closeImport()} className="xp-import">
      <div className="xp-code-boxes">
        {boxes.map((b, i) => (
          <span key={i} style={{ display: 'contents' }}>
            {i === 3 && <span className="xp-code-dash">-</span>}
            <input
              ref={(el) => {
                refs.current[i] = el;
              }}
              className="xp-code-box"
              aria-label={`分享码第 ${i + 1} 位`}
              value={b}
              disabled={looking}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="characters"
              spellCheck={false}
              inputMode="text"
              onChange={(e) => typeText(i, e.currentTarget.value.replace(b, '') || e.currentTarget.value)}
              onKeyDown={(e) => onKey(i, e)}
              onPaste={(e) => onPaste(i, e)}
            />
          </span>
        ))}
      </div>
      {hint && <div className="xp-import-error">{hint}</div>}
      {looking && <div className="xp-import-sub">正在查找…</div>}
      {error && <div className="xp-import-error">{error}</div>}
      {!preview && (
        <>
          <div className="xp-import-head">输入朋友给你的分享码</div>
          <div className="xp-import-sub">6 位数字和字母，7 天内有效</div>
          <div className="xp-import-hint">{`按 ${shortcut} 直接粘贴分享文字或链接，6 个格子会自动填好`}</div>
          <div className="xp-import-actions">
            <button type="button" onClick={() => void pasteButton()}>
              粘贴分享码
            </button>
            {boxes.some((b) => b !== '') && (
              <button
                type="button"
                onClick={() => {
                  change(EMPTY);
                  setHint(null);
                  focus(0);
                }}
              >
                清空
              </button>
            )}
          </div>
        </>
      )}
      {preview && meta && (
        <div className="xp-preview">
          <div className="xp-preview-who">
            <Avatar
              skill={{ name: meta.name, title: meta.title, avatar: null, avatar_mtime: 0 }}
              src={avatarUrl(preview.avatar_b64)}
              size={56}
            />
            <div>
              <div className="xp-preview-name">{meta.name || meta.title}</div>
              {meta.name && <div className="xp-preview-from">{meta.title}</div>}
              <div className="xp-preview-from">
                {'来自 '}
                {preview.from_user || '朋友'}
                {' · '}
                {monthDay(preview.expires_at)}
                {'前有效'}
              </div>
            </div>
          </div>
          {meta.summary && <div>{meta.summary}</div>}
          {meta.triggers.length > 0 && (
            <div className="xp-chips">
              {meta.triggers.map((t) => (
                <span key={t} className="xp-chip">
                  {t}
                </span>
              ))}
            </div>
          )}
          <details>
            <summary>看看整套方法（导入后助手会照着做）</summary>
            <div className="xp-preview-md selectable">{preview.skill_md}</div>
          </details>
          <div className="xp-preview-warn">只导入你信任的人分享的专家。导入后不会多拿任何权限，需要权限的动作照样先问你。</div>
          {alreadyMine ? (
            <div className="xp-import-sub">这是你自己分享出去的专家，本机已经有了。</div>
          ) : (
            <div className="xp-import-actions">
              <button type="button" className="primary" disabled={importing} onClick={() => void doImport()}>
                {importing ? '导入中…' : `导入「${label}」`}
              </button>
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}
