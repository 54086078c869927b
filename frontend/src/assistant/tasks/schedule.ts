// Schedules of scheduled tasks: their records, the next-run rule in the local time zone, the
// checks of a task draft and the texts drawn from times. Pure functions of their arguments and
// of the process's time zone, so the scheduler's tests run them on fake clocks per zone.

export const MAX_TASKS = 20;
export const RUNS_KEPT = 10;
export const TIMES_PER_DAY = 8;
export const MIN_GAP = 3_600_000;
export const CATCH_UP_LIMIT = 43_200_000;
export const ASK_WAIT = 1_800_000;
export const WAKE_LEAD = 90_000;
export const WAKE_HORIZON = 1_123_200_000;
export const RUN_LIMIT = 7_200_000;
export const QUIET_PERIOD = 120_000;
export const TICK_PERIOD = 20_000;
export const SLEEP_DETECTION = 90_000;
export const LATE_THRESHOLD = 120_000;
export const START_WATCHDOG = 600_000;
export const STOP_GRACE = 120_000;
export const LOAD_RETRY = 60_000;
export const WAKE_RETRY = 300_000;
export const AWAKE_AHEAD = 180_000;
export const AWAKE_BEHIND = 60_000;
export const CARD_LOG_SIZE = 500;
export const OUTPUTS_KEPT = 20;

export const WEEKDAYS = ['MO', 'TU', 'WE', 'TH', 'FR', 'SA', 'SU'] as const;
export type Weekday = (typeof WEEKDAYS)[number];
export const DAY_NAMES: Record<Weekday, string> = { MO: '一', TU: '二', WE: '三', TH: '四', FR: '五', SA: '六', SU: '日' };
// Date.getDay(): Sunday is 0.
const BY_GET_DAY: Weekday[] = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];

export type Schedule =
  | { type: 'once'; at: number }
  | { type: 'daily'; times: string[] }
  | { type: 'weekdays'; times: string[] }
  | { type: 'weekly'; days: Weekday[]; times: string[] }
  | { type: 'hourly'; intervalHours: number; days: Weekday[] | null };

export type ScheduleType = Schedule['type'];
export type TaskMode = 'thread' | 'new';
export type Approval = 'ask' | 'auto' | 'full';
export type TaskSource = 'manual' | 'chat' | 'thread' | 'expert';
export type RunTrigger = 'schedule' | 'manual' | 'catchup';
export type RunStatus = 'running' | 'waiting' | 'done' | 'failed' | 'stopped' | 'timeout' | 'skipped';

export interface TaskRun {
  id: string;
  at: number;
  trigger: RunTrigger;
  status: RunStatus;
  threadId: string | null;
  turnId: string | null;
  endedAt: number | null;
  milli: number | null;
  note: string | null;
  seen?: false;
  outputs?: string[];
}

export interface Task {
  id: string;
  name: string;
  prompt: string;
  schedule: Schedule;
  mode: TaskMode;
  threadId: string | null;
  cwd: string;
  expert: string | null;
  approval: Approval;
  model: string | null;
  effort: string | null;
  enabled: boolean;
  createdAt: number;
  updatedAt: number;
  nextRunAt: number | null;
  lastRunAt: number | null;
  runs: TaskRun[];
  source: TaskSource;
  sourceCall: string | null;
  skillSent: string | null;
}

export interface TaskDraft {
  id?: string;
  name: string;
  prompt: string;
  schedule: Schedule;
  mode: TaskMode;
  threadId: string | null;
  cwd: string;
  expert: string | null;
  approval: Approval;
  source: TaskSource;
  sourceCall?: string | null;
  model: string | null;
  effort: string | null;
}

// ---- Times -------------------------------------------------------------------------------------

/** "9:05" and "09:05" read as "09:05"; anything else is not a time. */
export function normTime(text: string): string | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return null;
  return `${String(h).padStart(2, '0')}:${String(min).padStart(2, '0')}`;
}

/** The valid times, formatted, without duplicates, sorted as text. */
export function normTimes(times: readonly string[]): string[] {
  const out = new Set<string>();
  for (const t of times) {
    const n = typeof t === 'string' ? normTime(t) : null;
    if (n) out.add(n);
  }
  return [...out].sort();
}

export function normDays(days: readonly unknown[]): Weekday[] {
  return WEEKDAYS.filter((d) => days.includes(d));
}

export function normSchedule(s: Schedule): Schedule {
  switch (s.type) {
    case 'once':
      return { type: 'once', at: s.at };
    case 'daily':
    case 'weekdays':
      return { type: s.type, times: normTimes(s.times) };
    case 'weekly':
      return { type: 'weekly', days: normDays(s.days), times: normTimes(s.times) };
    case 'hourly': {
      const days = s.days && s.days.length > 0 ? normDays(s.days) : null;
      return { type: 'hourly', intervalHours: s.intervalHours, days: days && days.length > 0 ? days : null };
    }
  }
}

function sameSchedule(a: Schedule, b: Schedule): boolean {
  return JSON.stringify(normSchedule(a)) === JSON.stringify(normSchedule(b));
}
export { sameSchedule };

// ---- The next-run rule --------------------------------------------------------------------------

// A local wall-clock time as an instant. The Date constructor moves a time that a
// daylight-saving change skips forward by the gap, and takes the earlier of a repeated one.
function localInstant(y: number, mo: number, d: number, h: number, min: number): number {
  return new Date(y, mo, d, h, min, 0, 0).getTime();
}

function weekdayOf(y: number, mo: number, d: number): Weekday {
  return BY_GET_DAY[new Date(y, mo, d, 12, 0, 0, 0).getDay()] ?? 'SU';
}

export function hourlyInterval(hours: number): number {
  const n = Math.round(hours);
  if (!Number.isFinite(n)) return 1;
  return Math.min(24, Math.max(1, n));
}

/** The first due time strictly after `t`, or null. */
export function nextRun(s: Schedule, t: number): number | null {
  if (s.type === 'once') return s.at > t ? s.at : null;
  const base = new Date(t);
  const y = base.getFullYear();
  const mo = base.getMonth();
  const d = base.getDate();
  if (s.type === 'hourly') {
    const n = hourlyInterval(s.intervalHours);
    const days: readonly Weekday[] = s.days && s.days.length > 0 ? s.days : WEEKDAYS;
    for (let off = 0; off <= 8; off++) {
      if (!days.includes(weekdayOf(y, mo, d + off))) continue;
      for (let h = 0; h < 24; h += n) {
        const c = localInstant(y, mo, d + off, h, 0);
        if (c > t) return c;
      }
    }
    return null;
  }
  const times = normTimes(s.times);
  const days: readonly Weekday[] =
    s.type === 'daily' ? WEEKDAYS : s.type === 'weekdays' ? WEEKDAYS.slice(0, 5) : normDays(s.days);
  if (times.length === 0 || days.length === 0) return null;
  for (let off = 0; off <= 7; off++) {
    if (!days.includes(weekdayOf(y, mo, d + off))) continue;
    for (const time of times) {
      const [h = 0, min = 0] = time.split(':').map(Number);
      const c = localInstant(y, mo, d + off, h, min);
      if (c > t) return c;
    }
  }
  return null;
}

/** From the stored next run: the latest due time not after now, and how many were due. */
export function dueRuns(s: Schedule, nextRunAt: number, now: number): { last: number; count: number } {
  let last = nextRunAt;
  let count = 1;
  for (let step = 0; step < 5000; step++) {
    const n = nextRun(s, last);
    if (n === null || n > now) break;
    last = n;
    count += 1;
  }
  return { last, count };
}

/** The smallest distance between neighbouring due times from now on (Infinity for one or none). */
export function smallestGap(s: Schedule, now: number): number {
  let prev = nextRun(s, now);
  let gap = Infinity;
  if (prev === null) return gap;
  for (let i = 0; i < 57; i++) {
    const n = nextRun(s, prev);
    if (n === null) break;
    gap = Math.min(gap, n - prev);
    prev = n;
  }
  return gap;
}

/** The first problem of a draft, or null. */
export function draftProblem(draft: TaskDraft, now: number): string | null {
  const name = draft.name.trim();
  if (!name) return '给它起个名字';
  if ([...name].length > 30) return '名字太长了，30 个字以内';
  if (!draft.prompt.trim()) return '写一下每次要它做什么';
  if (!draft.cwd.trim()) return '选一个文件夹';
  const s = draft.schedule;
  if (s.type === 'weekly' && normDays(s.days).length === 0) return '至少选一天';
  if (s.type === 'daily' || s.type === 'weekdays' || s.type === 'weekly') {
    if (s.times.length === 0) return '至少要一个时间';
    const normal = s.times.map(normTime);
    if (normal.some((t) => t === null)) return '时间要写成 09:00 这样';
    if (new Set(normal).size !== normal.length) return '有两个时间一样';
    if (normal.length > TIMES_PER_DAY) return `一天最多 ${TIMES_PER_DAY} 个时间，更密的用「每隔几小时」`;
  }
  if (s.type === 'hourly' && !(s.intervalHours >= 1 && s.intervalHours <= 24)) return '间隔要在 1 到 24 小时之间';
  if (s.type === 'once' && !(s.at > now)) return '这个时间已经过了';
  if (nextRun(normSchedule(s), now) === null) return '按这个设置不会再运行';
  if (smallestGap(normSchedule(s), now) < MIN_GAP) return '两次之间至少隔 1 小时';
  return null;
}

// ---- Texts ----------------------------------------------------------------------------------------

const pad2 = (n: number) => String(n).padStart(2, '0');

export function clockText(t: number): string {
  const d = new Date(t);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** "3/15 09:00" */
export function shortTime(t: number): string {
  const d = new Date(t);
  return `${d.getMonth() + 1}/${d.getDate()} ${clockText(t)}`;
}

function dayNumber(t: number): number {
  const d = new Date(t);
  return Math.round(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000);
}

/** "今天 09:00", "明天 09:00", "周三 09:00", else the short time. */
export function relativeTime(t: number, now: number): string {
  const days = dayNumber(t) - dayNumber(now);
  if (days === 0) return `今天 ${clockText(t)}`;
  if (days === 1) return `明天 ${clockText(t)}`;
  if (days >= 2 && days <= 6) return `周${DAY_NAMES[BY_GET_DAY[new Date(t).getDay()] ?? 'SU']} ${clockText(t)}`;
  return shortTime(t);
}

export function dayText(days: readonly Weekday[]): string {
  const list = normDays(days);
  if (list.length === 7) return '每天';
  if (list.join() === 'MO,TU,WE,TH,FR') return '工作日';
  if (list.join() === 'SA,SU') return '周末';
  return `每周${list.map((d) => DAY_NAMES[d]).join('、')}`;
}

export function scheduleText(s: Schedule): string {
  let lead = '';
  let times: string[] = [];
  let tail = '';
  switch (s.type) {
    case 'daily':
      lead = '每天';
      times = s.times;
      break;
    case 'weekdays':
      lead = '每个工作日';
      times = s.times;
      break;
    case 'weekly': {
      const text = dayText(s.days);
      lead = text === '工作日' ? '每个工作日' : text;
      times = s.times;
      break;
    }
    case 'hourly': {
      const n = Math.max(1, Math.round(s.intervalHours));
      lead = n === 1 ? '每小时' : `每 ${n} 小时`;
      const days = s.days ? normDays(s.days) : [];
      if (days.length >= 1 && days.length <= 6) lead += `（${dayText(days).replace(/^每周/, '周')}）`;
      break;
    }
    case 'once': {
      const d = new Date(s.at);
      lead = `${d.getMonth() + 1} 月 ${d.getDate()} 日`;
      times = [clockText(s.at)];
      tail = '（一次）';
      break;
    }
  }
  return times.length > 0 ? `${lead} ${times.join('、')}${tail}` : `${lead}${tail}`;
}

// ---- The scheduled prompt -------------------------------------------------------------------------

const STANDING_LINE =
  '（这是定时自动运行，没有人在电脑前看着：请直接按下面的要求做完，不要停下来问问题；做不到的地方说明原因。）';

export function scheduledPrompt(name: string, firedAt: number, prompt: string): string {
  return `⏰ 定时任务「${name}」${shortTime(firedAt)}\n${STANDING_LINE}\n\n${prompt.trim()}`;
}

/** A message text of that shape, read back; null for any other text. */
export function readScheduledPrompt(text: string): { name: string; stamp: string; body: string } | null {
  if (!text.startsWith('⏰ 定时任务')) return null;
  const m = /^⏰ 定时任务「([^\n]*)」([^\n]*)\n([^\n]*)\n\n([\s\S]*)$/.exec(text);
  if (!m || m[3] !== STANDING_LINE) return null;
  return { name: m[1] ?? '', stamp: (m[2] ?? '').trim(), body: m[4] ?? '' };
}

// ---- Ids ------------------------------------------------------------------------------------------

export function makeId(prefix: 'task' | 'run' | 'call', now: number, random: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return `${prefix}-${now.toString(36)}${tail}`;
}
