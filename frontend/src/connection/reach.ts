// What the front end knows about internet reachability: the last probe of well-known sites,
// shared by the pill, the panel and the automatic schedule. At most one probe runs at a time,
// and a probe started before the connection changed never stands for the new state's answer.
import { createContext, useContext, useEffect, useSyncExternalStore } from 'react';
import { probeReach, type Phase, type ReachItem, type ReachReport, type Status } from './api.ts';

export interface ProbeSite {
  id: string;
  name: string;
}

export const FOREIGN_SITES: readonly ProbeSite[] = [
  { id: 'google', name: 'Google' },
  { id: 'youtube', name: 'YouTube' },
  { id: 'chatgpt', name: 'ChatGPT' },
  { id: 'whatsapp', name: 'WhatsApp' },
  { id: 'instagram', name: 'Instagram' },
  { id: 'tiktok', name: 'TikTok' },
];

export const DOMESTIC_SITE: ProbeSite = { id: 'baidu', name: '百度' };

export interface ReachRecord {
  report: ReachReport | null;
  checking: boolean;
}

export interface ReachStore {
  /** Starts a probe for the connection in this phase, or joins the running one made for it. */
  probe(phase: Phase): Promise<void>;
  probeIfStale(maxAgeSeconds: number, phase: Phase): Promise<void>;
  subscribe(listener: () => void): () => void;
  current(): ReachRecord;
}

type Route = ReachReport['via'];

/** The route a probe started in this phase takes: the line while connected, else direct. */
const routeOf = (phase: Phase): Route => (phase === 'connected' ? 'line' : 'direct');

export function createReachStore(run: () => Promise<ReachReport> = probeReach): ReachStore {
  let record: ReachRecord = { report: null, checking: false };
  let running: { route: Route; done: Promise<void> } | null = null;
  // Probes asked for while one of the other route ran, by route: each starts once that ends.
  const waiting = new Map<Route, Promise<void>>();
  const listeners = new Set<() => void>();
  const change = (next: ReachRecord) => {
    record = next;
    for (const l of [...listeners]) l();
  };

  const start = (route: Route) => {
    change({ ...record, checking: true });
    const done = (async () => {
      let report = record.report;
      try {
        report = await run();
      } catch {
        console.warn('probe_reach failed');
      }
      running = null;
      change({ report, checking: false });
    })();
    running = { route, done };
    return done;
  };

  const probe = (phase: Phase): Promise<void> => {
    const route = routeOf(phase);
    if (!running) return start(route);
    if (running.route === route) return running.done;
    // The running probe was started before the connection changed, so its answer is not this
    // state's: probe again once it has ended, keeping one probe in flight.
    let next = waiting.get(route);
    if (!next) {
      next = running.done.then(() => {
        waiting.delete(route);
        return probe(phase);
      });
      waiting.set(route, next);
    }
    return next;
  };

  return {
    probe,
    probeIfStale(maxAgeSeconds, phase) {
      const report = record.report;
      if (report && Date.now() / 1000 - report.at <= maxAgeSeconds) return Promise.resolve();
      return probe(phase);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    current: () => record,
  };
}

/** The page's reach store; tests and previews provide their own through ReachContext. */
export const ReachContext = createContext<ReachStore>(createReachStore());

export function useReachStore(): ReachStore {
  return useContext(ReachContext);
}

export function useReach(): ReachRecord {
  const store = useReachStore();
  return useSyncExternalStore(store.subscribe, store.current);
}

/** A report counts only for the phase it was made in: through the line while connected, directly otherwise. */
export function relevantReport(report: ReachReport | null, phase: Phase): ReachReport | null {
  if (!report) return null;
  const connected = phase === 'connected';
  if (report.via === 'line' && connected) return report;
  if (report.via === 'direct' && !connected) return report;
  return null;
}

export interface ReachSummary {
  foreign: ReachItem[];
  total: number;
  ok: number;
  blocked: string[];
  domestic: boolean | undefined;
  domesticItem: ReachItem | undefined;
  viaLine: boolean;
  walled: boolean;
  offline: boolean;
}

export function summarize(report: ReachReport): ReachSummary {
  const byId = new Map(report.items.map((i) => [i.id, i]));
  const foreign: ReachItem[] = [];
  const blocked: string[] = [];
  for (const site of FOREIGN_SITES) {
    const item = byId.get(site.id);
    if (!item) continue;
    foreign.push(item);
    if (!item.ok) blocked.push(site.name);
  }
  const domesticItem = byId.get(DOMESTIC_SITE.id);
  const domestic = domesticItem?.ok;
  const total = foreign.length;
  const ok = total - blocked.length;
  return {
    foreign,
    total,
    ok,
    blocked,
    domestic,
    domesticItem,
    viaLine: report.via !== 'direct',
    walled: report.via === 'direct' && domestic === true && total > 0 && ok === 0,
    offline: domestic === false && ok === 0,
  };
}

export interface PillFlags {
  offline: boolean;
  walled: boolean;
}

/** The pill's warnings, which apply only while not connected and not connecting. */
export function pillFlags(report: ReachReport | null, phase: Phase): PillFlags {
  const relevant = relevantReport(report, phase);
  if (!relevant || phase === 'connected' || phase === 'connecting') return { offline: false, walled: false };
  const s = summarize(relevant);
  return { offline: s.offline, walled: s.walled };
}

export const FIRST_PROBE_CONNECTED_MS = 2500;
export const FIRST_PROBE_OTHERWISE_MS = 800;
export const PROBE_EVERY_MS = 10 * 60 * 1000;

/**
 * The automatic probes: one soon after each change of phase (later after connecting, when the
 * line has settled), and every 10 minutes while not connected. Nothing without a profile or
 * while a connection is changing.
 */
export function useReachSchedule(status: Pick<Status, 'has_profile' | 'phase'>): void {
  const store = useReachStore();
  const { has_profile: hasProfile, phase } = status;
  useEffect(() => {
    if (!hasProfile || phase === 'connecting' || phase === 'disconnecting') return;
    const connected = phase === 'connected';
    const first = window.setTimeout(() => void store.probe(phase), connected ? FIRST_PROBE_CONNECTED_MS : FIRST_PROBE_OTHERWISE_MS);
    const every = connected ? undefined : window.setInterval(() => void store.probe(phase), PROBE_EVERY_MS);
    return () => {
      window.clearTimeout(first);
      if (every !== undefined) window.clearInterval(every);
    };
  }, [store, hasProfile, phase]);
}
