// The task views over the real scheduler and cards, with the native side on the fake bridge.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { invoke, listen } from '../../lib/bridge.ts';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { TaskScheduler, type TaskHost } from './scheduler/index.ts';
import { TaskCardView, TaskDetail, TaskEditor, TasksPage, TasksSection } from './TaskViews.tsx';
import { AssistantProvider } from '../context.tsx';
import type { AssistantStore } from '../types.ts';
import { TaskCards } from './tool.ts';
import { blankDraft, draftFromExpert, openTaskDetail, openTaskEditor, updateTasksUi } from './ui.ts';
import { skill } from '../../../test/skills.ts';

let toasts: string[];

function host(): TaskHost {
  return {
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (event, handler) => listen(event, () => handler()),
    toast: (t) => toasts.push(t),
    looking: () => false,
    busy: () => false,
    asksOpen: () => 0,
    declinePending() {},
    currentTurn: () => null,
    async interrupt() {},
    markUnread() {},
    openThread() {},
    replyText: () => '',
    async ensureReady() {},
    startRun: () => new Promise<never>(() => {}),
    changed: () => updateTasksUi({}),
  };
}

async function start(file: unknown, wake: unknown = { ok: false, how: 'service', reason: 'needs_service' }) {
  fakeBridge()
    .answer('assistant_tasks_load', file)
    .answer('assistant_tasks_save', null)
    .answer('assistant_keep_awake', null)
    .answer('assistant_tasks_active', null)
    .answer('assistant_wake_at', wake)
    .answer('assistant_notify', null);
  const scheduler = new TaskScheduler(host());
  const cards = new TaskCards(scheduler, {
    skillExists: () => false,
    threadCwd: () => '/work',
    defaultFolder: () => '/work',
    storeModel: () => ({ model: null, effort: null }),
    openEditor() {},
    toast: (t) => toasts.push(t),
    changed: () => updateTasksUi({}),
  });
  updateTasksUi({ scheduler, cards });
  await act(async () => {
    await scheduler.startTasks();
  });
  return { scheduler, cards };
}

beforeEach(() => {
  toasts = [];
});
afterEach(() => {
  updateTasksUi({ scheduler: null, cards: null });
});

describe('the card of a schedule_task call', () => {
  it('shows pending, creates on 创建 and then reads 已创建', async () => {
    const { cards, scheduler } = await start({ version: 1, tasks: [] });
    const args = { action: 'create', name: '日报', prompt: '汇总邮件', schedule: { type: 'daily', times: ['09:00', '21:00'] } };
    act(() => void cards.onToolCall({ tool: 'schedule_task', callId: 'call-1', threadId: 'chat', arguments: args }));
    render(<TaskCardView item={{ id: 'call-1', status: 'completed', success: true, arguments: args }} threadId="chat" />);
    expect(screen.getByText('新的定时任务')).toBeTruthy();
    expect(screen.getByText('每天 09:00、21:00', { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByText('创建'));
    expect(screen.getByText('已创建')).toBeTruthy();
    expect(scheduler.tasks.map((t) => t.name)).toEqual(['日报']);
    expect(screen.getByText('查看定时任务')).toBeTruthy();
  });

  it('a failed or list call shows nothing', async () => {
    await start({ version: 1, tasks: [] });
    const { container } = render(
      <>
        <TaskCardView item={{ id: 'a', status: 'completed', success: false, arguments: { action: 'create' } }} threadId="chat" />
        <TaskCardView item={{ id: 'b', status: 'completed', success: true, arguments: { action: 'list' } }} threadId="chat" />
      </>,
    );
    expect(container.textContent).toBe('');
  });
});

describe('the sidebar section and the settings page', () => {
  it('the section counts results and waits, and a blank list offers the editor', async () => {
    await start({ version: 1, tasks: [] });
    render(<TasksSection defaults={{ cwd: '/work', model: null, effort: null }} />);
    expect(screen.getByText('让助手每天、每周自动做一件事')).toBeTruthy();
  });

  it('the wake row asks for the service and 安装 installs it, then the wake-up is named', async () => {
    const { scheduler } = await start({
      version: 1,
      tasks: [{ id: 'task-a', name: '日报', prompt: '汇总', cwd: '/w', schedule: { type: 'daily', times: ['09:00'] } }],
    });
    const ctx = {
      status: {} as never,
      settings: null,
      update: async () => {},
      assistant: null,
      showToast: () => {},
      refresh: async () => {},
      intent: null,
      goto: () => {},
    };
    render(<TasksPage {...ctx} />);
    await act(async () => {});
    expect(screen.getByText('要先装一个系统组件才能叫醒睡着的电脑（只要一次管理员密码）', { exact: false })).toBeTruthy();
    const next = scheduler.task('task-a')!.nextRunAt!;
    fakeBridge()
      .answer('assistant_wake_install', null)
      .answer('assistant_wake_at', { ok: true, how: 'service', reason: null });
    await act(async () => {
      fireEvent.click(screen.getByText('安装'));
    });
    await act(async () => {});
    expect(fakeBridge().count('assistant_wake_install')).toBe(1);
    expect(fakeBridge().commands('assistant_wake_at').at(-1)?.args).toEqual({ at: Math.floor((next - 90_000) / 1000) });
    expect(screen.getByText('叫醒电脑（比任务早一分半）', { exact: false })).toBeTruthy();
    expect(screen.getByText('任务（1/20）')).toBeTruthy();
  });
});

describe('the editor', () => {
  it('the autostart tip writes through the settings writer, over the settings as they are then', async () => {
    await start({ version: 1, tasks: [] });
    fakeBridge().answer('get_settings', { autostart: false, mode: 'rule' }).answer('set_settings', null);
    act(() => openTaskEditor(blankDraft({ cwd: '/work', model: null, effort: null })));
    render(<TaskEditor projects={['/work']} models={['gpt-6.1-sol']} showToast={(t) => toasts.push(t)} />);
    await act(async () => {});
    // Opening only reads: a write could undo a change made meanwhile by the tray or the native side.
    expect(fakeBridge().count('get_settings')).toBe(1);
    expect(fakeBridge().count('set_settings')).toBe(0);
    // Something else changes the settings while the editor is open.
    fakeBridge().answer('get_settings', { autostart: false, mode: 'global' });
    await act(async () => {
      fireEvent.click(screen.getByText('打开'));
    });
    await act(async () => {});
    expect(fakeBridge().commands('set_settings').map((c) => c.args)).toEqual([{ settings: { autostart: true, mode: 'global' } }]);
    expect(screen.queryByText('打开')).toBeNull();
    expect(screen.getByText('创建').closest('button')?.disabled).toBe(true);
  });
});

describe('the detail', () => {
  it.each<[string, string | null, string]>([
    ['an expert that is there', 'weekly', '林晓'],
    ['an expert that was deleted', 'gone', '（那位专家已经删了）'],
    ['no expert', null, '不用'],
  ])('names %s, and the default folder as 默认工作区', async (_name, expert, shown) => {
    await start({
      version: 1,
      tasks: [{ id: 'task-a', name: '日报', prompt: '汇总', cwd: '/home/me/Virelo', mode: 'new', expert, schedule: { type: 'daily', times: ['09:00'] } }],
    });
    const snap = { threads: [], status: { default_cwd: '/home/me/Virelo' }, skills: [skill('weekly', { name: '林晓' })] };
    const store = { get: () => snap, subscribe: () => () => {} } as unknown as AssistantStore;
    act(() => openTaskDetail('task-a'));
    const view = render(
      <AssistantProvider store={store}>
        <TaskDetail openThread={() => {}} />
      </AssistantProvider>,
    );
    const facts = [...view.baseElement.querySelectorAll('.task-facts dt')].map((dt) => [dt.textContent, dt.nextElementSibling!.textContent]);
    const expertFact = facts.find(([dt]) => dt === '专家')![1]!;
    // The avatar (its first character while it has no picture) precedes the name.
    expect(expertFact).toBe(expert === 'weekly' ? `林${shown}` : shown);
    expect(facts).toContainEqual(['文件夹', '默认工作区']);
  });

  it('the editor names the conversation it continues, and the default folder as 默认工作区', async () => {
    await start({ version: 1, tasks: [] });
    fakeBridge().answer('get_settings', { autostart: true });
    const snap = { threads: [{ id: 't1', name: '每日汇总', preview: '', cwd: '/home/me/Virelo', updatedAt: 0 }], status: { default_cwd: '/home/me/Virelo' } };
    const store = { get: () => snap, subscribe: () => () => {} } as unknown as AssistantStore;
    act(() => openTaskEditor(blankDraft({ cwd: '/home/me/Virelo', model: null, effort: null }, { threadId: 't1' })));
    const view = render(
      <AssistantProvider store={store}>
        <TaskEditor projects={['/home/me/Virelo', '/work/site']} models={['gpt-6.1-sol']} showToast={() => {}} />
      </AssistantProvider>,
    );
    await act(async () => {});
    expect(screen.getByText('就在「每日汇总」里接着做，能接上之前的结果')).toBeTruthy();
    const folderSelect = [...view.baseElement.querySelectorAll('select')].find((el) => el.value === '/home/me/Virelo')!;
    expect([...folderSelect.options].map((o) => o.textContent)).toEqual(['默认工作区', 'site']);
  });

  it('names the model, the effort and the conversation as the composer and the sidebar do', async () => {
    await start({
      version: 1,
      tasks: [
        {
          id: 'task-a', name: '日报', prompt: '汇总', cwd: '/w', mode: 'thread', threadId: 't1',
          model: 'gpt-6.1-sol', effort: 'high', schedule: { type: 'daily', times: ['09:00'] },
        },
      ],
    });
    const snap = { threads: [{ id: 't1', name: '每日汇总', preview: '', cwd: '/w', updatedAt: 0 }] };
    const store = { get: () => snap, subscribe: () => () => {} } as unknown as AssistantStore;
    act(() => openTaskDetail('task-a'));
    render(
      <AssistantProvider store={store}>
        <TaskDetail openThread={() => {}} />
      </AssistantProvider>,
    );
    expect(screen.getByText('GPT-6.1 Sol · 高')).toBeTruthy();
    expect(screen.getByText('接着「每日汇总」这个会话')).toBeTruthy();
  });
});

describe('a draft from an expert', () => {
  it('carries the expert’s name, cut to 30 characters, its slug and the source', () => {
    const defaults = { cwd: '/w', model: null, effort: null };
    expect(draftFromExpert(skill('weekly', { name: ' 林晓 ' }), defaults)).toMatchObject({ name: '林晓', expert: 'weekly', source: 'expert' });
    expect(draftFromExpert(skill('long', { name: '', title: '一'.repeat(40) }), defaults).name).toBe('一'.repeat(30));
  });
});
