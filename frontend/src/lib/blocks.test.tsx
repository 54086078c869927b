import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { DiagMark, SetGroup, SetRow, SetSwitch } from './blocks.tsx';

describe('settings building blocks', () => {
  it('draws a group of rows, a clickable row with its chevron and a danger title', () => {
    const onClick = vi.fn();
    const { container } = render(
      <SetGroup title="启动">
        <SetRow title="开机自动启动" desc="登录后自动运行">
          <button type="button">改</button>
        </SetRow>
        <SetRow title="网络体检" onClick={onClick} />
        <SetRow title="退出登录" danger />
      </SetGroup>,
    );
    expect(container.querySelector('.set-group-title')?.textContent).toBe('启动');
    expect(container.querySelectorAll('.set-card .set-row')).toHaveLength(3);
    expect(container.querySelector('.set-row-desc')?.textContent).toBe('登录后自动运行');
    expect(container.querySelector('.set-row-control button')?.textContent).toBe('改');
    const rowButton = screen.getByRole('button', { name: /网络体检/ });
    expect(rowButton.classList.contains('as-button')).toBe(true);
    expect(rowButton.textContent).toContain('›');
    fireEvent.click(rowButton);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(container.querySelector('.set-row-title.danger')?.textContent).toBe('退出登录');
  });

  it('hands the switch its new state and honours disabled', () => {
    const onChange = vi.fn();
    const { rerender } = render(<SetSwitch checked={false} onChange={onChange} label="TUN 模式" />);
    fireEvent.click(screen.getByRole('switch', { name: 'TUN 模式' }));
    expect(onChange).toHaveBeenCalledWith(true);
    rerender(<SetSwitch checked onChange={onChange} label="TUN 模式" disabled />);
    const input = screen.getByRole('switch', { name: 'TUN 模式' }) as HTMLInputElement;
    expect(input.checked).toBe(true);
    expect(input.disabled).toBe(true);
  });

  it.each([
    ['ok', 'diag-mark ok', '✓'],
    ['warn', 'diag-mark warn', '!'],
    ['fail', 'diag-mark fail', '✕'],
  ])('marks %s', (level, className, text) => {
    const { container } = render(<DiagMark level={level} />);
    const mark = container.querySelector('.diag-mark')!;
    expect(mark.className).toBe(className);
    expect(mark.textContent).toBe(text);
  });
});
