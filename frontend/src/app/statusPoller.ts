// The main window's status poll: `get_status` at once, then every second, for as long as the
// window's page shows. Every screen reads the connection, service, update and profile state from
// its last reply. Polls never overlap: a tick that finds one running is skipped, and a refresh
// asked for meanwhile runs once, right after it.
import { useEffect, useRef, useState } from 'react';
import { getStatus, PLACEHOLDER_STATUS, type Status } from '../connection/api.ts';

export const POLL_MS = 1000;

/** A JSON.stringify replacer that writes the members of every object in name order. */
function sortedMembers(_key: string, value: unknown): unknown {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
  const sorted: Record<string, unknown> = {};
  for (const name of Object.keys(value).sort()) sorted[name] = (value as Record<string, unknown>)[name];
  return sorted;
}

export interface StatusPoller {
  start(): void;
  stop(): void;
  /** One poll outside the timer; resolves once its reply (or failure) is handled. */
  refresh(): Promise<void>;
}

export function createStatusPoller(
  onStatus: (status: Status) => void,
  fetchStatus: () => Promise<Status> = getStatus,
  periodMs: number = POLL_MS,
): StatusPoller {
  let timer: ReturnType<typeof setInterval> | undefined;
  let running: Promise<void> | null = null;
  let queued: Promise<void> | null = null;
  let stopped = true;
  // The last reply handed on, as text with its members sorted: an unchanged reply renders
  // nothing again, so a quiet window costs the web process almost no work between changes. The
  // order of members is no part of the data, and replies do not always keep it.
  let last: string | null = null;

  const pollOnce = async () => {
    try {
      const status = await fetchStatus();
      // A reply that arrives after the page went away changes nothing.
      if (stopped) return;
      const text = JSON.stringify(status, sortedMembers);
      if (text === last) return;
      last = text;
      onStatus(status);
    } catch {
      console.warn('get_status failed');
    }
  };

  const run = (): Promise<void> => {
    const poll = pollOnce().finally(() => {
      if (running === poll) running = null;
    });
    running = poll;
    return poll;
  };

  const tick = () => {
    if (!stopped && !running) void run();
  };

  return {
    start() {
      if (!stopped) return;
      stopped = false;
      tick();
      timer = setInterval(tick, periodMs);
    },
    stop() {
      stopped = true;
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
    },
    refresh() {
      if (stopped) return Promise.resolve();
      if (!running) return run();
      // The running poll may have been asked before the change the caller waits for: poll again
      // after it, once for all refreshes that come meanwhile.
      if (!queued) {
        queued = running.then(() => {
          queued = null;
          if (stopped) return;
          return running ?? run();
        });
      }
      return queued;
    },
  };
}

/** The last status and the refresh function, polled while the calling component is mounted. */
export function useStatusPoll(): { status: Status; refresh: () => Promise<void> } {
  const [status, setStatus] = useState<Status>(PLACEHOLDER_STATUS);
  const poller = useRef<StatusPoller | null>(null);
  if (poller.current === null) poller.current = createStatusPoller(setStatus);
  const [refresh] = useState(() => () => poller.current!.refresh());

  useEffect(() => {
    const p = poller.current!;
    p.start();
    return () => p.stop();
  }, []);

  return { status, refresh };
}
