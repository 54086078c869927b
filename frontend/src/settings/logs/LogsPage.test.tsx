import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { LOG_POLL_MS, LogsPage } from './LogsPage.tsx';

afterEach(() => vi.useRealTimers());

describe('logs page', () => {
  it('polls every 2 s, replaces the lines and keeps them through a failed poll', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    const replies: Array<string[] | Error> = [[], ['一', '二'], new Error('读不到'), ['一', '二', '三']];
    fake.answer('get_logs', () => {
      const next = replies.shift() ?? ['一', '二', '三'];
      if (next instanceof Error) throw next.message;
      return next;
    });
    render(<LogsPage showToast={vi.fn()} />);
    await act(async () => {});
    expect(screen.getByText('暂无日志')).toBeTruthy();
    expect(screen.getByText('0 行')).toBeTruthy();
    expect((screen.getByRole('button', { name: '复制' }) as HTMLButtonElement).disabled).toBe(true);
    const expected = [
      ['2 行', '一\n二'],
      ['2 行', '一\n二'],
      ['3 行', '一\n二\n三'],
    ];
    for (const [count, text] of expected) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(LOG_POLL_MS);
      });
      expect(screen.getByText(count!)).toBeTruthy();
      expect(document.querySelector('.logs')?.textContent).toBe(text);
    }
    expect(fake.count('get_logs')).toBe(4);
  });

  it('copies the lines and opens the folder, showing a refusal', async () => {
    const writeText = vi.fn(() => Promise.reject(new Error('denied')));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const execCommand = document.execCommand;
    document.execCommand = vi.fn(() => false);
    const fake = fakeBridge().answer('get_logs', ['a', 'b']).fail('reveal_logs', '打不开目录');
    const showToast = vi.fn();
    await act(async () => {
      render(<LogsPage showToast={showToast} />);
    });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '复制' }));
    });
    expect(writeText).toHaveBeenCalledWith('a\nb');
    expect(showToast).toHaveBeenLastCalledWith('复制失败，可在日志目录中取文件');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '打开目录' }));
    });
    expect(fake.count('reveal_logs')).toBe(1);
    expect(showToast).toHaveBeenLastCalledWith('打不开目录');
    delete (navigator as { clipboard?: unknown }).clipboard;
    document.execCommand = execCommand;
  });
});
