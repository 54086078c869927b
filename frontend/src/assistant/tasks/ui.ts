// The task views' shared state: the scheduler and cards of the running workspace, the draft in
// the editor and the task in the detail. Views subscribe here and re-render on every change.
import { useSyncExternalStore } from 'react';

import {
  DAY_NAMES,
  WEEKDAYS,
  normTime,
  readScheduledPrompt,
  relativeTime,
  type Schedule,
  type ScheduleType,
  type Task,
  type TaskDraft,
  type TaskRun,
} from './schedule.ts';
import type { TaskScheduler } from './scheduler/index.ts';
import type { TaskCards } from './tool.ts';

export interface TasksUiState {
  scheduler: TaskScheduler | null;
  cards: TaskCards | null;
  editor: TaskDraft | null;
  editorKey: number;
  detail: string | null;
  version: number;
}

let state: TasksUiState = { scheduler: null, cards: null, editor: null, editorKey: 0, detail: null, version: 0 };
const listeners = new Set<() => void>();

export function tasksUi(): TasksUiState {
  return state;
}
export function updateTasksUi(patch: Partial<TasksUiState>): void {
  state = { ...state, ...patch, version: state.version + 1 };
  for (const l of [...listeners]) l();
}
export function subscribeTasksUi(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
export function useTasksUi(): TasksUiState {
  return useSyncExternalStore(subscribeTasksUi, tasksUi, tasksUi);
}

export function openTaskEditor(draft: TaskDraft): void {
  updateTasksUi({ editor: draft, editorKey: state.editorKey + 1 });
}
export function closeTaskEditor(): void {
  updateTasksUi({ editor: null });
}
export function openTaskDetail(id: string): void {
  updateTasksUi({ detail: id });
}
export function closeTaskDetail(): void {
  updateTasksUi({ detail: null });
}

export function blankDraft(defaults: { cwd: string; model: string | null; effort: string | null }, over: Partial<TaskDraft> = {}): TaskDraft {
  return {
    name: '',
    prompt: '',
    schedule: { type: 'daily', times: ['09:00'] },
    mode: 'thread',
    threadId: null,
    cwd: defaults.cwd,
    expert: null,
    approval: 'auto',
    source: 'manual',
    model: defaults.model,
    effort: defaults.effort,
    ...over,
  };
}

/** A draft that continues a conversation: its first request as the prompt, its title as the name. */
export function draftFromThread(
  conversation: { id: string; title: string; preview: string; cwd: string; items: readonly { type: string; content?: unknown }[] },
  defaults: { cwd: string; model: string | null; effort: string | null },
): TaskDraft {
  const first = conversation.items.find((i) => i.type === 'userMessage');
  const parts = Array.isArray(first?.content)
    ? (first.content as { type?: unknown; text?: unknown }[]).filter((c) => c.type === 'text' && typeof c.text === 'string').map((c) => c.text as string)
    : [];
  let prompt = parts.length > 0 ? parts.join('\n') : conversation.preview;
  const scheduled = readScheduledPrompt(prompt);
  if (scheduled) prompt = scheduled.body;
  const name = [...conversation.title.replace(/…$/, '')].slice(0, 30).join('');
  return blankDraft(defaults, {
    name,
    prompt: prompt.trim(),
    threadId: conversation.id,
    cwd: conversation.cwd || defaults.cwd,
    source: 'thread',
  });
}

/** A draft that runs an expert's method: named after the expert. */
export function draftFromExpert(
  skill: { slug: string; name: string; title: string },
  defaults: { cwd: string; model: string | null; effort: string | null },
): TaskDraft {
  const name = [...(skill.name.trim() || skill.title)].slice(0, 30).join('');
  return blankDraft(defaults, { name, expert: skill.slug, source: 'expert' });
}

export function draftFromTask(task: Task): TaskDraft {
  return {
    id: task.id,
    name: task.name,
    prompt: task.prompt,
    schedule: task.schedule,
    mode: task.mode,
    threadId: task.threadId,
    cwd: task.cwd,
    expert: task.expert,
    approval: task.approval,
    source: task.source,
    sourceCall: null,
    model: task.model,
    effort: task.effort,
  };
}

// ---- Labels -------------------------------------------------------------------------------------

export const APPROVAL_LABELS = { ask: '先问我', auto: '帮我批准', full: '完全访问' } as const;
export const APPROVAL_HINTS = {
  ask: '每一步都要你点「允许」；没人看着时等 30 分钟就停下',
  auto: '由模型评估风险后放行，拿不准的才问你（没人看着时等 30 分钟）',
  full: '不设沙箱，任何动作都不再问你',
} as const;
export const RUN_LABELS: Record<TaskRun['status'], string> = {
  running: '正在运行',
  waiting: '等你确认',
  done: '完成',
  failed: '没做成',
  stopped: '停下了',
  timeout: '没人确认，已停下',
  skipped: '跳过',
};
export const TYPE_LABELS: [ScheduleType, string][] = [
  ['daily', '每天'],
  ['weekdays', '工作日'],
  ['weekly', '每周'],
  ['hourly', '每隔几小时'],
  ['once', '只一次'],
];
export const INTERVALS = [1, 2, 3, 4, 6, 8, 12, 24];
export const intervalLabel = (n: number) => `${n === 1 ? '每小时' : `每 ${n} 小时`}（整点）`;
export const credits = (milli: number) => `${(milli / 1000).toFixed(2)} 积分`;
export { DAY_NAMES, WEEKDAYS };

export interface TaskState {
  kind: 'waiting' | 'running' | 'fresh' | 'alert' | 'next' | 'paused' | 'done' | 'off';
  text: string;
}

export function taskState(task: Task, tasksOn: boolean, now: number, scheduler: TaskScheduler): TaskState {
  const open = task.runs.find((r) => r.status === 'running' || r.status === 'waiting');
  if (open) return open.status === 'waiting' ? { kind: 'waiting', text: '等你确认' } : { kind: 'running', text: '正在运行' };
  const result = scheduler.unseenResult(task);
  if (result?.status === 'done') return { kind: 'fresh', text: '有新结果' };
  if (result?.status === 'timeout') return { kind: 'alert', text: '没人确认，停下了' };
  if (result?.status === 'failed') return { kind: 'alert', text: '没做成' };
  if (!tasksOn) return { kind: 'off', text: '定时任务已关' };
  if (task.enabled) return task.nextRunAt !== null ? { kind: 'next', text: relativeTime(task.nextRunAt, now) } : { kind: 'paused', text: '不会再运行' };
  if (task.schedule.type === 'once' && task.runs.length > 0) return { kind: 'done', text: '已运行' };
  return { kind: 'paused', text: '已暂停' };
}

/** Switching the editor's schedule type keeps what fits. */
export function switchType(s: Schedule, type: ScheduleType, now: number): Schedule {
  const times = 'times' in s && s.times.length > 0 ? s.times : ['09:00'];
  const days = s.type === 'weekly' ? s.days : s.type === 'hourly' && s.days ? s.days : null;
  switch (type) {
    case 'daily':
    case 'weekdays':
      return { type, times };
    case 'weekly':
      return { type, times, days: days ?? ['MO'] };
    case 'hourly':
      return s.type === 'hourly' ? s : { type, intervalHours: 2, days: null };
    case 'once': {
      const first = normTime(times[0] ?? '') ?? '09:00';
      const [h = 9, m = 0] = first.split(':').map(Number);
      const d = new Date(now);
      return { type, at: new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, h, m, 0, 0).getTime() };
    }
  }
}

/** The time in the middle of the largest gap (round midnight), to 5 minutes. */
export function addedTime(times: readonly string[]): string {
  const mins = times
    .map((t) => normTime(t))
    .filter((t): t is string => t !== null)
    .map((t) => Number(t.slice(0, 2)) * 60 + Number(t.slice(3)))
    .sort((a, b) => a - b);
  if (mins.length === 0) return '09:00';
  let best = -1;
  let at = 0;
  for (let i = 0; i < mins.length; i++) {
    const from = mins[i]!;
    const to = i + 1 < mins.length ? mins[i + 1]! : mins[0]! + 1440;
    if (to - from > best) {
      best = to - from;
      at = from + (to - from) / 2;
    }
  }
  const m = (Math.round(at / 5) * 5) % 1440;
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}
