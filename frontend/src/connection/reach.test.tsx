import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { FOREIGN, report } from '../../test/status.ts';
import type { Phase } from '../connection/api.ts';
import {
  createReachStore,
  pillFlags,
  ReachContext,
  relevantReport,
  summarize,
  useReachSchedule,
  type ReachStore,
} from './reach.ts';

describe('reach summary', () => {
  it.each([
    ['all open', report('direct', ['baidu', ...FOREIGN]), { total: 6, ok: 6, walled: false, offline: false, domestic: true }],
    ['walled', report('direct', ['baidu']), { total: 6, ok: 0, walled: true, offline: false, domestic: true }],
    ['offline', report('direct', []), { total: 6, ok: 0, walled: false, offline: true, domestic: false }],
    ['walled needs a direct report', report('line', ['baidu']), { walled: false, viaLine: true }],
    ['some blocked', report('direct', ['baidu', 'google', 'tiktok']), { ok: 2, blocked: ['YouTube', 'ChatGPT', 'WhatsApp', 'Instagram'] }],
  ])('%s', (_n, r, expected) => {
    expect(summarize(r)).toMatchObject(expected);
  });

  it('leaves the domestic site unknown and counts only the foreign sites present', () => {
    const s = summarize({ via: 'direct', at: 0, items: [{ id: 'tiktok', ok: false }, { id: 'google', ok: false }] });
    expect(s.domestic).toBeUndefined();
    expect(s.total).toBe(2);
    expect(s.blocked).toEqual(['Google', 'TikTok']);
    expect(s.walled).toBe(false);
    expect(s.offline).toBe(false);
  });

  it.each([
    ['line', 'connected', true],
    ['line', 'idle', false],
    ['direct', 'connected', false],
    ['direct', 'idle', true],
    ['direct', 'error', true],
    ['direct', 'connecting', true],
  ] as const)('a %s report counts while %s: %s', (via, phase, counts) => {
    const r = report(via, []);
    expect(relevantReport(r, phase)).toBe(counts ? r : null);
  });

  it.each([
    ['idle', { offline: false, walled: true }],
    ['error', { offline: false, walled: true }],
    ['disconnecting', { offline: false, walled: true }],
    ['connecting', { offline: false, walled: false }],
  ] as const)('pill flags while %s', (phase, flags) => {
    expect(pillFlags(report('direct', ['baidu']), phase)).toEqual(flags);
  });
});

describe('reach store', () => {
  it('runs one probe at a time and notifies every change', async () => {
    const fake = fakeBridge().hold('probe_reach');
    const store = createReachStore();
    const seen: boolean[] = [];
    store.subscribe(() => seen.push(store.current().checking));
    const a = store.probe('idle');
    const b = store.probe('idle');
    const c = store.probeIfStale(60, 'idle');
    expect(a).toBe(b);
    expect(c).toBe(a);
    expect(fake.count('probe_reach')).toBe(1);
    const r = report('direct', ['baidu']);
    fake.take('probe_reach').resolve(r);
    await a;
    expect(store.current()).toEqual({ report: r, checking: false });
    expect(seen).toEqual([true, false]);
  });

  it('keeps the last report when a probe fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = fakeBridge();
    const first = report('direct', ['baidu']);
    fake.answer('probe_reach', first);
    const store = createReachStore();
    await store.probe('idle');
    fake.fail('probe_reach', '初始化 HTTP 客户端失败：x');
    await store.probe('idle');
    expect(store.current()).toEqual({ report: first, checking: false });
    expect(warn).toHaveBeenCalledWith('probe_reach failed');
    warn.mockRestore();
  });

  it('probes when stale only', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    const fake = fakeBridge().answer('probe_reach', () => report('direct', [], Math.floor(Date.now() / 1000)));
    const store = createReachStore();
    await store.probeIfStale(60, 'idle');
    await store.probeIfStale(60, 'idle');
    expect(fake.count('probe_reach')).toBe(1);
    vi.setSystemTime(1_700_000_000_000 + 61_000);
    await store.probeIfStale(60, 'idle');
    expect(fake.count('probe_reach')).toBe(2);
    vi.useRealTimers();
  });
});

describe('reach store across a change of connection', () => {
  // [phase when the first probe started, phase of the second call, probes made in all]
  it.each([
    ['idle', 'idle', 1],
    ['idle', 'error', 1],
    ['connected', 'connected', 1],
    ['idle', 'connected', 2],
    ['connecting', 'connected', 2],
    ['connected', 'idle', 2],
  ] as const)('started while %s, asked for while %s: %i probe(s)', async (first, second, total) => {
    const fake = fakeBridge().hold('probe_reach');
    const store = createReachStore();
    const a = store.probe(first);
    const b = store.probe(second);
    expect(fake.count('probe_reach')).toBe(1); // never two in flight
    const firstReport = report(first === 'connected' ? 'line' : 'direct', ['baidu']);
    await act(async () => fake.take('probe_reach').resolve(firstReport));
    await a;
    expect(fake.count('probe_reach')).toBe(total);
    if (total === 2) {
      const fresh = report(second === 'connected' ? 'line' : 'direct', ['baidu', ...FOREIGN]);
      fake.take('probe_reach').resolve(fresh);
      await b;
      expect(store.current()).toEqual({ report: fresh, checking: false });
    } else {
      await b;
      expect(store.current().report).toBe(firstReport);
    }
  });

  it('several calls after the connection changed share the one fresh probe', async () => {
    const fake = fakeBridge().hold('probe_reach');
    const store = createReachStore();
    void store.probe('idle');
    const b = store.probe('connected');
    const c = store.probeIfStale(60, 'connected');
    expect(c).toBe(b);
    await act(async () => fake.take('probe_reach').resolve(report('direct', ['baidu'])));
    expect(fake.count('probe_reach')).toBe(2);
    expect(store.current().checking).toBe(true);
    fake.take('probe_reach').resolve(report('line', FOREIGN));
    await b;
    expect(fake.count('probe_reach')).toBe(2);
  });

  it('the probe after connecting replaces a direct probe still running when the connection came up', async () => {
    vi.useFakeTimers();
    try {
      const fake = fakeBridge().hold('probe_reach');
      const store = createReachStore();
      function Scheduler(props: { phase: Phase }) {
        useReachSchedule({ has_profile: true, phase: props.phase });
        return null;
      }
      const ui = (phase: Phase) => (
        <ReachContext.Provider value={store}>
          <Scheduler phase={phase} />
        </ReachContext.Provider>
      );
      const r = render(ui('idle'));
      await act(async () => vi.advanceTimersByTimeAsync(800));
      expect(fake.count('probe_reach')).toBe(1); // the direct probe, slow to time out
      r.rerender(ui('connecting'));
      r.rerender(ui('connected'));
      await act(async () => vi.advanceTimersByTimeAsync(2500));
      expect(fake.count('probe_reach')).toBe(1);
      await act(async () => fake.take('probe_reach').resolve(report('direct', ['baidu'])));
      expect(fake.count('probe_reach')).toBe(2);
      const line = report('line', ['baidu', ...FOREIGN]);
      await act(async () => fake.take('probe_reach').resolve(line));
      expect(store.current()).toEqual({ report: line, checking: false });
      expect(relevantReport(store.current().report, 'connected')).toBe(line);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('automatic schedule', () => {
  let store: ReachStore;
  beforeEach(() => {
    vi.useFakeTimers();
    fakeBridge().answer('probe_reach', report('direct', ['baidu']));
    store = createReachStore();
  });
  afterEach(() => vi.useRealTimers());

  function Scheduler(props: { has_profile: boolean; phase: Phase }) {
    useReachSchedule(props);
    return null;
  }
  const mount = (has_profile: boolean, phase: Phase) =>
    render(
      <ReachContext.Provider value={store}>
        <Scheduler has_profile={has_profile} phase={phase} />
      </ReachContext.Provider>,
    );
  const rerender = (r: ReturnType<typeof mount>, has_profile: boolean, phase: Phase) =>
    r.rerender(
      <ReachContext.Provider value={store}>
        <Scheduler has_profile={has_profile} phase={phase} />
      </ReachContext.Provider>,
    );
  const advance = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };
  const probes = () => fakeBridge().count('probe_reach');

  it('probes 800 ms after a status while not connected, then every 10 minutes', async () => {
    mount(true, 'idle');
    await advance(799);
    expect(probes()).toBe(0);
    await advance(1);
    expect(probes()).toBe(1);
    await advance(10 * 60 * 1000);
    expect(probes()).toBe(2);
    await advance(10 * 60 * 1000);
    expect(probes()).toBe(3);
  });

  it('probes 2500 ms after connecting, and not again on its own', async () => {
    const r = mount(true, 'connecting');
    await advance(60_000);
    expect(probes()).toBe(0);
    rerender(r, true, 'connected');
    await advance(2499);
    expect(probes()).toBe(0);
    await advance(1);
    expect(probes()).toBe(1);
    await advance(30 * 60 * 1000);
    expect(probes()).toBe(1);
  });

  it('schedules nothing without a profile or while disconnecting, and stops on unmount', async () => {
    const r = mount(false, 'idle');
    await advance(20 * 60 * 1000);
    rerender(r, true, 'disconnecting');
    await advance(20 * 60 * 1000);
    expect(probes()).toBe(0);
    rerender(r, true, 'idle');
    r.unmount();
    await advance(20 * 60 * 1000);
    expect(probes()).toBe(0);
  });

  it('is not set up again by a status that changes neither profile nor phase', async () => {
    const r = mount(true, 'idle');
    await advance(500);
    rerender(r, true, 'idle');
    await advance(300);
    expect(probes()).toBe(1);
  });
});
