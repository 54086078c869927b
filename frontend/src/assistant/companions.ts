// What runs beside the assistant store while the main window shows the workspace. Each start
// returns its stop; until its feature arrives each one does nothing.
import type { AssistantStore } from './types.ts';

type Stop = () => void;

/** Serves session windows from this store (session windows). */
export function startSessionHost(_store: AssistantStore): Stop {
  return () => {};
}

/** Runs scheduled tasks against this store (scheduled tasks). */
export function startScheduledTasks(_store: AssistantStore): Stop {
  return () => {};
}

/** Answers paired phones' requests from this store (phone requests). */
export function startPhoneHandler(_store: AssistantStore): Stop {
  return () => {};
}
