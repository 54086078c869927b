// The command names the native side registers, read from its sources: every row is added with
// `rows.push_back(<helper>("name", …))`, built by `sync_row` / `async_row` ("name", …), or
// through a subsystem's own `row("name", body)` in its command table.
import fs from 'node:fs';
import path from 'node:path';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return e.name.endsWith('.cpp') && !e.name.endsWith('_test.cpp') ? [p] : [];
  });
}

let cached: Set<string> | null = null;

export function nativeCommands(): Set<string> {
  if (cached) return cached;
  const names = new Set<string>();
  for (const file of sources(path.join(ROOT, 'src'))) {
    const text = fs.readFileSync(file, 'utf8');
    for (const m of text.matchAll(/rows\.push_back\(\s*[A-Za-z_:]*\(\s*"([a-z0-9_]+)"/g)) names.add(m[1]!);
    for (const m of text.matchAll(/(?:sync|async)_row\(\s*"([a-z0-9_]+)"/g)) names.add(m[1]!);
    for (const m of text.matchAll(/\brow\(\s*"([a-z0-9_]+)"/g)) names.add(m[1]!);
  }
  cached = names;
  return names;
}

/** The command names the page's sources pass to `invoke` as a literal. */
export function invokedCommands(): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const walk = (dir: string) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name)) {
        for (const m of fs.readFileSync(p, 'utf8').matchAll(/\binvoke(?:<[^>()]*>)?\(\s*'([a-z0-9_]+)'/g)) {
          out.set(m[1]!, [...(out.get(m[1]!) ?? []), path.relative(ROOT, p)]);
        }
      }
    }
  };
  walk(path.join(ROOT, 'frontend', 'src'));
  return out;
}
