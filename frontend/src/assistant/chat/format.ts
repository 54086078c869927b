// Times, durations and costs as the transcript writes them.

const pad = (n: number) => String(n).padStart(2, '0');

export function hhmm(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** "不到 1 秒", "3.2 秒", "42 秒", "2 分 05 秒". */
export function duration(ms: number): string {
  const s = Math.max(0, ms) / 1000;
  if (s < 1) return '不到 1 秒';
  if (s < 10) return `${s.toFixed(1)} 秒`;
  const whole = Math.round(s);
  if (whole < 60) return `${whole} 秒`;
  return `${Math.floor(whole / 60)} 分 ${pad(whole % 60)} 秒`;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** "HH:MM" today, else "{month}月{day}日 HH:MM". */
export function clockTime(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  if (sameDay(d, new Date(now))) return hhmm(d);
  return `${d.getMonth() + 1}月${d.getDate()}日 ${hhmm(d)}`;
}

/** The conversation's start at the top of the transcript: 今天, 昨天 or the date, with the time. */
export function dayLine(seconds: number, now: number = Date.now()): string {
  const d = new Date(seconds * 1000);
  const today = new Date(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, today)) return `今天 ${hhmm(d)}`;
  if (sameDay(d, yesterday)) return `昨天 ${hhmm(d)}`;
  return `${d.getMonth() + 1}月${d.getDate()}日 ${hhmm(d)}`;
}

export const credits = (milli: number) => (milli / 1000).toFixed(2);
export const yuan = (milli: number) => (milli / 100000).toFixed(4);
export const grouped = (n: number) => n.toLocaleString('zh-CN');

export interface UsageNumbers {
  milli: number;
  requests: number;
  tokens: number;
}

/** The two-line tooltip of a finished turn's usage line. */
export function usageTooltip(u: UsageNumbers): string {
  const lines: string[] = [];
  if (u.milli > 0) lines.push(`本轮消耗 ${credits(u.milli)} 积分（约 ¥${yuan(u.milli)}）`);
  lines.push(`${u.requests} 次模型请求，合计 ${grouped(u.tokens)} tokens`);
  return lines.join('\n');
}

/** The tooltip of the working meter of a running turn. */
export function meterTooltip(u: UsageNumbers): string {
  const lines: string[] = [];
  if (u.milli > 0) lines.push(`已消耗 ${credits(u.milli)} 积分`);
  else if (u.tokens > 0) lines.push(`已用 ${grouped(u.tokens)} tokens`);
  if (u.requests > 0) lines.push(`${u.requests} 次模型请求`);
  return lines.join('\n');
}
