import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, preloadWhenIdle, WhenLoaded } from './deferred.tsx';

interface Screens {
  Title: (p: { text: string }) => JSX.Element;
}

const realScreens: Screens = { Title: ({ text }) => <h1>{text}</h1> };

/** A module whose import the test lets finish, or fail, when it likes. */
function heldModule() {
  const imports: { resolve: (m: Screens) => void; reject: (e: Error) => void }[] = [];
  const importer = vi.fn(() => new Promise<Screens>((resolve, reject) => imports.push({ resolve, reject })));
  return { module: deferred(importer), importer, imports };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('a deferred screen', () => {
  it('renders nothing until its module arrives, then at once on every later mount', async () => {
    const { module, importer, imports } = heldModule();
    const first = render(<WhenLoaded module={module} render={({ Title }) => <Title text="设置" />} />);
    expect(first.container.innerHTML).toBe('');
    expect(importer).toHaveBeenCalledTimes(1);
    await act(async () => imports[0]!.resolve(realScreens));
    expect(first.container.textContent).toBe('设置');
    first.unmount();

    const second = render(<WhenLoaded module={module} render={({ Title }) => <Title text="账户" />} />);
    expect(second.container.textContent).toBe('账户');
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it('tries a failed import again on the next use', async () => {
    const { module, importer, imports } = heldModule();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const first = render(<WhenLoaded module={module} render={({ Title }) => <Title text="设置" />} />);
    await act(async () => imports[0]!.reject(new Error('no file')));
    expect(first.container.innerHTML).toBe('');
    expect(warn).toHaveBeenCalled();
    first.unmount();

    const again = render(<WhenLoaded module={module} render={({ Title }) => <Title text="设置" />} />);
    expect(importer).toHaveBeenCalledTimes(2);
    await act(async () => imports[1]!.resolve(realScreens));
    expect(again.container.textContent).toBe('设置');
    warn.mockRestore();
  });

  it('is fetched once the page is idle, unless the preload is called off first', async () => {
    vi.useFakeTimers();
    const kept = heldModule();
    preloadWhenIdle(kept.module, 1000);
    await vi.advanceTimersByTimeAsync(999);
    expect(kept.importer).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(kept.importer).toHaveBeenCalledTimes(1);
    await act(async () => kept.imports[0]!.resolve(realScreens));
    expect(kept.module.loaded()).toBe(realScreens);

    const cancelled = heldModule();
    const cancel = preloadWhenIdle(cancelled.module, 1000);
    cancel();
    await vi.advanceTimersByTimeAsync(5000);
    expect(cancelled.importer).not.toHaveBeenCalled();
  });
});
