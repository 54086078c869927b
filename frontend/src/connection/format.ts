// Number and time texts of the network pill and panel.
import type { ProfileMeta } from './api.ts';

const KiB = 1024;
const MiB = 1024 * 1024;
const GiB = 1024 * 1024 * 1024;

/** The pill's speed: whole KB, one decimal MB. */
export function pillSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond < KiB) return `${bytesPerSecond} B/s`;
  if (bytesPerSecond < MiB) return `${(bytesPerSecond / KiB).toFixed(0)} KB/s`;
  return `${(bytesPerSecond / MiB).toFixed(1)} MB/s`;
}

/** The panel's speed: one decimal KB, two decimals MB. */
export function panelSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond < KiB) return `${bytesPerSecond} B/s`;
  if (bytesPerSecond < MiB) return `${(bytesPerSecond / KiB).toFixed(1)} KB/s`;
  return `${(bytesPerSecond / MiB).toFixed(2)} MB/s`;
}

export function total(bytes: number): string {
  if (bytes < KiB) return `${bytes} B`;
  if (bytes < MiB) return `${(bytes / KiB).toFixed(1)} KB`;
  if (bytes < GiB) return `${(bytes / MiB).toFixed(1)} MB`;
  return `${(bytes / GiB).toFixed(2)} GB`;
}

/** "刚刚", "{m} 分钟前", "{h} 小时前", "{d} 天前" for a time in Unix seconds. */
export function relativeTime(unixSeconds: number, nowMs: number = Date.now()): string {
  const s = Math.max(0, Math.floor(nowMs / 1000 - unixSeconds));
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  return `${Math.floor(s / 86400)} 天前`;
}

const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;

/** Ms from `nowMs` until `relativeTime(unixSeconds)` reads differently. */
export function relativeTimeChangesIn(unixSeconds: number, nowMs: number): number {
  const elapsed = nowMs - unixSeconds * 1000;
  if (elapsed < MINUTE_MS) return MINUTE_MS - elapsed;
  const unit = elapsed < HOUR_MS ? MINUTE_MS : elapsed < DAY_MS ? HOUR_MS : DAY_MS;
  return unit - (elapsed % unit);
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The local date of a date-time text as YYYY-MM-DD; the text itself when it is not a date. */
export function localDate(text: string): string {
  const t = Date.parse(text);
  if (Number.isNaN(t)) return text;
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The pill's notice of a line that has run out or soon will; null when there is none. */
export function expiryNotice(profile: ProfileMeta | null, nowMs: number = Date.now()): string | null {
  if (!profile) return null;
  if (profile.blocked_reason === 'expired') return '线路已到期，点击续费';
  if (!profile.expires_at) return null;
  const at = Date.parse(profile.expires_at);
  if (Number.isNaN(at)) return null;
  const days = Math.ceil((at - nowMs) / 86_400_000);
  if (days <= 0) return '线路已到期，点击续费';
  if (days <= 7) return `线路 ${days} 天后到期`;
  return null;
}

/** Ms from `nowMs` until `expiryNotice(profile)` may read differently; null when it never will. */
export function expiryNoticeChangesIn(profile: ProfileMeta | null, nowMs: number): number | null {
  if (!profile || profile.blocked_reason === 'expired' || !profile.expires_at) return null;
  const at = Date.parse(profile.expires_at);
  if (Number.isNaN(at) || at <= nowMs) return null;
  // The day count is rounded up: it drops when the time left reaches the next whole day.
  const left = at - nowMs;
  return left - (Math.ceil(left / DAY_MS) - 1) * DAY_MS;
}

/** A price in yuan: whole numbers plain, else two decimals with one trailing 0 dropped. */
export function yuan(value: number): string {
  const cents = Math.round(value * 100);
  if (cents % 100 === 0) return String(cents / 100);
  const text = (cents / 100).toFixed(2);
  return text.endsWith('0') ? text.slice(0, -1) : text;
}
