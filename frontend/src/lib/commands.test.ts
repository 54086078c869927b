// Every command the page asks for by name is one the native side registers: a name that
// drifted on either side would otherwise only show as "not found" in the real window.
import { describe, expect, it } from 'vitest';
import { invokedCommands, nativeCommands } from '../../test/nativeCommands.ts';

describe('commands the page invokes', () => {
  it('are native command rows', () => {
    const invoked = invokedCommands();
    expect(invoked.size).toBeGreaterThan(40);
    const native = nativeCommands();
    const missing = [...invoked].filter(([name]) => !native.has(name)).map(([name, files]) => `${name} (${files.join(', ')})`);
    expect(missing).toEqual([]);
  });
});
