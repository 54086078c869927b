// The house's layering (layering.txt) holds for the tree, and the checker refuses what the list
// does not allow: includes and imports planted in a temporary tree, judged by the real list.
//   node --test scripts/layering.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { check, checkTree, parseList } from './layering.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const realList = parseList(fs.readFileSync(path.join(top, 'scripts', 'layering.txt'), 'utf8'));

// A temporary tree holding `files` ({path: text}), removed after `use` ran on it.
function withTree(files, use) {
  const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'virelo-layering-'));
  try {
    for (const [rel, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(tree, rel)), { recursive: true });
      fs.writeFileSync(path.join(tree, rel), text);
    }
    return use(tree);
  } finally {
    fs.rmSync(tree, { recursive: true, force: true });
  }
}

// What the real list says of one planted file (its exceptions name files this small tree
// lacks, so the list's other findings are left aside).
function judge(subject, text, others = {}) {
  return withTree({ ...others, [subject]: text }, (tree) =>
    check(tree, realList).filter((p) => p.startsWith(subject + ':')));
}

const headers = {
  'libs/kit/json.h': '', 'libs/kit/testing/testing.h': '', 'src/app/state.h': '', 'src/app/dispatcher.h': '',
  'src/command/command.h': '', 'src/proxy/proxy.h': '', 'src/proxy/control.h': '', 'src/backend/backend.h': '',
  'src/backend/http.h': '', 'src/backend/testing/loopback.h': '', 'src/shell/window.h': '',
};
const features = {
  'frontend/src/lib/bridge.ts': '', 'frontend/src/lib/errors.ts': '', 'frontend/src/assistant/api.ts': '',
  'frontend/src/assistant/store.ts': '', 'frontend/src/assistant/store/index.ts': '', 'frontend/test/fake-bridge.ts': '',
};

test('every include and import of the tree is allowed by the list', () => {
  const problems = checkTree(top);
  assert.deepEqual(problems, [], problems.join('\n'));
});

test('the list refuses a planted include that breaks the layering', () => {
  const cases = [
    // [file, include, refused]
    ['src/backend/sync.cpp', 'proxy/control.h', true],  // another subsystem's internals
    ['src/backend/sync.cpp', 'command/command.h', false],
    ['src/proxy/probe.cpp', 'app/dispatcher.h', true],  // the application beyond the seam
    ['src/app/run.cpp', 'proxy/control.h', true],  // past the subsystem's face
    ['src/app/run.cpp', 'proxy/proxy.h', false],
    ['src/app/run.cpp', 'backend/backend.h', false],
    ['src/app/run.cpp', 'backend/testing/loopback.h', true],  // test support in the product
    ['src/app/run_test.cpp', 'backend/testing/loopback.h', false],
    ['libs/kit/fs.h', 'app/state.h', true],  // the kit knows no product
    ['libs/kit/fs.cpp', 'kit/json.h', false],
    ['src/shell/window.cpp', 'shell/window.h', false],
    ['src/shell/window.cpp', 'window.h', false],  // beside the file
    ['service/lease.cpp', 'backend/http.h', true],
  ];
  for (const [file, include, refused] of cases) {
    const problems = judge(file, `#include <vector>\n  #  include "${include}"\n`, headers);
    assert.equal(problems.length, refused ? 1 : 0, `${file} including ${include}: ${problems.join('; ')}`);
    if (refused) assert.match(problems[0], new RegExp(`uses "${include}"`));
  }
});

test('the list refuses a feature reaching past another feature\'s api.ts, and the bridge outside api.ts', () => {
  const cases = [
    ['frontend/src/account/Page.tsx', "import { useStore } from '../assistant/store.ts';", true],
    ['frontend/src/account/Page.tsx', "import { send } from '../assistant/api.ts';", false],
    ['frontend/src/account/Page.tsx', "import {\n  errorText,\n} from '../lib/errors.ts';", false],
    ['frontend/src/account/Page.tsx', "const m = await import('../assistant/store.ts');", true],
    ['frontend/src/account/Page.tsx', "export { useStore } from '../assistant/store';", true],  // no extension
    ['frontend/src/account/Page.tsx', "import { invoke } from '../lib/bridge.ts';", true],
    ['frontend/src/account/api.ts', "import { invoke } from '../lib/bridge.ts';", false],
    ['frontend/src/account/page.test.tsx', "import { fakeBridge } from '../../test/fake-bridge.ts';", false],
    ['frontend/src/account/Page.tsx', "import { fakeBridge } from '../../test/fake-bridge.ts';", true],
    ['frontend/src/pay/dialogs/Page.tsx', "import { store } from '../../assistant/store/index.ts';", true],  // a folder's inside
    ['frontend/src/lib/menu.tsx', "import { useStore } from '../assistant/store.ts';", true],  // lib knows no feature's inside
    ['frontend/src/lib/settingsWriter.ts', "import { send } from '../assistant/api.ts';", false],  // only its face
    ['frontend/src/account/Page.tsx', "import React from 'react';", false],  // a package
  ];
  for (const [file, text, refused] of cases) {
    const problems = judge(file, text + '\n', features);
    assert.equal(problems.length, refused ? 1 : 0, `${file}: ${text}: ${problems.join('; ')}`);
  }
});

test('an include that is not there, and a folder without a rule, are reported', () => {
  assert.match(judge('src/app/run.cpp', '#include "app/gone.h"\n')[0], /"app\/gone.h" is not found/);
  assert.match(judge('src/unlisted/thing.cpp', '#include "kit/json.h"\n', headers)[0], /no rule of the layering list/);
});

test('an exception lets its breach pass, and one nothing needs any more is reported', () => {
  const list = parseList([
    'read cpp src',
    'include-path src',
    'rule src/app',
    'rule src/proxy',
    'except src/proxy src/app/state.h   the seam is not there yet',
    'except src/proxy src/app/other.h   fixed already',
    'frobnicate src',
  ].join('\n'));
  const problems = withTree({ 'src/app/state.h': '', 'src/proxy/a.cpp': '#include "app/state.h"\n' }, (tree) => check(tree, list));
  assert.deepEqual(problems, [
    'layering list line 7: unknown word "frobnicate"',
    'layering list line 6: the exception "src/proxy src/app/other.h" is no longer needed; delete it',
  ]);
});
