// Naming a session window and pinning its conversation to the Desktop.
import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import type { AssistantSnapshot } from '../assistant/types.ts';
import { pinToDesktop, sessionNames } from './identity.ts';

const snap = (over: Partial<AssistantSnapshot> = {}) =>
  ({ threads: [{ id: 't1', name: '季度报表整理', preview: '', cwd: '/w', updatedAt: 1 }], skills: [], skillUse: {}, ...over }) as AssistantSnapshot;

describe('pinning a conversation', () => {
  it.each([
    ['/home/me/Desktop/季度报表整理.app', '已放到桌面：季度报表整理。双击就打开这个会话，也可以拖进程序坞'],
    ['/home/me/Desktop/季度报表整理 2.app/', '已放到桌面：季度报表整理 2。双击就打开这个会话，也可以拖进程序坞'],
    ['C:\\Users\\me\\Desktop\\季度报表整理.lnk', '已放到桌面：季度报表整理。双击打开后，在任务栏上右键还能「固定到任务栏」'],
  ])('names the launcher at %s by its ending', async (path, told) => {
    fakeBridge().answer('session_pin', path);
    const toasts: string[] = [];
    await pinToDesktop(snap(), 't1', (t) => toasts.push(t), async () => 'data:image/png;base64,AA');
    expect(toasts).toEqual([told]);
    expect(fakeBridge().commands('session_pin')[0]!.args).toEqual({ threadId: 't1', name: '季度报表整理', png: 'data:image/png;base64,AA' });
  });

  it('shows a failed pin as not done', async () => {
    fakeBridge().answer('session_pin', () => Promise.reject(new Error('钉到桌面出错了：disk full')));
    const toasts: string[] = [];
    await pinToDesktop(snap(), 't1', (t) => toasts.push(t), async () => 'data:image/png;base64,AA');
    expect(toasts).toEqual(['没放成：钉到桌面出错了：disk full']);
  });

  it('names the window after its lead expert, or calls an unknown conversation 会话', () => {
    const expert = { slug: 'weekly', name: '林晓', title: '周报助手', avatar: null, avatar_mtime: 0 };
    const led = snap({ skills: [expert as never], skillUse: { t1: ['weekly'] } });
    expect(sessionNames(led, 't1').windowName).toMatch(/ · 季度报表整理$/);
    expect(sessionNames(snap(), 'gone')).toMatchObject({ title: '会话', lead: null, windowName: '会话' });
  });
});
