import { act } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../test/fake-bridge.ts';
import { report, status } from '../test/status.ts';
import { workspaceModule } from './app/workspaceModule.ts';
import { boot } from './boot.tsx';

afterEach(() => {
  delete window.__VIRELO_SESSION__;
  document.body.innerHTML = '';
});

function start() {
  const container = document.createElement('div');
  container.id = 'root';
  document.body.appendChild(container);
  let root!: ReturnType<typeof boot>;
  act(() => {
    root = boot(container);
  });
  return { container, root };
}

describe('boot', () => {
  it('renders the main app in the main window and marks the platform', () => {
    const ua = vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)');
    fakeBridge().hold('get_status');
    const { container, root } = start();
    expect(document.documentElement.dataset.os).toBe('mac');
    expect(container.querySelector('.shell > .onboarding')).not.toBeNull();
    expect(fakeBridge().count('get_status')).toBe(1);
    act(() => root.unmount());
    ua.mockRestore();
  });

  it('fetches the workspace at once and shows it with the page\'s store for a cached profile', async () => {
    const fake = fakeBridge().answer('get_status', status()).answer('probe_reach', report('direct', ['baidu']));
    const { container, root } = start();
    await act(async () => void (await workspaceModule.load()));
    expect(container.querySelector('.shell > .workspace')).not.toBeNull();
    // The workspace runs the assistant only when it has a store.
    expect(fake.commands().some((c) => c.cmd.startsWith('assistant'))).toBe(true);
    act(() => root.unmount());
  });

  it('renders the session app for a valid session id, and polls nothing', () => {
    window.__VIRELO_SESSION__ = 'thread_1';
    const { container, root } = start();
    expect(container.querySelector('.session-shell')!.getAttribute('data-session')).toBe('thread_1');
    expect(fakeBridge().count('get_status')).toBe(0);
    act(() => root.unmount());
  });

  it('suppresses the context menu on empty space once booted', () => {
    fakeBridge().hold('get_status');
    const { container, root } = start();
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    container.firstElementChild!.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    act(() => root.unmount());
  });
});
