// An in-memory shell for the session windows' tests: windows by label, each with a bus whose
// emits reach the listeners of their targets, as the native side routes events between windows.
import type { SessionBus, StateDelta } from '../src/session/protocol.ts';

type Handler = (payload: never) => void;

/** Windows by label; each gets a bus whose emits reach the listeners of their targets. */
export class Shell {
  readonly windows = new Map<string, Map<string, Set<Handler>>>();
  readonly log: { from: string; to: string; event: string; payload: unknown }[] = [];
  // Windows whose events reach nobody, and windows that receive nothing.
  down = new Set<string>();
  silent = new Set<string>();

  bus(label: string): SessionBus {
    const own = new Map<string, Set<Handler>>();
    this.windows.set(label, own);
    const deliver = (to: string, event: string, payload: unknown) => {
      this.log.push({ from: label, to, event, payload });
      if (this.down.has(to) || (this.silent.has(label) && event === 'session://hello')) return;
      for (const h of this.windows.get(to)?.get(event) ?? []) h(structuredClone(payload) as never);
    };
    return {
      emit: async (event, payload) => {
        for (const to of this.windows.keys()) deliver(to, event, payload);
      },
      emitTo: async (to, event, payload) => deliver(to, event, payload),
      listen: async <T,>(event: string, handler: (payload: T) => void) => {
        const set = own.get(event) ?? new Set<Handler>();
        own.set(event, set);
        set.add(handler as Handler);
        return () => set.delete(handler as Handler);
      },
    };
  }

  states(to: string): StateDelta[] {
    return this.log.filter((m) => m.to === to && m.event === 'session://state').map((m) => m.payload as StateDelta);
  }
}
