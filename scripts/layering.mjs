#!/usr/bin/env node
// Checks the layering of the house: every quoted include of the C++ code and every relative
// import of the front end against the allow-list in layering.txt beside this file.
//   node scripts/layering.mjs [TREE [LIST]]
// prints each include or import the list does not allow (and each exception nothing needs any
// more) and exits 1 when there is one. The list's own comment says how to read it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

const CPP = /\.(h|hpp|cpp|cc)$/;
const WEB = /\.(ts|tsx|js|jsx|mjs)$/;

// A glob of the list as a regular expression: `*` within one name, `**` across folders; a
// pattern ending in "/" is everything under that folder.
function globRegExp(pattern) {
  const body = pattern.endsWith('/') ? pattern + '**' : pattern;
  let re = '';
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c === '*' && body[i + 1] === '*' && body[i + 2] === '/') {
      re += '(?:.*/)?';  // any folders, none included
      i += 2;
    } else if (c === '*' && body[i + 1] === '*') {
      re += '.*';
      i++;
    } else if (c === '*') re += '[^/]*';
    else re += c.replace(/[.+?^${}()|[\]\\]/g, '\\$&');
  }
  return new RegExp('^' + re + '$');
}

function matcher(patterns) {
  const res = patterns.map(globRegExp);
  return (file) => res.some((re) => re.test(file));
}

export function parseList(text) {
  const list = { read: { cpp: [], web: [] }, includePath: [], generated: [], testCode: [], testSupport: [],
    rules: [], only: [], except: [], errors: [] };
  text.split('\n').forEach((raw, index) => {
    const line = index + 1;
    const words = raw.replace(/(^|\s)#.*$/, '').trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) return;
    const [word, ...rest] = words;
    const bad = (why) => list.errors.push(`layering list line ${line}: ${why}`);
    switch (word) {
      case 'read':
        if (rest[0] !== 'cpp' && rest[0] !== 'web') return bad('"read" takes cpp or web, then folders');
        list.read[rest[0]].push(...rest.slice(1));
        return;
      case 'include-path': list.includePath.push(...rest); return;
      case 'generated': list.generated.push(...rest); return;
      case 'test-code': list.testCode.push(...rest); return;
      case 'test-support': list.testSupport.push(...rest); return;
      case 'rule':
      case 'tests': {
        if (rest.length === 0) return bad(`"${word}" names a folder`);
        const folder = rest[0].replace(/\/$/, '');
        let rule = list.rules.find((r) => r.folder === folder);
        if (!rule) {
          // A name with an extension is one file's rule, and outranks its folder's.
          const file = /\.[^/]*$/.test(folder);
          rule = { folder, file, folderRe: globRegExp(file ? folder : folder + '/'),
            depth: folder.split('/').length + (file ? 1 : 0), uses: [], testsUse: [], line };
          list.rules.push(rule);
        }
        (word === 'rule' ? rule.uses : rule.testsUse).push(...rest.slice(1));
        return;
      }
      case 'only':
        if (rest.length < 2) return bad('"only" names what is kept, then who may use it');
        list.only.push({ target: rest[0], users: rest.slice(1), line });
        return;
      case 'except':
        if (rest.length < 3) return bad('"except" names the using file or folder, what it uses, and why');
        list.except.push({ from: rest[0].replace(/\/$/, ''), target: rest[1], reason: rest.slice(2).join(' '), line, used: false });
        return;
      default:
        bad(`unknown word "${word}"`);
    }
  });
  return list;
}

function walk(tree, dir, pattern, out) {
  let entries;
  try {
    entries = fs.readdirSync(path.join(tree, dir), { withFileTypes: true });
  } catch {
    return;
  }
  for (const e of entries) {
    const rel = dir + '/' + e.name;
    if (e.isDirectory()) {
      if (e.name !== 'node_modules' && !e.name.startsWith('.')) walk(tree, rel, pattern, out);
    } else if (e.isFile() && pattern.test(e.name)) out.push(rel);
  }
}

const exists = (tree, rel) => fs.existsSync(path.join(tree, rel)) && fs.statSync(path.join(tree, rel)).isFile();

// What a file includes or imports: [{ spec, target }], target null when not found.
function uses(tree, list, file) {
  const text = fs.readFileSync(path.join(tree, file), 'utf8');
  const dir = path.posix.dirname(file);
  const out = [];
  if (CPP.test(file)) {
    for (const m of text.matchAll(/^[ \t]*#[ \t]*include[ \t]*"([^"]+)"/gm)) {
      const spec = m[1];
      if (list.generated.includes(spec)) continue;
      const places = [path.posix.join(dir, spec), ...list.includePath.map((p) => path.posix.join(p, spec))];
      out.push({ spec, target: places.find((p) => exists(tree, p)) ?? null });
    }
  } else {
    const specs = [
      ...text.matchAll(/\b(?:import|export)\s[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/g),
      ...text.matchAll(/\bimport\s*['"]([^'"]+)['"]/g),
      ...text.matchAll(/\bimport\(\s*['"]([^'"]+)['"]\s*\)/g),
    ].map((m) => m[1]);
    for (const spec of new Set(specs)) {
      if (!spec.startsWith('.')) continue;  // a package
      const base = path.posix.join(dir, spec);
      const places = [base, ...['.ts', '.tsx', '/index.ts', '/index.tsx'].map((x) => base + x)];
      out.push({ spec, target: places.find((p) => exists(tree, p)) ?? null });
    }
  }
  return out;
}

// The rule that governs a file: the one of the deepest folder holding it, with the folder it
// matched (a rule of "frontend/src/*" gives each feature its own folder).
function ruleOf(list, file) {
  let best = null;
  for (const r of list.rules) {
    if (!r.folderRe.test(file)) continue;
    if (!best || r.depth > best.depth) best = r;
  }
  if (!best) return null;
  const own = best.file ? file : file.split('/').slice(0, best.depth).join('/');
  return { rule: best, own };
}

export function check(tree, list) {
  const problems = [...list.errors];
  const files = [];
  for (const d of list.read.cpp) walk(tree, d, CPP, files);
  for (const d of list.read.web) walk(tree, d, WEB, files);
  const isTest = matcher(list.testCode);
  const isSupport = matcher(list.testSupport);
  const rules = new Map(list.rules.map((r) => [r, { uses: matcher(r.uses), testsUse: matcher(r.testsUse) }]));
  const only = list.only.map((o) => ({ ...o, target: matcher([o.target]), users: matcher(o.users) }));
  const excepts = list.except.map((e) => ({ entry: e, target: matcher([e.target]) }));
  for (const file of files.sort()) {
    const governed = ruleOf(list, file);
    if (!governed) {
      problems.push(`${file}: no rule of the layering list covers its folder`);
      continue;
    }
    const { rule, own } = governed;
    const m = rules.get(rule);
    const test = isTest(file);
    for (const { spec, target } of uses(tree, list, file)) {
      if (!target) {
        problems.push(`${file}: "${spec}" is not found (a generated file belongs on a "generated" line)`);
        continue;
      }
      let why = null;
      const allowed = target.startsWith(own + '/') || m.uses(target) || (test && (m.testsUse(target) || isSupport(target)));
      if (!allowed) why = `${rule.folder} may not use ${target}`;
      const kept = only.find((o) => o.target(target) && !o.users(file));
      if (!why && kept) why = `only the files on line ${kept.line} of the list may use ${target}`;
      if (!why) continue;
      const ex = excepts.find((e) => (file === e.entry.from || file.startsWith(e.entry.from + '/')) && e.target(target));
      if (ex) {
        ex.entry.used = true;
        continue;
      }
      problems.push(`${file}: uses "${spec}": ${why}`);
    }
  }
  for (const e of list.except) {
    if (!e.used) problems.push(`layering list line ${e.line}: the exception "${e.from} ${e.target}" is no longer needed; delete it`);
  }
  return problems;
}

export function checkTree(tree, listFile = path.join(tree, 'scripts', 'layering.txt')) {
  return check(tree, parseList(fs.readFileSync(listFile, 'utf8')));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const tree = path.resolve(process.argv[2] ?? path.join(here, '..'));
  const problems = checkTree(tree, process.argv[3]);
  for (const p of problems) console.log(p);
  console.log(problems.length === 0 ? 'layering: every include and import is allowed' : `layering: ${problems.length} problem(s)`);
  process.exit(problems.length === 0 ? 0 : 1);
}
