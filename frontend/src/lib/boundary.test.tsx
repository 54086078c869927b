import { render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RENDER_FAULT, RenderBoundary } from './boundary.tsx';
import { Modal } from './modal.tsx';

function Broken(): never {
  throw new TypeError("Cannot read properties of undefined (reading 'length')");
}

describe('a render fault', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('inside a dialog shows its notice in the dialog, which keeps its title and close button, and the window stays', () => {
    const closed: number[] = [];
    render(
      <div>
        <p>主窗口</p>
        <Modal title="导入专家" onClose={() => closed.push(1)}>
          <Broken />
        </Modal>
      </div>,
    );
    const dialog = screen.getByRole('dialog', { name: '导入专家' });
    expect(dialog.querySelector('[role="alert"]')!.textContent).toContain(RENDER_FAULT);
    expect(dialog.textContent).toContain("reading 'length'");
    screen.getByRole('button', { name: '关闭' }).click();
    expect(closed).toEqual([1]);
    expect(screen.getByText('主窗口')).toBeTruthy();
  });

  it('in a part of the window leaves its siblings', () => {
    render(
      <div>
        <p>侧栏</p>
        <RenderBoundary>
          <Broken />
        </RenderBoundary>
      </div>,
    );
    expect(screen.getByRole('alert').textContent).toContain(RENDER_FAULT);
    expect(screen.getByText('侧栏')).toBeTruthy();
  });
});
