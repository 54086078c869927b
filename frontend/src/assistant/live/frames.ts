// The live frames of the browser and desktop tools: the event as the native side relays it,
// the labels, and which frame the small picture shows.
import type { LiveFrame } from '../types.ts';

export type LiveKind = 'browser' | 'desktop';

/** A live event read from "assistant-live-frame"; null for one without an object or a thread. */
export interface LiveEvent {
  type: 'frame' | 'qr' | 'qr-done';
  thread: string;
  item: string;
  kind: LiveKind;
  path: string | null;
  url: string | null;
  title: string | null;
  closed: boolean;
  ask: string | null;
  message: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function parseLiveEvent(payload: unknown): LiveEvent | null {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  const thread = text(p.thread);
  if (thread === null) return null;
  return {
    type: p.type === 'qr' || p.type === 'qr-done' ? p.type : 'frame',
    thread,
    item: text(p.item) ?? '',
    kind: p.kind === 'desktop' ? 'desktop' : 'browser',
    path: text(p.path),
    url: text(p.url),
    title: text(p.title),
    closed: p.closed === true,
    ask: text(p.ask),
    message: text(p.message),
  };
}

/** The host of an http or https address, without a leading "www.". */
export function frameHost(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    return u.hostname.replace(/^www\./, '') || null;
  } catch {
    return null;
  }
}

export function frameLabel(frame: Pick<LiveFrame, 'kind' | 'url' | 'title'>): string {
  const title = frame.title || null;
  if (frame.kind === 'desktop') return title ? `桌面 · ${title}` : '桌面';
  const host = frameHost(frame.url);
  if (title && host) return `${title} · ${host}`;
  return title ?? host ?? '浏览器';
}

/** The newest frame (greatest arrival time), the only one the small picture shows. */
export function newestFrame(frames: readonly LiveFrame[]): LiveFrame | null {
  let best: LiveFrame | null = null;
  for (const f of frames) if (!best || (f.at ?? 0) > (best.at ?? 0)) best = f;
  return best;
}

export function frameOfKind(frames: readonly LiveFrame[], kind: LiveKind): LiveFrame | null {
  return frames.find((f) => f.kind === kind) ?? null;
}
