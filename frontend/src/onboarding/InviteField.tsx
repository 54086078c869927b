import type { ClipboardEvent } from 'react';
import { inviteLine, parseInviteCode, type InviteField } from './invite.ts';

export interface InviteFieldViewProps {
  field: InviteField;
  busy?: boolean;
  placeholder?: string;
  compact?: boolean;
}

function pasteKeys(): string {
  const platform = navigator.platform || navigator.userAgent;
  return /mac|iphone|ipad/i.test(platform) ? '⌘V' : 'Ctrl+V';
}

/** The invitation code input with its paste button and status line. */
export function InviteFieldView({ field, busy, placeholder, compact }: InviteFieldViewProps) {
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const code = parseInviteCode(e.clipboardData.getData('text'));
    if (!code) return;
    e.preventDefault();
    field.set(code, 'paste');
  };
  const pasteButton = async () => {
    let text: string;
    try {
      if (!navigator.clipboard?.readText) throw new Error('no clipboard');
      text = await navigator.clipboard.readText();
    } catch {
      field.setNote(`读不到剪贴板：点一下输入框，按 ${pasteKeys()} 粘贴`);
      return;
    }
    const code = parseInviteCode(text);
    if (code) field.set(code, 'paste');
    else field.setNote('剪贴板里没有邀请码。邀请码是 6 位数字');
  };
  const line = inviteLine(field);
  return (
    <div className={compact ? 'invite-field compact' : 'invite-field'}>
      <div className="invite-input-row">
        <input
          className="ob-input"
          aria-label="邀请码"
          inputMode="numeric"
          autoComplete="off"
          spellCheck={false}
          readOnly={busy}
          placeholder={placeholder ?? '邀请码（选填）'}
          value={field.text}
          onChange={(e) => field.set(e.currentTarget.value, 'manual')}
          onPaste={onPaste}
        />
        <button type="button" className="btn" disabled={busy} onClick={() => void pasteButton()}>
          粘贴
        </button>
      </div>
      {line && <div className={`invite-line ${line.tone}`}>{line.text}</div>}
    </div>
  );
}
