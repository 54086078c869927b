// How the account page writes its figures: line status, dates, credits, quota bars and the
// model named in a ledger note.
import type { LedgerEntry, LineState } from './api.ts';

export const KIND_LABELS: Record<string, string> = {
  recharge: '充值',
  line: '线路',
  adjust: '调整',
  refund: '退款',
  ai: 'AI',
  image: '图片',
  plan: '会员积分',
};

function dateOf(v: string | number | null | undefined): Date | null {
  if (v === null || v === undefined || v === '') return null;
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** A local date in the Chinese short form ("2026/3/5"), or "—". */
export function shortDate(v: string | number | null | undefined): string {
  const d = dateOf(v);
  return d ? d.toLocaleDateString('zh-CN') : '—';
}

/** A local date and time on the 24-hour clock, or "—". */
export function dateTime(v: string | number | null | undefined): string {
  const d = dateOf(v);
  return d ? d.toLocaleString('zh-CN', { hour12: false }) : '—';
}

/** "3月5日", or "—". */
export function monthDay(v: string | number | null | undefined): string {
  const d = dateOf(v);
  return d ? `${d.getMonth() + 1}月${d.getDate()}日` : '—';
}

/** Chinese-locale grouping with at most 2 decimals. */
export function num(v: number | null | undefined): string {
  return (typeof v === 'number' && Number.isFinite(v) ? v : 0).toLocaleString('zh-CN', { maximumFractionDigits: 2 });
}

export function lineStatus(line: LineState | undefined): { text: string; red: boolean } {
  const l = line ?? {};
  if (l.enabled === false) return { text: '账号已停用', red: true };
  if (l.expires_at === null || l.expires_at === undefined) return { text: '不限期', red: false };
  if (l.active) return { text: `有效至 ${shortDate(l.expires_at)} · 剩 ${l.days_left ?? 0} 天`, red: (l.days_left ?? 0) <= 7 };
  if (l.opened === false) return { text: '开通会员或者买一张线路卡就能连接', red: false };
  return { text: `已于 ${shortDate(l.expires_at)} 到期`, red: true };
}

/** The title's tail and the header button's text. */
export function lineHeader(line: LineState | undefined, renewOpen: boolean): { suffix: string; button: string } {
  const l = line ?? {};
  const unlimited = l.expires_at === null || l.expires_at === undefined;
  const neverOpened = l.enabled !== false && !l.active && l.opened === false;
  const suffix = l.active || unlimited ? '' : neverOpened ? '（还没开通）' : '（已到期）';
  const button = renewOpen ? '收起' : l.enabled !== false && !l.active && !unlimited ? '开通' : '续费';
  return { suffix, button };
}

/** The model named in a note such as "对话（gpt-6.1-sol，缓存）", or null. */
export function modelInNote(note: string | null | undefined): string | null {
  if (!note) return null;
  const m = /（([A-Za-z0-9._-]{2,40})(?:，[^）]*)?）/.exec(note);
  return m ? m[1]! : null;
}

/** The type column of a spend entry: the model, else the kind's label, else the kind. */
export function entryType(e: LedgerEntry): string {
  return modelInNote(e.note) ?? KIND_LABELS[e.kind ?? ''] ?? e.kind ?? '';
}

export function spendEntries(ledger: LedgerEntry[] | undefined): LedgerEntry[] {
  return (ledger ?? []).filter((e) => typeof e.delta === 'number' && e.delta < 0 && e.kind !== 'plan');
}

export interface QuotaNumbers {
  /** The used share in percent, or null without a limit. */
  share: number | null;
  line: string;
}

export function quotaNumbers(used: number, limit: number, unit = '积分', note?: string): QuotaNumbers {
  const share = limit > 0 ? Math.min(100, (used / limit) * 100) : null;
  if (note !== undefined) return { share, line: note };
  if (share === null) return { share, line: `已使用 ${num(used)} ${unit}　不限额` };
  const left = Math.max(0, 100 - share);
  const leftText = left > 0 && left < 1 ? '<1' : String(Math.round(left));
  return { share, line: `已使用 ${num(used)}/${num(limit)} ${unit}　剩余${leftText}%` };
}
