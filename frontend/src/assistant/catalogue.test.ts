import { describe, expect, it } from 'vitest';
import {
  ASK_USER_TOOL,
  declareTool,
  dynamicTools,
  threadPreset,
  threadStartParams,
  turnInput,
  turnPreset,
  turnStartParams,
} from './catalogue.ts';
import type { Attachment } from './types.ts';

const W = { type: 'workspaceWrite', writableRoots: [], networkAccess: true, excludeTmpdirEnvVar: false, excludeSlashTmp: false };
const G = { granular: { sandbox_approval: false, rules: false, skill_approval: false, request_permissions: false, mcp_elicitations: true } };

describe('permission presets', () => {
  it.each([
    ['ask', { approvalPolicy: 'on-request', approvalsReviewer: 'user', sandbox: 'workspace-write' }, { approvalPolicy: 'on-request', approvalsReviewer: 'user', sandboxPolicy: W }],
    ['auto', { approvalPolicy: 'on-request', approvalsReviewer: 'auto_review', sandbox: 'workspace-write' }, { approvalPolicy: 'on-request', approvalsReviewer: 'auto_review', sandboxPolicy: W }],
    ['full', { approvalPolicy: G, approvalsReviewer: 'user', sandbox: 'danger-full-access' }, { approvalPolicy: G, approvalsReviewer: 'user', sandboxPolicy: { type: 'dangerFullAccess' } }],
    ['bogus', { approvalPolicy: 'on-request', approvalsReviewer: 'user', sandbox: 'workspace-write' }, { approvalPolicy: 'on-request', approvalsReviewer: 'user', sandboxPolicy: W }],
  ])('mode %s', (mode, thread, turn) => {
    expect(threadPreset(mode)).toEqual(thread);
    expect(turnPreset(mode)).toEqual(turn);
  });
});

describe('turn input', () => {
  const img = (path: string): Attachment => ({ path, kind: 'image', size: 10 });
  const file = (path: string): Attachment => ({ path, kind: 'file', size: 10 });
  it.each([
    ['text only', '  hi  ', [], null, [{ type: 'text', text: 'hi', text_elements: [] }]],
    ['only an image', '', [img('/a.png')], null, [{ type: 'localImage', path: '/a.png' }]],
    [
      'text, files and images in attachment order, then the skill',
      'look',
      [img('/b.png'), file('/x.pdf'), img('/c.png'), { path: '/dir', kind: 'folder' } as Attachment],
      { slug: 'weekly', path: '/h/skills/weekly' },
      [
        { type: 'text', text: 'look\n\n/x.pdf\n/dir', text_elements: [] },
        { type: 'localImage', path: '/b.png' },
        { type: 'localImage', path: '/c.png' },
        { type: 'skill', name: 'weekly', path: '/h/skills/weekly/SKILL.md' },
      ],
    ],
    ['files without text', ' ', [file('/x.pdf')], null, [{ type: 'text', text: '/x.pdf', text_elements: [] }]],
  ])('%s', (_name, text, attachments, skill, expected) => {
    expect(turnInput(text, attachments, skill)).toEqual(expected);
  });

  it('refuses an empty input', () => {
    expect(() => turnInput('   ', [])).toThrow('没有要发的内容');
  });
});

describe('thread/start and turn/start params', () => {
  it('leaves developerInstructions out when the instructions are empty, and declares ask_user', () => {
    const params = threadStartParams({ cwd: '/w', model: 'm', instructions: '', mode: 'auto' });
    expect(params).not.toHaveProperty('developerInstructions');
    expect(Object.keys(params)).toEqual(['cwd', 'model', 'approvalPolicy', 'approvalsReviewer', 'sandbox', 'dynamicTools']);
    expect(params.dynamicTools).toEqual([ASK_USER_TOOL]);
  });

  it('passes the instructions unchanged', () => {
    const params = threadStartParams({ cwd: '/w', model: 'm', instructions: '用中文回答。\n二', mode: 'ask' });
    expect(params.developerInstructions).toBe('用中文回答。\n二');
  });

  it('turn/start carries cwd only when given', () => {
    const input = turnInput('x', []);
    expect(turnStartParams({ threadId: 't', input, model: 'm', effort: 'low', mode: 'full' })).not.toHaveProperty('cwd');
    expect(turnStartParams({ threadId: 't', input, model: 'm', effort: 'low', mode: 'full', cwd: '/p' }).cwd).toBe('/p');
  });

  it('other features’ tools take their place in the declared order', () => {
    declareTool({ type: 'function', name: 'web_data', description: 'd', inputSchema: { type: 'object' } });
    declareTool({ type: 'function', name: 'schedule_task', description: 'd', inputSchema: { type: 'object' } });
    expect(dynamicTools().map((t) => t.name)).toEqual(['schedule_task', 'ask_user', 'web_data']);
  });
});
