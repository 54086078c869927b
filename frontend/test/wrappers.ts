// The shared check of a feature's `api.ts`: each wrapper sends its command with exactly its
// arguments and hands the answer and the error text back unchanged.
import { describe, expect, it } from 'vitest';
import { fakeBridge } from './fake-bridge.ts';
import { nativeCommands } from './nativeCommands.ts';

/** [case name (starting with the wrapper's name), the call, command name, arguments sent (undefined: none)] */
export type WrapperCase = [string, () => Promise<unknown>, string, unknown];

/** [case name (starting with the wrapper's name), the subscription, the event's name] */
export type ListenerCase = [string, (handler: (event: { payload: unknown }) => void) => Promise<() => void>, string];

/**
 * `listeners` are the module's event subscriptions; `others` names the exports the calling file
 * tests by hand (helpers that do more than send one command).
 */
export function describeWrappers(
  title: string,
  module: Record<string, unknown>,
  table: WrapperCase[],
  listeners: ListenerCase[] = [],
  others: string[] = [],
): void {
  describe(title, () => {
    it.each(table)('%s sends its command with exactly its arguments', async (_name, call, cmd, args) => {
      const fake = fakeBridge().answer(cmd, { ok: 1 });
      await expect(call()).resolves.toEqual({ ok: 1 });
      expect(fake.calls).toEqual([{ cmd, args }]);
    });

    // The table's command names come from the wrappers; the native side's rows say which exist.
    it.each(table)('%s sends a command the native side registers', (_name, _call, cmd) => {
      expect(nativeCommands().has(cmd)).toBe(true);
    });

    it.each(table)('%s rejects with the command error text unchanged', async (_name, call, cmd) => {
      fakeBridge().fail(cmd, '启动内核失败');
      await expect(call()).rejects.toBe('启动内核失败');
    });

    if (listeners.length > 0) {
      it.each(listeners)('%s hands over its event until unsubscribed', async (_name, subscribe, event) => {
        const fake = fakeBridge();
        const payloads: unknown[] = [];
        const off = await subscribe((e) => payloads.push(e.payload));
        expect(fake.emit(event, { n: 1 })).toBe(true);
        off();
        fake.emit(event, { n: 2 });
        expect(payloads).toEqual([{ n: 1 }]);
      });
    }

    it('the table has a case for every wrapper the module exports', () => {
      const named = new Set([...table, ...listeners].map(([name]) => name.split(' ')[0]).concat(others));
      const exported = Object.entries(module).filter(([, v]) => typeof v === 'function').map(([k]) => k);
      expect([...named].sort()).toEqual(exported.sort());
    });
  });
}
