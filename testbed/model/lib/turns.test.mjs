// The model double's choice of a streamed turn from a request, for what the agent sends.
import assert from 'node:assert/strict';
import test from 'node:test';
import { defaultTurn } from './turns.js';

const user = (text) => ({ type: 'message', role: 'user', content: [{ type: 'input_text', text }] });
const note = (role, text) => ({ type: 'message', role, content: [{ type: 'input_text', text }] });
const call = { type: 'function_call', name: 'exec_command', arguments: '{"cmd":"ls"}', call_id: 'call_1' };
const output = { type: 'function_call_output', call_id: 'call_1', output: 'Output:\nnotes.md\n' };
const tools = [{ type: 'function', name: 'exec_command' }];

test('a tool output is answered, whatever notes of the agent follow it', () => {
  const cases = [
    ['last', [user('[[ask:ls]] 看看'), call, output]],
    ['before a developer note', [user('[[ask:ls]] 看看'), call, output, note('developer', '<tools>\nAdded deferred tool namespaces:\n- mcp__computer\n</tools>')]],
    ['before a system note', [user('[[ask:ls]] 看看'), call, output, note('system', 'x'), note('developer', 'y')]],
  ];
  for (const [name, input] of cases) {
    assert.deepEqual(defaultTurn({ input, tools }), { text: '命令输出：Output:\nnotes.md' }, name);
  }
});

test('a user message after a tool output is answered as a new question', () => {
  const turn = defaultTurn({ input: [user('[[ask:ls]] 看看'), call, output, user('[[exec:pwd]] 再看'), note('developer', 'x')], tools });
  assert.deepEqual(turn, { call: { name: 'exec_command', arguments: { cmd: 'pwd' } } });
});
