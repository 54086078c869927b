#!/usr/bin/env node
// Writes the golden vectors into vectors/ (node vectors.mjs), or with --check reports which
// committed files differ from what the test phone makes now (exit 1).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeVectors, render } from './lib/vectors.js';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'vectors');
const check = process.argv.includes('--check');
let stale = 0;
for (const [name, content] of Object.entries(makeVectors())) {
  const file = path.join(dir, name);
  const text = render(content);
  if (check) {
    const now = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    if (now !== text) {
      console.error(`vectors: ${name} is out of date (node testbed/relay/vectors.mjs rewrites it)`);
      stale++;
    }
  } else {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(file, text);
  }
}
process.exit(stale ? 1 : 0);
