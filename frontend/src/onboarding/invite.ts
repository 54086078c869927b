// Invitation codes: six digits, found in what people actually paste (the bare code, an
// invitation link, or the invitation message), and checked with the backend as they change.
import { useCallback, useEffect, useRef, useState } from 'react';
import { inviteCheck } from './api.ts';

function candidate(text: string): string | null {
  const c = text.replace(/[\s-]/g, '');
  return /^[1-9]\d{5}$/.test(c) ? c : null;
}

/** The 6-digit invitation code in the text, or null. */
export function parseInviteCode(text: string): string | null {
  const t = text.trim();
  const whole = candidate(t);
  if (whole) return whole;
  const link = /\/i(?:\.html)?(?:\?c=|#)(\d{6})(?!\d)/i.exec(t);
  if (link) return candidate(link[1]!);
  const message = /邀请码\s*[:：]?\s*(\d{3})[\s-]?(\d{3})(?!\d)/.exec(t);
  if (message) return candidate(message[1]! + message[2]!);
  return null;
}

/** Digits, white space and dashes with fewer than 6 digits: the user is still typing. */
export function isUnfinishedNumber(text: string): boolean {
  return /^[\d\s-]*$/.test(text) && text.replace(/\D/g, '').length < 6;
}

export type InviteSource = 'manual' | 'paste';
export type InviteCheck = 'idle' | 'checking' | 'ok' | 'bad';

export interface InviteField {
  text: string;
  source: InviteSource;
  check: InviteCheck;
  code: string | null;
  /** The parsed code, else the trimmed text, else null. */
  value: string | null;
  note: string | null;
  set: (text: string, source: InviteSource) => void;
  clear: () => void;
  setNote: (note: string | null) => void;
}

export function useInviteField(initial = ''): InviteField {
  const [text, setText] = useState(initial);
  const [source, setSource] = useState<InviteSource>('manual');
  const [check, setCheck] = useState<InviteCheck>('idle');
  const [note, setNote] = useState<string | null>(null);
  const code = parseInviteCode(text);
  const serial = useRef(0);

  useEffect(() => {
    const mine = ++serial.current;
    if (!code) {
      setCheck('idle');
      return;
    }
    setCheck('checking');
    inviteCheck(code).then(
      (ok) => {
        if (serial.current === mine) setCheck(ok === true ? 'ok' : 'bad');
      },
      () => {
        if (serial.current === mine) setCheck('idle');
      },
    );
  }, [code]);

  const set = useCallback((t: string, s: InviteSource) => {
    setText(t);
    setSource(s);
    setNote(null);
  }, []);
  const clear = useCallback(() => set('', 'manual'), [set]);
  const trimmed = text.trim();
  return { text, source, check, code, value: code ?? (trimmed === '' ? null : trimmed), note, set, clear, setNote };
}

export type InviteLine = { text: string; tone: 'ok' | 'bad' | 'note' } | null;

/** The status line under the field: the first of the note, the check and the format complaint. */
export function inviteLine(field: Pick<InviteField, 'note' | 'check' | 'text' | 'code'>): InviteLine {
  if (field.note) return { text: field.note, tone: 'note' };
  if (field.check === 'ok') return { text: '✓ 邀请码有效', tone: 'ok' };
  if (field.check === 'bad') return { text: '这个邀请码不对，或者已经停用了。检查一下，或者清空', tone: 'bad' };
  if (field.text.trim() !== '' && !field.code && !isUnfinishedNumber(field.text)) {
    return { text: '邀请码是 6 位数字，检查一下', tone: 'bad' };
  }
  return null;
}
