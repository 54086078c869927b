// The task scheduler of the main window: it loads and saves the task list, fires due tasks on
// the tick (catching up what the machine slept through, once), follows each run through its
// turn, keeps the machine awake around runs and asks the service for a wake-up before the next
// one. What it needs of the assistant store comes through TaskHost, so it runs the same
// against the store and against a test host on fake timers.
//
// The scheduler is built up section by section: base.ts holds its state, lifecycle, saves and
// helpers; each file after it adds one section and extends the one before.
import type { CardLogEntry } from '../file.ts';
import { unfinished } from './shared.ts';
import { ActionsScheduler } from './actions.ts';

export {
  NOT_LOADED,
  RetryableStart,
  SkipRun,
  type WakeReport,
  type TaskHost,
  type RunHooks,
  preview,
} from './shared.ts';

export class TaskScheduler extends ActionsScheduler {
  // ---- Cards ------------------------------------------------------------------------------

  override logCard(id: string, entry: CardLogEntry): void {
    const log = { ...this.cardLog };
    delete log[id];
    log[id] = entry;
    const keys = Object.keys(log);
    for (const k of keys.slice(0, Math.max(0, keys.length - 500))) delete log[k];
    this.cardLog = log;
  }

  /** The number of tasks that need the user: a waiting run, or an unseen result. */
  override attention(): number {
    let n = 0;
    for (const t of this.tasks) {
      const open = t.runs.find(unfinished);
      if (open ? open.status === 'waiting' : this.unseenResult(t) !== null) n++;
    }
    return n;
  }
}


