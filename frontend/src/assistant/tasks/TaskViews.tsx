// What the user sees of scheduled tasks: the sidebar section, the editor, the detail, the card
// of a schedule_task call, the run chip of a scheduled message and the settings page.
import { useEffect, useState } from 'react';

import { Icon } from '../../lib/icons.tsx';
import { Modal } from '../../lib/modal.tsx';
import { SetGroup, SetRow, SetSwitch } from '../../lib/blocks.tsx';
import type { SettingsPageContext } from '../../lib/pageContext.ts';
import { getSettings } from '../../settings/api.ts';
import { settingsWriter } from '../../lib/settingsWriter.ts';
import {
  MAX_TASKS,
  draftProblem,
  nextRun,
  readScheduledPrompt,
  relativeTime,
  scheduleText,
  shortTime,
  type Schedule,
  type Task,
  type TaskDraft,
  type Weekday,
} from './schedule.ts';
import type { TaskCard } from './tool.ts';
import {
  APPROVAL_HINTS,
  APPROVAL_LABELS,
  DAY_NAMES,
  INTERVALS,
  RUN_LABELS,
  TYPE_LABELS,
  WEEKDAYS,
  addedTime,
  blankDraft,
  closeTaskDetail,
  closeTaskEditor,
  credits,
  draftFromTask,
  intervalLabel,
  openTaskDetail,
  openTaskEditor,
  switchType,
  taskState,
  useTasksUi,
} from './ui.ts';
import { useAssistantSnapshot } from '../context.tsx';
import { EFFORT_LABELS, menuModelLabel } from '../composer/models.ts';
import { displayName } from '../useAssistant.ts';
import { Avatar, ExpertSelect } from '../experts/views.tsx';
import type { PersonalSkill } from '../experts/api.ts';
import { displayName as expertName } from '../experts/model.ts';
import { folderDisplayName } from '../sidebar/groups.ts';
import './tasks.css';

const effortLabel = (effort: string): string => EFFORT_LABELS[effort]?.label ?? effort;

/** The defaults of a blank draft, from the assistant's snapshot. */
export interface DraftDefaults {
  cwd: string;
  model: string | null;
  effort: string | null;
}

const sum = (task: Task) => task.runs.reduce((n, r) => n + (r.milli ?? 0), 0);

// ---- Sidebar --------------------------------------------------------------------------------

export function TasksSection({ defaults }: { defaults: DraftDefaults }) {
  const ui = useTasksUi();
  const s = ui.scheduler;
  if (!s || !s.tasksReady) return null;
  const now = Date.now();
  const states = s.tasks.map((t) => [t, taskState(t, s.tasksOn, now, s)] as const);
  const count = states.filter(([, st]) => st.kind === 'fresh' || st.kind === 'alert' || st.kind === 'waiting').length;
  return (
    <div className="sb-tasks">
      <div className="sb-section-head">
        <span>定时任务</span>
        {count > 0 && (
          <span className="sb-count" title={`${count} 个定时任务有新结果或在等你确认`}>
            {count}
          </span>
        )}
        <button type="button" className="sb-task-add" title="新建定时任务" onClick={() => openTaskEditor(blankDraft(defaults))}>
          +
        </button>
      </div>
      {s.tasks.length === 0 && (
        <button type="button" className="sb-task-empty" onClick={() => openTaskEditor(blankDraft(defaults))}>
          让助手每天、每周自动做一件事
        </button>
      )}
      {states.map(([task, st]) => {
        const result = st.kind === 'fresh' || st.kind === 'alert';
        const title =
          st.kind === 'fresh'
            ? `${task.name} · 做完了，点开看结果`
            : st.kind === 'alert'
              ? `${task.name} · ${st.text}，点开看看`
              : `${task.name} · ${scheduleText(task.schedule)}`;
        return (
          <button
            key={task.id}
            type="button"
            className={`sb-task-row ${st.kind}`}
            title={title}
            onClick={() => {
              if (!result) {
                openTaskDetail(task.id);
                return;
              }
              const shown = s.openTaskResult(task.id);
              if (shown && 'detail' in shown) openTaskDetail(shown.detail);
            }}
          >
            <Icon name="clock" size={14} />
            <span className="sb-task-name">{task.name}</span>
            <span className="sb-task-state">
              {st.kind === 'running' && <span className="spinner" title="正在运行" />}
              {st.kind === 'waiting' && <span className="sb-task-bang" title="等你确认">!</span>}
              {st.kind === 'fresh' && <span className="sb-task-tag">新结果</span>}
              {st.kind === 'alert' && <span className="sb-task-tag alert">没做成</span>}
              {!['running', 'waiting', 'fresh', 'alert'].includes(st.kind) && st.text}
            </span>
          </button>
        );
      })}
    </div>
  );
}

// ---- Editor ---------------------------------------------------------------------------------

function ScheduleFields({ draft, set }: { draft: TaskDraft; set: (s: Schedule) => void }) {
  const s = draft.schedule;
  const toggleDay = (d: Weekday) => {
    if (s.type !== 'weekly' && s.type !== 'hourly') return;
    const current = s.days ?? [];
    const days = WEEKDAYS.filter((x) => (x === d ? !current.includes(x) : current.includes(x)));
    if (s.type === 'weekly') set({ ...s, days });
    else set({ ...s, days: days.length > 0 ? days : null });
  };
  return (
    <>
      <div className="task-types" role="radiogroup">
        {TYPE_LABELS.map(([type, label]) => (
          <button
            key={type}
            type="button"
            role="radio"
            aria-checked={s.type === type}
            className={s.type === type ? 'seg on' : 'seg'}
            onClick={() => set(switchType(s, type, Date.now()))}
          >
            {label}
          </button>
        ))}
      </div>
      {(s.type === 'weekly' || s.type === 'hourly') && (
        <div className="task-days" role="group" aria-label={s.type === 'weekly' ? '星期几' : '只在这几天（不选就是每天）'}>
          {WEEKDAYS.map((d) => (
            <button key={d} type="button" aria-pressed={(s.days ?? []).includes(d)} onClick={() => toggleDay(d)}>
              {DAY_NAMES[d]}
            </button>
          ))}
        </div>
      )}
      {'times' in s && (
        <div className="task-times">
          {s.times.map((t, i) => (
            <span key={i} className="task-time">
              <input
                type="time"
                value={t}
                onChange={(e) => {
                  if (!e.target.value) return;
                  const times = s.times.slice();
                  times[i] = e.target.value;
                  set({ ...s, times });
                }}
              />
              {s.times.length >= 2 && (
                <button type="button" title="去掉这个时间" onClick={() => set({ ...s, times: s.times.filter((_, k) => k !== i) })}>
                  ×
                </button>
              )}
            </span>
          ))}
          {s.times.length < 8 && (
            <button type="button" className="task-time-add" onClick={() => set({ ...s, times: [...s.times, addedTime(s.times)] })}>
              再加一个时间
            </button>
          )}
        </div>
      )}
      {s.type === 'hourly' && (
        <select value={s.intervalHours} onChange={(e) => set({ ...s, intervalHours: Number(e.target.value) })}>
          {[...new Set([...INTERVALS, s.intervalHours])].sort((a, b) => a - b).map((n) => (
            <option key={n} value={n}>
              {intervalLabel(n)}
            </option>
          ))}
        </select>
      )}
      {s.type === 'once' && (
        <input
          type="datetime-local"
          className="task-once"
          value={localInput(s.at)}
          onChange={(e) => {
            const at = new Date(e.target.value).getTime();
            if (Number.isFinite(at)) set({ type: 'once', at });
          }}
        />
      )}
    </>
  );
}

function localInput(t: number): string {
  const d = new Date(t);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export interface TaskEditorProps {
  projects: string[];
  models: string[];
  /** The reasoning efforts a model allows (empty: any). */
  efforts?: (model: string) => string[];
  showToast: (text: string) => void;
}

export function TaskEditor({ projects, models, efforts = () => [], showToast }: TaskEditorProps) {
  const ui = useTasksUi();
  const snap = useAssistantSnapshot();
  const [draft, setDraft] = useState<TaskDraft | null>(ui.editor);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  useEffect(() => setDraft(ui.editor), [ui.editorKey, ui.editor]);
  useEffect(() => {
    // Only read: a write here could undo a change the tray or the native side made meanwhile.
    getSettings()
      .then((s) => setAutostart(Boolean((s as { autostart?: boolean }).autostart)))
      .catch(() => setAutostart(null));
  }, [ui.editorKey]);
  const s = ui.scheduler;
  if (!draft || !ui.editor || !s) return null;
  const now = Date.now();
  const problem = draftProblem(draft, now);
  const next = problem === null ? nextRun(draft.schedule, now) : null;
  const patch = (p: Partial<TaskDraft>) => setDraft({ ...draft, ...p });
  const save = () => {
    const ok = draft.id ? s.updateTask(draft.id, draft) : s.createTask(draft) !== null;
    if (ok) closeTaskEditor();
  };
  const folders = projects.includes(draft.cwd) || !draft.cwd ? projects : [draft.cwd, ...projects];
  const conversation = draft.threadId ? snap?.threads.find((t) => t.id === draft.threadId) : undefined;
  const modelList = draft.model && !models.includes(draft.model) ? [draft.model, ...models] : models;
  const allowedEfforts = draft.model ? efforts(draft.model) : [];
  const effortList = draft.effort && !allowedEfforts.includes(draft.effort) ? [...allowedEfforts, draft.effort] : allowedEfforts;
  return (
    <Modal title={draft.id ? '编辑定时任务' : '新建定时任务'} onClose={closeTaskEditor} className="task-editor">
      <label className="task-field">
        <span>名字</span>
        <input
          className="task-name"
          maxLength={30}
          placeholder="比如：每天汇总新询盘"
          autoFocus={!draft.name}
          value={draft.name}
          onChange={(e) => patch({ name: e.target.value })}
        />
      </label>
      <label className="task-field">
        <span>每次要它做什么</span>
        <textarea
          className="task-prompt"
          rows={4}
          placeholder="写清楚做什么、结果放哪里。比如：看一下邮箱里昨天新来的询盘，按国家汇总进「询盘.xlsx」，重要的单独列出来。"
          value={draft.prompt}
          onChange={(e) => patch({ prompt: e.target.value })}
        />
      </label>
      <div className="task-field">
        <span>什么时候</span>
        <ScheduleFields draft={draft} set={(schedule) => patch({ schedule })} />
        <div className="task-hint">
          {next !== null
            ? `${scheduleText(draft.schedule)}，下次是 ${relativeTime(next, now)}`
            : draft.schedule.type === 'hourly'
              ? '不选星期就是每天'
              : ''}
        </div>
      </div>
      <div className="task-row">
        <label className="task-field">
          <span>在哪个文件夹</span>
          <select value={draft.cwd} onChange={(e) => patch({ cwd: e.target.value })}>
            {folders.map((f) => (
              <option key={f} value={f} title={f}>
                {folderDisplayName(f, snap?.status?.default_cwd ?? null)}
              </option>
            ))}
          </select>
        </label>
        <label className="task-field">
          <span>用哪位专家的方法</span>
          <ExpertSelect value={draft.expert} onChange={(expert) => patch({ expert })} />
        </label>
      </div>
      <div className="task-row">
        <label className="task-field">
          <span>用哪个模型</span>
          <select
            value={draft.model ?? ''}
            onChange={(e) => {
              const model = e.target.value || null;
              const allowed = model ? efforts(model) : [];
              // The effort stays when the new model allows it, else medium, else its first.
              const effort =
                allowed.length === 0 || (draft.effort && allowed.includes(draft.effort))
                  ? draft.effort
                  : allowed.includes('medium')
                    ? 'medium'
                    : (allowed[0] ?? null);
              patch({ model, effort });
            }}
          >
            {modelList.map((m) => (
              <option key={m} value={m}>
                {menuModelLabel(m)}
              </option>
            ))}
          </select>
        </label>
        <label className="task-field">
          <span>推理强度</span>
          <select value={draft.effort ?? ''} onChange={(e) => patch({ effort: e.target.value || null })}>
            {effortList.map((x) => (
              <option key={x} value={x}>
                {effortLabel(x)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div className="task-hint">每次运行都用这个，跟输入框上选的无关；强度越高越仔细，也越慢、越花积分。</div>
      <div className="task-field" role="radiogroup">
        <span>怎么跑</span>
        <label>
          <input type="radio" checked={draft.mode === 'thread'} onChange={() => patch({ mode: 'thread' })} />
          接着同一个会话{' '}
          <small>
            {conversation ? `就在「${displayName(conversation)}」里接着做，` : '第一次运行时开一个会话，以后都在里面接着做，'}能接上之前的结果
          </small>
        </label>
        <label>
          <input type="radio" checked={draft.mode === 'new'} onChange={() => patch({ mode: 'new' })} />
          每次新开一个会话 <small>每次的结果分开放，互不影响</small>
        </label>
        {draft.mode === 'thread' && (
          <div className="task-hint">会话越聊越长，每次花的积分会慢慢变多；结果之间不需要接上的话选「每次新开」。</div>
        )}
      </div>
      <div className="task-field">
        <span>它要动手时</span>
        <div className="task-types" role="radiogroup">
          {(['ask', 'auto', 'full'] as const).map((a) => (
            <button
              key={a}
              type="button"
              role="radio"
              aria-checked={draft.approval === a}
              className={`seg${draft.approval === a ? ' on' : ''}${a === 'full' ? ' danger' : ''}`}
              onClick={() => patch({ approval: a })}
            >
              {APPROVAL_LABELS[a]}
            </button>
          ))}
        </div>
        <div className={draft.approval === 'auto' ? 'task-hint' : 'task-hint warn'}>
          {draft.approval === 'full'
            ? '完全访问：它可以不经你确认就改动电脑上的任何文件。没人看着的时候尤其要小心。'
            : draft.approval === 'ask'
              ? '先问我：每做一步都要你点「允许」，没人看着时基本做不完（每次请示等 30 分钟就停下）。一般选「帮我批准」。'
              : '没人看着时，需要你确认的动作会等 30 分钟（会发通知），没人管就拒绝并停下。'}
        </div>
      </div>
      {autostart === false && (
        <div className="task-tip">
          Virelo 开着才能按时运行（关窗口没关系，会留在后台）。建议打开开机自动启动。
          <button
            type="button"
            onClick={() => {
              // Through the one settings writer: it reads afresh and changes only autostart.
              settingsWriter.update({ autostart: true }).then(
                () => setAutostart(true),
                () => showToast('没打开，可以到 设置 → 常规 里开'),
              );
            }}
          >
            打开
          </button>
        </div>
      )}
      <div className="task-foot">
        {problem && (draft.name || draft.prompt) && <span className="task-problem">{problem}</span>}
        <button type="button" onClick={closeTaskEditor}>
          取消
        </button>
        <button type="button" className="primary task-save" disabled={problem !== null} onClick={save}>
          {draft.id ? '保存' : '创建'}
        </button>
      </div>
    </Modal>
  );
}

// ---- Detail ---------------------------------------------------------------------------------

function ExpertFact({ slug, skills }: { slug: string | null; skills: readonly PersonalSkill[] }) {
  if (!slug) return <>不用</>;
  const skill = skills.find((s) => s.slug === slug);
  if (!skill) return <>（那位专家已经删了）</>;
  return (
    <span className="task-expert">
      <Avatar skill={skill} size={16} />
      {expertName(skill)}
    </span>
  );
}

export function TaskDetail({ openThread }: { openThread: (id: string) => void }) {
  const ui = useTasksUi();
  const snap = useAssistantSnapshot();
  const [confirming, setConfirming] = useState(false);
  const s = ui.scheduler;
  const task = s && ui.detail ? s.task(ui.detail) : undefined;
  if (!s || !task) return null;
  const now = Date.now();
  const st = taskState(task, s.tasksOn, now, s);
  const result = s.unseenResult(task);
  const open = task.runs.some((r) => r.status === 'running' || r.status === 'waiting');
  const spent = sum(task);
  const line =
    st.kind === 'next'
      ? `已开启 · 下次 ${st.text}`
      : (st.kind === 'fresh' || st.kind === 'alert') && result
        ? `${st.text} · ${shortTime(result.at)} 那次`
        : st.text;
  return (
    <Modal title={task.name} onClose={closeTaskDetail} className="task-detail">
      <div className={`task-state ${st.kind}`}>
        {line}
        {!s.tasksOn && '（在 设置 → 定时任务 里打开）'}
        {(st.kind === 'fresh' || st.kind === 'alert') && result?.threadId && (
          <button type="button" className="primary" onClick={() => s.openTaskResult(task.id) && closeTaskDetail()}>
            查看结果
          </button>
        )}
      </div>
      <dl className="task-facts">
        <dt>什么时候</dt>
        <dd>{scheduleText(task.schedule)}</dd>
        <dt>每次做</dt>
        <dd className="selectable">{task.prompt}</dd>
        <dt>文件夹</dt>
        <dd title={task.cwd}>{folderDisplayName(task.cwd, snap?.status?.default_cwd ?? null)}</dd>
        <dt>专家</dt>
        <dd>
          <ExpertFact slug={task.expert} skills={(snap?.skills as PersonalSkill[] | undefined) ?? []} />
        </dd>
        <dt>怎么跑</dt>
        <dd>
          {task.mode === 'new'
            ? '每次新开一个会话'
            : task.threadId
              ? `接着「${displayName(snap?.threads.find((t) => t.id === task.threadId))}」这个会话`
              : '接着同一个会话（第一次运行时开）'}
        </dd>
        <dt>模型</dt>
        <dd>
          {task.model ? menuModelLabel(task.model) : '默认'}
          {task.effort ? ` · ${effortLabel(task.effort)}` : ''}
        </dd>
        <dt>它要动手时</dt>
        <dd>{APPROVAL_LABELS[task.approval]}</dd>
      </dl>
      <div className="task-actions">
        <button
          type="button"
          className={result?.threadId ? '' : 'primary'}
          disabled={open}
          title={open ? '这一次还没做完' : '不等到点，现在就跑一次（不影响下次时间）'}
          onClick={() => s.runTaskNow(task.id)}
        >
          立即运行
        </button>
        <button type="button" onClick={() => s.toggleTask(task.id)}>
          {task.enabled ? '暂停' : '恢复'}
        </button>
        <button
          type="button"
          onClick={() => {
            closeTaskDetail();
            openTaskEditor(draftFromTask(task));
          }}
        >
          编辑
        </button>
        {task.threadId && (
          <button
            type="button"
            onClick={() => {
              closeTaskDetail();
              openThread(task.threadId!);
            }}
          >
            打开会话
          </button>
        )}
        <button
          type="button"
          className="danger task-delete"
          onMouseLeave={() => setConfirming(false)}
          onClick={() => {
            if (!confirming) return setConfirming(true);
            s.deleteTask(task.id);
            closeTaskDetail();
          }}
        >
          {confirming ? (open ? '确认删除（正在跑的这次也停下）' : '确认删除') : '删除'}
        </button>
      </div>
      <div className="task-runs">
        <div className="task-runs-head">
          最近运行{spent > 0 && <span>{`最近 ${task.runs.length} 次共 ${credits(spent)}`}</span>}
        </div>
        {task.runs.length === 0 && (
          <div className="task-runs-empty">
            还没运行过{task.enabled && task.nextRunAt !== null ? `，第一次在 ${relativeTime(task.nextRunAt, now)}` : ''}
          </div>
        )}
        {task.runs.map((r) => (
          <button
            key={r.id}
            type="button"
            className={`task-run ${r.status}`}
            disabled={!r.threadId}
            title={r.outputs?.length ? '打开这次的会话，看看做出来的文件' : '打开这次的会话'}
            onClick={() => {
              if (!r.threadId) return;
              closeTaskDetail();
              openThread(r.threadId);
            }}
          >
            {r.seen === false && <span className="task-dot" title="这次的结果你还没看" />}
            <span>
              {shortTime(r.at)}
              {r.trigger === 'manual' ? ' · 手动' : r.trigger === 'catchup' ? ' · 补跑' : ''}
            </span>
            {(r.status === 'running' || r.status === 'waiting') && <span className="spinner" />}
            <span className="task-run-status">{RUN_LABELS[r.status]}</span>
            {r.milli !== null && <span>{credits(r.milli)}</span>}
            {r.note && <span className="task-run-note">{r.note}</span>}
          </button>
        ))}
      </div>
    </Modal>
  );
}

// ---- The card of a schedule_task call -------------------------------------------------------

const KINDS = { create: '新的定时任务', update: '修改定时任务', delete: '删除定时任务' } as const;
const DONE_TAGS = { create: '已创建', update: '已修改', delete: '已删除' } as const;
const CONFIRM = { create: '创建', update: '按这个改', delete: '删除' } as const;

export function TaskCardView({ item, threadId }: { item: { id: string; status: string; success?: boolean | null; arguments?: unknown }; threadId: string | null }) {
  const ui = useTasksUi();
  const cards = ui.cards;
  const s = ui.scheduler;
  const card: TaskCard | undefined = cards?.cardFor(item.id);
  const failed = item.success === false || item.status === 'failed';
  const finished = item.status !== 'inProgress';
  const action = (item.arguments as { action?: unknown } | undefined)?.action;
  useEffect(() => {
    if (!card && finished && !failed && threadId && cards && s?.tasksReady) cards.restoreCard(item.id, threadId, item.arguments);
  }, [card, finished, failed, threadId, cards, s?.tasksReady, item.id, item.arguments]);
  if (failed || action === 'list' || !card || !cards || !s) return null;
  const draft = card.state === 'pending' ? cards.cardDraft(card) : card.draft;
  const task = card.taskId ? s.task(card.taskId) : undefined;
  const name = draft?.name || task?.name || card.name || '定时任务';
  const schedule = draft?.schedule ?? task?.schedule;
  const next = card.state === 'pending' ? cards.nextOf(card) : null;
  const gone = card.state === 'done' && card.action !== 'delete' && !task;
  return (
    <div className={`task-card ${card.state}`}>
      <div className="task-card-head">
        <Icon name="clock" size={14} />
        <span>{KINDS[card.action]}</span>
        {card.state === 'done' && <span className={gone ? 'task-card-tag muted' : 'task-card-tag'}>{gone ? '这个定时任务已经删了' : DONE_TAGS[card.action]}</span>}
        {card.state === 'dismissed' && <span className="task-card-tag muted">没有采用</span>}
      </div>
      <div className="task-card-name">{name}</div>
      {schedule && (
        <div className="task-card-when">
          {schedule.type === 'once' ? '只跑一次' : scheduleText(schedule)}
          {next !== null && ` · 下次 ${relativeTime(next, Date.now())}`}
        </div>
      )}
      {draft && (
        <>
          <div className="task-card-label">每次让助手做</div>
          <div className="task-card-prompt selectable">{draft.prompt}</div>
          <div className="task-card-facts">
            <span title={draft.mode === 'thread' ? '以后每次都在这个会话里接着做，能接上之前的结果' : '每次的结果分开放，互不影响'}>
              {draft.mode === 'thread' ? '在这个会话里接着做' : '每次新开一个会话'}
            </span>
            <span className={draft.approval === 'full' ? 'warn' : ''} title={APPROVAL_HINTS[draft.approval]}>
              动手时：{APPROVAL_LABELS[draft.approval]}
            </span>
          </div>
        </>
      )}
      {card.state === 'pending' && (
        <div className="task-card-actions">
          <button type="button" className="primary task-card-confirm" onClick={() => cards.confirmCard(card.callId)}>
            {CONFIRM[card.action]}
          </button>
          {draft && (
            <button type="button" onClick={() => cards.editCard(card.callId)}>
              改一下
            </button>
          )}
          <button type="button" onClick={() => cards.dismissCard(card.callId)}>
            不用了
          </button>
        </div>
      )}
      {card.state === 'done' && task && (
        <div className="task-card-actions">
          <button type="button" onClick={() => openTaskDetail(task.id)}>
            查看定时任务
          </button>
          {task.enabled && task.nextRunAt !== null && <span>下次 {relativeTime(task.nextRunAt, Date.now())}</span>}
        </div>
      )}
    </div>
  );
}

/** The chip above a scheduled run's message, and the message's body. */
export function scheduledMessage(text: string): { name: string; stamp: string; body: string } | null {
  return readScheduledPrompt(text);
}

export function RunChip({ name, stamp }: { name: string; stamp: string }) {
  const ui = useTasksUi();
  const task = ui.scheduler?.tasks.find((t) => t.name === name);
  return (
    <button type="button" className="run-chip" title="看这个定时任务" disabled={!task} onClick={() => task && openTaskDetail(task.id)}>
      <Icon name="clock" size={12} />
      {`定时任务「${name}」· ${stamp}`}
    </button>
  );
}

// ---- Settings page --------------------------------------------------------------------------

export function TasksPage(props: SettingsPageContext & { defaults?: DraftDefaults }) {
  const ui = useTasksUi();
  const [installing, setInstalling] = useState(false);
  const s = ui.scheduler;
  if (!s) return <div className="settings-place" data-place="tasks" />;
  const now = Date.now();
  const wake = s.wake;
  const anyNext = s.tasksOn && s.tasks.some((t) => t.enabled && t.nextRunAt !== null);
  const install = async () => {
    setInstalling(true);
    try {
      await s.installWakeHelper();
    } finally {
      setInstalling(false);
    }
  };
  let wakeDesc: React.ReactNode;
  if (!s.tasksWake) wakeDesc = '关着：电脑睡着时到点的任务，醒来以后（12 小时内）再补跑';
  else if (!wake) wakeDesc = '检查中…';
  else if (wake.ok)
    wakeDesc =
      wake.at !== null
        ? `下次会在 ${relativeTime(wake.at * 1000, now)} 叫醒电脑（比任务早一分半）`
        : anyNext
          ? '两周以内没有要叫醒电脑的任务（更远的到时候再排）'
          : '现在没有要叫醒电脑的任务';
  else if (wake.reason === 'needs_service')
    wakeDesc = (
      <>
        要先装一个系统组件才能叫醒睡着的电脑（只要一次管理员密码）
        <button type="button" className="task-wake-install" disabled={installing} onClick={() => void install()}>
          {installing ? '安装中…' : '安装'}
        </button>
      </>
    );
  else if (wake.reason === 'needs_update')
    wakeDesc = (
      <>
        系统组件版本太旧，更新一下才能叫醒电脑（要一次管理员密码）
        <button type="button" className="task-wake-install" disabled={installing} onClick={() => void install()}>
          {installing ? '更新中…' : '更新'}
        </button>
      </>
    );
  else wakeDesc = `没排上：${wake.reason ?? '未知原因'}`;
  const defaults = props.defaults ?? { cwd: '', model: null, effort: null };
  return (
    <div className="tasks-page">
      <SetGroup title="定时任务">
        <SetRow title="允许定时任务" desc="关掉后所有定时任务都不跑，任务本身留着">
          <SetSwitch checked={s.tasksOn} onChange={(on) => s.setTasksOn(on)} label="允许定时任务" />
        </SetRow>
        <SetRow title="睡眠时叫醒电脑" desc={<span className="task-wake-desc">{wakeDesc}</span>}>
          <SetSwitch checked={s.tasksWake} disabled={!s.tasksOn} onChange={(on) => s.setTasksWake(on)} label="睡眠时叫醒电脑" />
        </SetRow>
        {props.settings && (
          <SetRow title="开机自动启动" desc="Virelo 开着才能按时运行；关窗口没关系，它会留在后台">
            <SetSwitch
              checked={Boolean((props.settings as { autostart?: boolean }).autostart)}
              onChange={(on) => void props.update({ autostart: on } as never)}
              label="开机自动启动"
            />
          </SetRow>
        )}
      </SetGroup>
      <SetGroup title={`任务（${s.tasks.length}/${MAX_TASKS}）`}>
        {s.tasks.map((t) => {
          const st = taskState(t, s.tasksOn, now, s);
          const spent = sum(t);
          return (
            <SetRow
              key={t.id}
              title={t.name}
              desc={`${scheduleText(t.schedule)} · ${st.kind === 'next' ? `下次 ${st.text}` : st.text}${spent > 0 ? ` · 最近 ${t.runs.length} 次共 ${credits(spent)}` : ''}`}
              onClick={() => openTaskDetail(t.id)}
            />
          );
        })}
        {s.tasks.length >= MAX_TASKS ? (
          <SetRow title="新建定时任务" desc={`最多 ${MAX_TASKS} 个，先删掉一些`} />
        ) : (
          <SetRow title="新建定时任务" desc="到点自动让助手做一件事" onClick={() => openTaskEditor(blankDraft(defaults))} />
        )}
      </SetGroup>
      <SetGroup title="说明">
        <SetRow
          title="怎么建"
          desc="在会话里直接说「每天早上 9 点帮我……」，助手会给你一张卡片确认；也可以在会话或专家的「…」菜单里点「定时运行」，或者点上面的「新建」。"
        />
        <SetRow
          title="接着同一个会话"
          desc="默认每次都接着同一个会话做，能接上之前的结果；会话越长每次越贵，结果之间不需要接上的话，在任务里改成「每次新开一个会话」。"
        />
        <SetRow title="没人看着的时候" desc="需要你确认的动作会等 30 分钟（发系统通知），没人管就拒绝并停下；回到会话里说一句就能接着做。" />
        <SetRow
          title="错过了怎么办"
          desc="电脑关着或睡着错过的，12 小时内的会在下次打开或醒来时补跑一次，更早的就跳过，不会一下子补好几次。"
        />
        <SetRow title="合上盖子的笔记本" desc="合着盖子、又没接显示器时，Mac 不一定叫得醒；要准时跑，开着盖子接上电源。" />
      </SetGroup>
    </div>
  );
}
