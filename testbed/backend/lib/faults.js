// Fault switches, set with POST /__faults: per request path (without its query), what to do
// instead of (or to) the normal answer. See README.md for the members.
const KNOWN = new Set([
  'status', 'json', 'text', 'headers', 'delay_ms', 'cut', 'bad_signature', 'no_signature',
  'tamper', 'replace_body', 'signature_header', 'times', 'cut_after', 'hold_after', 'no_etag', 'ignore_range', 'append', 'flip_byte',
  'hold',
]);

export class Faults {
  constructor() {
    this.byPath = new Map();
  }

  // Replaces every switch with the given {"/path": {...}} object.
  set(spec) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) throw new Error('faults must be an object');
    const next = new Map();
    for (const [path, fault] of Object.entries(spec)) {
      if (!path.startsWith('/')) throw new Error(`fault path must start with "/": ${path}`);
      if (fault === null || typeof fault !== 'object' || Array.isArray(fault)) throw new Error(`fault for ${path} must be an object`);
      for (const key of Object.keys(fault)) if (!KNOWN.has(key)) throw new Error(`unknown fault switch ${key}`);
      next.set(path, { ...fault });
    }
    this.byPath = next;
  }

  // The fault for this path, used up by one when it has a "times" count.
  take(path) {
    const fault = this.byPath.get(path);
    if (!fault) return null;
    if (typeof fault.times === 'number') {
      fault.times -= 1;
      if (fault.times <= 0) this.byPath.delete(path);
    }
    return fault;
  }

  toJSON() {
    return Object.fromEntries(this.byPath);
  }
}

// Requests held by the "hold" switch: each waits, after it was logged, until POST /__release
// (or a reset) lets it go. A test sees the request arrive in the log and then decides when it
// is answered, instead of racing a sleep against a delay.
export class Holds {
  constructor() {
    this.waiting = [];
  }

  wait(path) {
    return new Promise((resolve) => this.waiting.push({ path, resolve }));
  }

  // Lets the held requests of one path (all of them without a path) go; answers how many.
  release(path) {
    const go = this.waiting.filter((w) => path === undefined || w.path === path);
    this.waiting = this.waiting.filter((w) => !go.includes(w));
    for (const w of go) w.resolve();
    return go.length;
  }
}
