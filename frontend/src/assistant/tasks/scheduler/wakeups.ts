import { AWAKE_AHEAD, AWAKE_BEHIND, WAKE_HORIZON, WAKE_LEAD, WAKE_RETRY } from '../schedule.ts';
import { unfinished, message } from './shared.ts';
import { RunsScheduler } from './runs.ts';

export abstract class WakeupsScheduler extends RunsScheduler {
  // ---- Keep-awake and wake-ups ------------------------------------------------------------

  override updateAwake(): void {
    const now = this.now();
    const active = this.tasks.some((t) => t.runs.some(unfinished));
    const soon =
      this.tasksOn &&
      this.tasks.some((t) => t.enabled && t.nextRunAt !== null && t.nextRunAt <= now + AWAKE_AHEAD && t.nextRunAt >= now - AWAKE_BEHIND);
    const want = this.loaded && (active || soon);
    if (want === this.awake) return;
    // Counted as sent only once it worked, so a failed start is tried again at the next tick.
    this.host.invoke('assistant_keep_awake', { on: want }).then(
      () => {
        this.awake = want;
      },
      () => {},
    );
  }

  override syncWake(force: boolean): Promise<void> {
    const step = () => this.syncWakeOnce(force).catch(() => {});
    this.wakeChain = this.wakeChain.then(step, step);
    return this.wakeChain;
  }

  protected async syncWakeOnce(force: boolean): Promise<void> {
    const nowMs = this.now();
    const hint = this.loaded && this.tasksOn && this.tasks.some((t) => t.enabled && t.nextRunAt !== null);
    if (hint !== this.activeHint) {
      try {
        await this.host.invoke('assistant_tasks_active', { on: hint });
        this.activeHint = hint;
      } catch {
        // an App Nap hold that failed is asked for again next time
      }
    }
    const now = Math.floor(nowMs / 1000);
    const candidates =
      this.loaded && this.tasksOn && this.tasksWake
        ? this.tasks
            .filter((t) => t.enabled && t.nextRunAt !== null)
            .map((t) => Math.floor((t.nextRunAt! - WAKE_LEAD) / 1000))
        : [];
    let target: number | null;
    const current = this.wakeTarget;
    if (this.wakeOk && typeof current === 'number' && candidates.includes(current) && current > now && current <= now + 30) {
      target = current;
    } else {
      const later = candidates.filter((c) => c > now + 30 && c <= now + WAKE_HORIZON / 1000).sort((a, b) => a - b);
      target = later[0] ?? null;
    }
    if (!force && target === current && (this.wakeOk || nowMs < this.wakeRetryAt)) return;
    this.wakeTarget = target;
    try {
      const r = (await this.host.invoke('assistant_wake_at', { at: target })) as { ok: boolean; how: string; reason: string | null };
      this.wake = { ok: r.ok, how: r.how, reason: r.reason ?? null, at: target };
      this.wakeOk = r.ok;
    } catch (e) {
      this.wake = { ok: false, how: 'none', reason: message(e), at: target };
      this.wakeOk = false;
    }
    if (!this.wakeOk) this.wakeRetryAt = nowMs + WAKE_RETRY;
    this.changed();
  }
}
