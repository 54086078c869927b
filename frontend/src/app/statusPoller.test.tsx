import { act, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { status } from '../../test/status.ts';
import { PLACEHOLDER_STATUS, type Status } from '../connection/api.ts';
import { createStatusPoller, useStatusPoll } from './statusPoller.ts';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe('status poller', () => {
  it('polls at once and then every 1000 ms', async () => {
    const fake = fakeBridge().answer('get_status', status());
    const seen: Status[] = [];
    const p = createStatusPoller((s) => seen.push(s));
    p.start();
    expect(fake.count('get_status')).toBe(1);
    await advance(999);
    expect(fake.count('get_status')).toBe(1);
    await advance(1);
    expect(fake.count('get_status')).toBe(2);
    await advance(3000);
    expect(fake.count('get_status')).toBe(5);
    // Unchanged replies are handed on once; the next different one is handed on again.
    expect(seen).toHaveLength(1);
    fake.answer('get_status', status({ phase: 'connecting' }));
    await advance(1000);
    expect(seen.map((s) => s.phase)).toEqual(['idle', 'connecting']);
    p.stop();
  });

  it('takes a reply with the same members in another order as unchanged', async () => {
    const first = status({ profile: { last_sync: 100 } });
    // Every object of the reply with its members the other way round.
    const reversed = (v: unknown): unknown =>
      v === null || typeof v !== 'object' || Array.isArray(v)
        ? v
        : Object.fromEntries(Object.entries(v as Record<string, unknown>).reverse().map(([k, x]) => [k, reversed(x)]));
    const fake = fakeBridge().answer('get_status', first);
    const seen: Status[] = [];
    const p = createStatusPoller((s) => seen.push(s));
    p.start();
    await advance(0);
    fake.answer('get_status', reversed(first));
    await advance(3000);
    expect(seen).toHaveLength(1);
    fake.answer('get_status', reversed(status({ profile: { last_sync: 160 } })));
    await advance(1000);
    expect(seen.map((s) => s.profile?.last_sync)).toEqual([100, 160]);
    p.stop();
  });

  it('never runs two polls at once: a slow reply holds the next ticks back', async () => {
    const fake = fakeBridge().hold('get_status');
    const p = createStatusPoller(() => {});
    p.start();
    await advance(5000);
    expect(fake.count('get_status')).toBe(1);
    expect(fake.pending).toHaveLength(1);
    await act(async () => fake.take('get_status').resolve(status()));
    await advance(1000);
    expect(fake.count('get_status')).toBe(2);
    p.stop();
  });

  it('runs a refresh after the running poll, once for several refreshes', async () => {
    const fake = fakeBridge().hold('get_status');
    const seen: string[] = [];
    const p = createStatusPoller((s) => seen.push(s.phase));
    p.start();
    const r1 = p.refresh();
    const r2 = p.refresh();
    expect(r1).toBe(r2);
    expect(fake.pending).toHaveLength(1);
    await act(async () => fake.take('get_status').resolve(status({ phase: 'connecting' })));
    expect(fake.pending).toHaveLength(1);
    let done = false;
    void r1.then(() => (done = true));
    await act(async () => fake.take('get_status').resolve(status({ phase: 'connected' })));
    expect(done).toBe(true);
    expect(seen).toEqual(['connecting', 'connected']);
    expect(fake.count('get_status')).toBe(2);
    p.stop();
  });

  it('refreshes at once when nothing runs', async () => {
    const fake = fakeBridge().answer('get_status', status());
    const p = createStatusPoller(() => {});
    p.start();
    await act(async () => {});
    await p.refresh();
    expect(fake.count('get_status')).toBe(2);
    p.stop();
  });

  it('keeps the last status and warns when a poll fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = fakeBridge().answer('get_status', status({ phase: 'connected' }));
    const seen: string[] = [];
    const p = createStatusPoller((s) => seen.push(s.phase));
    p.start();
    await advance(0);
    fake.fail('get_status', 'boom');
    await advance(1000);
    expect(seen).toEqual(['connected']);
    expect(warn).toHaveBeenCalledWith('get_status failed');
    fake.answer('get_status', status({ phase: 'idle' }));
    await advance(1000);
    expect(seen).toEqual(['connected', 'idle']);
    p.stop();
    warn.mockRestore();
  });

  it('stops when stopped: no further calls, and a late reply is dropped', async () => {
    const fake = fakeBridge().hold('get_status');
    const seen: Status[] = [];
    const p = createStatusPoller((s) => seen.push(s));
    p.start();
    p.stop();
    await act(async () => fake.take('get_status').resolve(status()));
    await advance(10_000);
    expect(fake.count('get_status')).toBe(1);
    expect(seen).toEqual([]);
    await p.refresh();
    expect(fake.count('get_status')).toBe(1);
  });
});

describe('useStatusPoll', () => {
  function Probe({ onRender }: { onRender: (s: Status, refresh: () => Promise<void>) => void }) {
    const { status: s, refresh } = useStatusPoll();
    onRender(s, refresh);
    return <span>{s.phase}</span>;
  }

  it('starts with the placeholder, follows the replies and stops when the page goes away', async () => {
    const fake = fakeBridge().answer('get_status', status({ phase: 'connected' }));
    const seen: Status[] = [];
    const refreshes = new Set<() => Promise<void>>();
    const r = render(<Probe onRender={(s, refresh) => (seen.push(s), refreshes.add(refresh))} />);
    expect(seen[0]).toBe(PLACEHOLDER_STATUS);
    await advance(0);
    expect(r.container.textContent).toBe('connected');
    await advance(2000);
    expect(fake.count('get_status')).toBe(3);
    expect(refreshes.size).toBe(1); // a stable function
    r.unmount();
    await advance(10_000);
    expect(fake.count('get_status')).toBe(3);
  });

  it('runs one poll at mount under strict mode too', async () => {
    const fake = fakeBridge().hold('get_status');
    render(
      <StrictMode>
        <Probe onRender={() => {}} />
      </StrictMode>,
    );
    await advance(0);
    expect(fake.count('get_status')).toBe(1);
    await act(async () => fake.take('get_status').resolve(status({ phase: 'error' })));
    expect(document.body.textContent).toBe('error');
  });
});
