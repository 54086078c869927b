// What runs beside the assistant store while the main window shows the workspace. Each start
// returns its stop; until its feature arrives each one does nothing.
import { joinArtifacts } from './artifacts/join.ts';
import { joinExperts } from './experts/join.ts';
import { startPhoneRequests } from './phones/handler.ts';
import { joinSites } from './sites/join.ts';
import { joinTasks } from './tasks/join.ts';
import type { AssistantStore } from './types.ts';
import { startSessionHost as startHost } from '../session/api.ts';

type Stop = () => void;

/** Serves session windows from this store. */
export function startSessionHost(store: AssistantStore): Stop {
  return startHost(store);
}

/** Runs scheduled tasks against this store. */
export function startScheduledTasks(store: AssistantStore): Stop {
  return joinTasks(store).stop;
}

/** Skills and experts beside this store. */
export function startExperts(store: AssistantStore): Stop {
  return joinExperts(store).stop;
}

/** Answers paired phones' requests from this store (phone requests). */
export function startPhoneHandler(store: AssistantStore): Stop {
  return startPhoneRequests(store);
}

/** Produced files and their marks beside this store. */
export function startArtifacts(store: AssistantStore): Stop {
  return joinArtifacts(store).stop;
}

/** The agent's site tools and their publish runner beside this store. */
export function startSites(store: AssistantStore): Stop {
  return joinSites(store).stop;
}
