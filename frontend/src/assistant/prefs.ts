// The assistant's own entries in the web view's local storage. A read failure gives the
// default and a write failure is ignored: these are conveniences, never the session's state.

export const KEYS = {
  mode: 'virelo.assistant.mode',
  pickDir: 'virelo.assistant.pickDir',
  fromPhone: 'virelo.assistant.fromPhone',
  effort: 'virelo.assistant.effort',
  models: 'virelo.assistant.models',
  usage: 'virelo.assistant.usage',
} as const;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // A full or blocked storage only loses the convenience.
  }
}

/** The stored JSON, or null when it is absent or does not parse. */
export function readJson(key: string): unknown {
  const text = readText(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown): void {
  writeText(key, JSON.stringify(value));
}
