// The dictation controller of one window: it turns the native voice events into composer
// text, and holds the gate (the component check and download) and the problem to show.
import { errorText } from '../lib/errors.ts';
import { voiceApi, type VoiceProgress, type VoiceStatus } from './api.ts';

export type VoicePhase = 'idle' | 'starting' | 'listening' | 'finishing';

export interface VoiceGate {
  status: VoiceStatus | null;
  busy: boolean;
  progress: VoiceProgress | null;
  error: string | null;
}

export interface VoiceSnapshot {
  phase: VoicePhase;
  level: number;
  gate: VoiceGate | null;
  problem: string | null;
}

/** The composer's text, as the controller reads and replaces it. */
export interface ComposerText {
  get(): string;
  set(text: string): void;
}

function asciiAlnum(c: string): boolean {
  return /^[A-Za-z0-9]$/.test(c);
}
function whiteSpace(c: string): boolean {
  return /^\s$/u.test(c);
}

/** Joins dictated text onto the composer's text: one blank between Latin words, none after Chinese. */
export function joinDictation(base: string, text: string): string {
  if (base === '' || text === '') return base + text;
  const last = base[base.length - 1]!;
  const first = text[0]!;
  if (whiteSpace(last) || whiteSpace(first)) return base + text;
  if (asciiAlnum(first) && (asciiAlnum(last) || '.,!?;:'.includes(last))) return `${base} ${text}`;
  return base + text;
}

/** A download size: GB with one decimal from 1 GiB, else whole MB (at least 1). */
export function sizeText(bytes: number): string {
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / 1024 ** 2))} MB`;
}

/** The download's percentage, or null while the total is unknown. */
export function progressPercent(p: VoiceProgress | null): number | null {
  if (!p || p.total_bytes === 0) return null;
  return Math.min(100, Math.round((p.done_bytes / p.total_bytes) * 100));
}

export class VoiceController {
  private snap: VoiceSnapshot = { phase: 'idle', level: 0, gate: null, problem: null };
  private readonly subscribers = new Set<() => void>();
  private serial = 0;
  private base = '';
  private written: string | null = null;
  private detached = false;
  private wired = false;
  private stopping: Promise<void> | null = null;
  // A cancel asked for while the start was still on its way: the start is undone when it answers.
  private cancelPending = false;
  private ignored = new Set<number>();

  constructor(private readonly composer: ComposerText) {}

  get(): VoiceSnapshot {
    return this.snap;
  }
  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
  get active(): boolean {
    return this.snap.phase !== 'idle';
  }

  private set(patch: Partial<VoiceSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const fn of this.subscribers) fn();
  }
  private setGate(patch: Partial<VoiceGate> | null): void {
    if (patch === null) this.set({ gate: null });
    else if (this.snap.gate) this.set({ gate: { ...this.snap.gate, ...patch } });
  }

  private ours(serial: number): boolean {
    return serial === this.serial && !this.ignored.has(serial);
  }

  private wire(): void {
    if (this.wired) return;
    this.wired = true;
    void voiceApi.onText((serial, text) => {
      if (this.ours(serial)) this.write(text);
    });
    void voiceApi.onLevel((serial, level) => {
      if (this.ours(serial) && this.snap.phase === 'listening') this.set({ level });
    });
    void voiceApi.onEnded((e) => {
      if (!this.ours(e.serial)) return;
      if (e.reason === 'error') this.set({ problem: e.error || '语音识别出错了' });
      else this.write(e.text);
      if (!this.stopping) this.set({ phase: 'idle', level: 0 });
    });
    void voiceApi.onMicError((serial, message) => {
      if (this.ours(serial)) this.set({ problem: message });
    });
    void voiceApi.onProgress((p) => {
      if (this.snap.gate) this.setGate({ progress: p });
    });
  }

  private write(text: string): void {
    if (this.detached) return;
    const trimmed = text.trim();
    const next = trimmed === '' ? this.base : joinDictation(this.base, trimmed);
    if (next !== (this.written ?? this.base)) this.composer.set(next);
    this.written = next;
  }

  toggle(): void {
    if (this.snap.phase === 'idle') void this.start();
    else if (this.snap.phase === 'listening') void this.stop();
  }

  async start(): Promise<void> {
    this.wire();
    if (this.snap.phase !== 'idle') return;
    this.base = this.composer.get();
    this.written = null;
    this.detached = false;
    this.cancelPending = false;
    this.set({ phase: 'starting', problem: null, level: 0 });
    try {
      const serial = await voiceApi.start();
      this.serial = serial;
      if (this.cancelPending) {
        // The send went ahead without dictation: end it, and let none of its events through.
        this.cancelPending = false;
        this.ignored.add(serial);
        await voiceApi.cancel().catch(() => {});
        this.set({ phase: 'idle', level: 0 });
        return;
      }
      this.set({ phase: 'listening', gate: null });
    } catch (err) {
      const text = errorText(err);
      this.cancelPending = false;
      this.set({ phase: 'idle' });
      if (text === 'not_installed') void this.openGate();
      else this.set({ problem: text });
    }
  }

  stop(): Promise<void> {
    if (this.stopping) return this.stopping;
    if (this.snap.phase !== 'listening') return Promise.resolve();
    this.set({ phase: 'finishing', level: 0 });
    this.stopping = (async () => {
      try {
        const text = await voiceApi.stop();
        if (text !== null) this.write(text);
      } catch (err) {
        this.set({ problem: errorText(err) });
      } finally {
        this.stopping = null;
        this.set({ phase: 'idle', level: 0 });
      }
    })();
    return this.stopping;
  }

  /** Finishes any dictation before the composer sends. */
  async settle(): Promise<void> {
    if (this.snap.phase === 'starting') {
      this.cancelPending = true;
      await voiceApi.cancel().catch(() => {});
      return;
    }
    await this.stop();
  }

  /** The user changed the text: dictation stops and writes no more. */
  edited(): void {
    if (this.snap.phase === 'listening' || this.snap.phase === 'finishing') {
      this.detached = true;
      void this.stop();
    }
  }

  async openGate(): Promise<void> {
    this.wire();
    this.set({ gate: { status: null, busy: false, progress: null, error: null } });
    try {
      const status = await voiceApi.status();
      if (!this.snap.gate) return;
      if (status.installed) {
        this.set({ gate: null });
        await this.start();
        return;
      }
      this.setGate({ status, error: status.error });
    } catch (err) {
      if (this.snap.gate) this.setGate({ error: errorText(err) });
    }
  }

  async install(): Promise<void> {
    const gate = this.snap.gate;
    if (!gate || gate.busy) return;
    this.setGate({ busy: true, error: null, progress: null });
    try {
      await voiceApi.install();
      this.set({ gate: null });
      await this.start();
    } catch (err) {
      this.setGate({ busy: false, error: errorText(err) });
    }
  }

  closeGate(): void {
    if (this.snap.gate && !this.snap.gate.busy) this.set({ gate: null });
  }
  dismissProblem(): void {
    this.set({ problem: null });
  }
}
