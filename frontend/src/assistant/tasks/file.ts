// "assistant-tasks.json" as the front end reads and writes it. Reading keeps what can run and
// drops the rest, so one damaged task never costs the others.
import {
  CARD_LOG_SIZE,
  OUTPUTS_KEPT,
  RUNS_KEPT,
  WEEKDAYS,
  hourlyInterval,
  normDays,
  normTimes,
  type Schedule,
  type Task,
  type TaskRun,
  type Weekday,
} from './schedule.ts';

export interface CardLogEntry {
  state: 'done' | 'dismissed';
  taskId: string | null;
  name: string | null;
  slug?: string;
}
export type CardLog = Record<string, CardLogEntry>;

export interface TaskFile {
  version: 1;
  settings: { enabled: boolean; wake: boolean };
  tasks: unknown[];
  cards: CardLog;
}

type J = Record<string, unknown>;
const isObj = (v: unknown): v is J => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function readDays(v: unknown): Weekday[] {
  return Array.isArray(v) ? normDays(v.filter((d) => (WEEKDAYS as readonly unknown[]).includes(d))) : [];
}

export function readSchedule(v: unknown): Schedule | null {
  if (!isObj(v)) return null;
  const type = v.type;
  if (type === 'once') {
    const at = num(v.at);
    return at === null ? null : { type: 'once', at };
  }
  if (type === 'daily' || type === 'weekdays' || type === 'weekly') {
    const raw = Array.isArray(v.times) ? v.times : typeof v.time === 'string' ? [v.time] : [];
    const times = normTimes(raw.filter((t): t is string => typeof t === 'string'));
    if (times.length === 0) return null;
    if (type !== 'weekly') return { type, times };
    const days = readDays(v.days);
    return days.length === 0 ? null : { type, days, times };
  }
  if (type === 'hourly') {
    const n = num(v.intervalHours);
    if (n === null || Math.round(n) < 1 || Math.round(n) > 24) return null;
    const days = readDays(v.days);
    return { type, intervalHours: hourlyInterval(n), days: days.length > 0 ? days : null };
  }
  return null;
}

const STATUSES = ['running', 'waiting', 'done', 'failed', 'stopped', 'timeout', 'skipped'] as const;

function readRun(v: unknown): TaskRun | null {
  if (!isObj(v) || typeof v.id !== 'string') return null;
  const run: TaskRun = {
    id: v.id,
    at: num(v.at) ?? 0,
    trigger: v.trigger === 'manual' || v.trigger === 'catchup' ? v.trigger : 'schedule',
    status: (STATUSES as readonly unknown[]).includes(v.status) ? (v.status as TaskRun['status']) : 'failed',
    threadId: text(v.threadId),
    turnId: text(v.turnId),
    endedAt: num(v.endedAt),
    milli: num(v.milli),
    note: text(v.note),
  };
  if (v.seen === false) run.seen = false;
  if (Array.isArray(v.outputs))
    run.outputs = v.outputs.filter((p): p is string => typeof p === 'string').slice(0, OUTPUTS_KEPT);
  return run;
}

export function readTask(v: unknown, now: number): Task | null {
  if (!isObj(v)) return null;
  const id = text(v.id);
  const name = text(v.name);
  const prompt = text(v.prompt);
  const schedule = readSchedule(v.schedule);
  if (id === null || name === null || prompt === null || schedule === null) return null;
  const runs = Array.isArray(v.runs)
    ? v.runs
        .map(readRun)
        .filter((r): r is TaskRun => r !== null)
        .slice(0, RUNS_KEPT)
    : [];
  return {
    id,
    name,
    prompt,
    schedule,
    mode: v.mode === 'new' ? 'new' : 'thread',
    threadId: text(v.threadId),
    cwd: text(v.cwd) ?? '',
    expert: text(v.expert),
    approval: v.approval === 'ask' || v.approval === 'full' ? v.approval : 'auto',
    model: text(v.model),
    effort: text(v.effort),
    enabled: v.enabled !== false,
    createdAt: num(v.createdAt) ?? now,
    updatedAt: num(v.updatedAt) ?? now,
    nextRunAt: num(v.nextRunAt),
    lastRunAt: num(v.lastRunAt),
    runs,
    source: v.source === 'chat' || v.source === 'thread' || v.source === 'expert' ? v.source : 'manual',
    sourceCall: text(v.sourceCall),
    skillSent: text(v.skillSent),
  };
}

export function readCardLog(v: unknown): CardLog {
  if (!isObj(v)) return {};
  const entries = Object.entries(v).filter(
    ([, e]) => isObj(e) && (e.state === 'done' || e.state === 'dismissed'),
  ) as [string, J][];
  const out: CardLog = {};
  for (const [id, e] of entries.slice(-CARD_LOG_SIZE)) {
    const entry: CardLogEntry = {
      state: e.state as CardLogEntry['state'],
      taskId: text(e.taskId),
      name: text(e.name),
    };
    if (typeof e.slug === 'string') entry.slug = e.slug;
    out[id] = entry;
  }
  return out;
}

export interface LoadedTasks {
  tasks: Task[];
  cards: CardLog;
  enabled: boolean;
  wake: boolean;
  warning: string | null;
}

export function readTaskFile(reply: unknown, now: number): LoadedTasks {
  const v = isObj(reply) ? reply : {};
  const settings = isObj(v.settings) ? v.settings : {};
  const tasks = Array.isArray(v.tasks)
    ? v.tasks.map((t) => readTask(t, now)).filter((t): t is Task => t !== null)
    : [];
  return {
    tasks,
    cards: readCardLog(v.cards),
    enabled: settings.enabled !== false,
    wake: settings.wake !== false,
    warning: text(v.warning),
  };
}

/** The schedule as stored: every one with times also carries `time`, its first. */
function storedSchedule(s: Schedule): unknown {
  return 'times' in s ? { ...s, time: s.times[0] } : s;
}

export function taskFile(tasks: readonly Task[], cards: CardLog, enabled: boolean, wake: boolean): TaskFile {
  return {
    version: 1,
    settings: { enabled, wake },
    tasks: tasks.map((t) => ({ ...t, schedule: storedSchedule(t.schedule) })),
    cards,
  };
}
