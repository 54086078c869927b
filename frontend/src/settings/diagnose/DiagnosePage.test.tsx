import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { DiagnosePage } from './DiagnosePage.tsx';
import { reportText, type HealthReport } from './report.ts';

// Items alternate between two groups; one node has no delay.
const report: HealthReport = {
  overall: 'warn',
  summary: '基本正常，有 1 项需要留意',
  duration_ms: 12345,
  items: [
    { group: '本机', level: 'ok', label: '系统代理', detail: '已指向 127.0.0.1:17890' },
    { group: '线路', level: 'warn', label: '延迟', detail: '偏高', hint: '换一条线路试试' },
    { group: '本机', level: 'fail', label: 'DNS', detail: '解析失败' },
  ],
  routes: [
    { host: 'baidu.com', ok: true, actual: '直连', expect: '直连', rule: 'geosite-cn' },
    { host: 'google.com', ok: false, actual: '直连', expect: '代理', rule: 'final' },
  ],
  nodes: [
    { name: '东京 1', delay: 86 },
    { name: '香港 2', delay: null },
  ],
};

const copied = `【维洛通Virelo 网络体检】基本正常，有 1 项需要留意
3 项检查 · 用时 12.3 秒

— 本机 —
✓ 系统代理：已指向 127.0.0.1:17890
— 线路 —
! 延迟：偏高（换一条线路试试）
— 本机 —
✕ DNS：解析失败

— 分流抽样 —
✓ baidu.com → 直连 [geosite-cn]
! google.com → 直连（预期代理） [final]

— 线路延迟 —
东京 1：86 ms
香港 2：超时`;

const original = Object.getOwnPropertyDescriptor(navigator, 'clipboard');
afterEach(() => {
  if (original) Object.defineProperty(navigator, 'clipboard', original);
  else delete (navigator as { clipboard?: unknown }).clipboard;
});

describe('diagnosis report text', () => {
  it('repeats the group heading at each change and reads a missing delay as 超时', () => {
    expect(reportText(report)).toBe(copied);
  });

  it('leaves out routes and nodes when there are none', () => {
    const text = reportText({ ...report, items: report.items.slice(0, 1), routes: [], nodes: [] });
    expect(text).toBe('【维洛通Virelo 网络体检】基本正常，有 1 项需要留意\n1 项检查 · 用时 12.3 秒\n\n— 本机 —\n✓ 系统代理：已指向 127.0.0.1:17890');
  });
});

describe('diagnosis page', () => {
  it('lists each group once, marks a missing delay 不可用, and copies the text', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    fakeBridge().answer('run_diagnostics', report);
    const showToast = vi.fn();
    await act(async () => {
      render(<DiagnosePage showToast={showToast} />);
    });
    expect([...document.querySelectorAll('.diag-card-title')].map((t) => t.textContent)).toEqual([
      '本机',
      '线路',
      '分流抽样（读的是内核自己的判定，和你的出口在哪无关）',
      '线路延迟',
    ]);
    expect(document.querySelector('.diag-count')?.textContent).toBe('3 项检查 · 用时 12.3 秒');
    expect(screen.getByText('不可用').className).toContain('down');
    expect(screen.getByText('直连（预期代理）')).toBeTruthy();
    expect(screen.getByText('google.com').getAttribute('title')).toBe('final');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '复制' }));
    });
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(showToast).toHaveBeenCalledWith('体检报告已复制');
  });

  it('keeps the old report through a new run, and through a failed one', async () => {
    const fake = fakeBridge().hold('run_diagnostics');
    const showToast = vi.fn();
    render(<DiagnosePage showToast={showToast} />);
    expect(screen.getByText('正在检测，约需 20 秒…')).toBeTruthy();
    await act(async () => fake.take('run_diagnostics').resolve(report));
    const again = screen.getByRole('button', { name: '重新检测' }) as HTMLButtonElement;
    fireEvent.click(again);
    expect(again.disabled).toBe(true);
    expect(document.querySelector('.diag-count')?.textContent).toBe('3 项检查 · 用时 12.3 秒 · 正在重新检测…');
    await act(async () => fake.take('run_diagnostics').reject('体检失败'));
    expect(showToast).toHaveBeenCalledWith('体检失败');
    expect(document.querySelector('.diag-summary')?.textContent).toBe('基本正常，有 1 项需要留意');
    expect(again.disabled).toBe(false);
  });
});
