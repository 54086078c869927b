// What the front end sends the agent: the params of each method, the permission presets of
// the approval modes, the turn input and the tools the front end declares and answers itself.
import type { ApprovalMode, Attachment, SkillRef, UserContent } from './types.ts';

export const CLIENT_INFO = { name: 'virelo', title: '维洛通Virelo', version: '1.1.1' } as const;

export function initializeParams() {
  return { clientInfo: { ...CLIENT_INFO }, capabilities: { experimentalApi: true } };
}

export function threadListParams() {
  return { sortKey: 'updated_at', sortDirection: 'desc', limit: 200, archived: false };
}

// ---- Permission presets ----------------------------------------------------------------------

export const MODE_LABELS: Record<ApprovalMode, string> = { ask: '先问我', auto: '帮我批准', full: '完全访问' };

const WORKSPACE_SANDBOX = {
  type: 'workspaceWrite',
  writableRoots: [] as string[],
  networkAccess: true,
  excludeTmpdirEnvVar: false,
  excludeSlashTmp: false,
};

const GRANULAR = {
  granular: {
    sandbox_approval: false,
    rules: false,
    skill_approval: false,
    request_permissions: false,
    mcp_elicitations: true,
  },
};

function presetMode(mode: string): ApprovalMode {
  return mode === 'auto' || mode === 'full' ? mode : 'ask';
}

/** The members a thread/start carries for an approval mode; unknown modes get "ask". */
export function threadPreset(mode: string): Record<string, unknown> {
  switch (presetMode(mode)) {
    case 'auto':
      return { approvalPolicy: 'on-request', approvalsReviewer: 'auto_review', sandbox: 'workspace-write' };
    case 'full':
      return { approvalPolicy: structuredClone(GRANULAR), approvalsReviewer: 'user', sandbox: 'danger-full-access' };
    default:
      return { approvalPolicy: 'on-request', approvalsReviewer: 'user', sandbox: 'workspace-write' };
  }
}

/** The members a turn/start carries for an approval mode; unknown modes get "ask". */
export function turnPreset(mode: string): Record<string, unknown> {
  switch (presetMode(mode)) {
    case 'auto':
      return { approvalPolicy: 'on-request', approvalsReviewer: 'auto_review', sandboxPolicy: structuredClone(WORKSPACE_SANDBOX) };
    case 'full':
      return { approvalPolicy: structuredClone(GRANULAR), approvalsReviewer: 'user', sandboxPolicy: { type: 'dangerFullAccess' } };
    default:
      return { approvalPolicy: 'on-request', approvalsReviewer: 'user', sandboxPolicy: structuredClone(WORKSPACE_SANDBOX) };
  }
}

// ---- Turn input ------------------------------------------------------------------------------

export const EMPTY_INPUT = '没有要发的内容';

export type TurnInput = (
  | { type: 'text'; text: string; text_elements: unknown[] }
  | { type: 'localImage'; path: string }
  | { type: 'skill'; name: string; path: string }
)[];

/** The message text with the paths of non-image attachments after a blank line. */
export function inputText(text: string, attachments: Attachment[]): string {
  const trimmed = text.trim();
  const paths = attachments.filter((a) => a.kind !== 'image').map((a) => a.path);
  if (paths.length === 0) return trimmed;
  return trimmed === '' ? paths.join('\n') : `${trimmed}\n\n${paths.join('\n')}`;
}

/** The input of turn/start and turn/steer; refuses an empty one. */
export function turnInput(text: string, attachments: Attachment[], skill: SkillRef | null = null): TurnInput {
  const input: TurnInput = [];
  const body = inputText(text, attachments);
  if (body !== '') input.push({ type: 'text', text: body, text_elements: [] });
  for (const a of attachments) if (a.kind === 'image') input.push({ type: 'localImage', path: a.path });
  if (skill) input.push({ type: 'skill', name: skill.slug, path: `${skill.path}/SKILL.md` });
  if (input.length === 0) throw new Error(EMPTY_INPUT);
  return input;
}

/** The signature of a content list, to recognise a phone's message when the agent echoes it. */
export function contentSignature(content: readonly (UserContent | TurnInput[number])[]): string {
  let sig = '';
  for (const c of content) {
    if (c.type === 'text') sig += `t:${c.text}`;
    else if (c.type === 'localImage') sig += `i:${c.path}`;
  }
  return sig;
}

// ---- Tools the front end declares ------------------------------------------------------------

export interface ToolDeclaration {
  type: 'function';
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
}

export const ASK_USER_TOOL: ToolDeclaration = {
  type: 'function',
  name: 'ask_user',
  description: [
    '当用户需要在几个选项里挑一个或几个（内容、方案、风格、范围）时用这个工具，不要在回复里列出带编号的选项让用户回。',
    '界面会显示一张可以点选的卡片。',
    '每个问题都会自动带一个「其他」选项让用户自己写，所以选项里不要再放「其他」或「自定义」。',
    '调用会一直等到用户选好，然后返回用户的选择；拿到后直接照着做，不要再确认一遍，也不要重复列选项。',
    '只在用户真的需要做决定时才问。',
    '每次最多 4 个问题，每个问题 2 到 6 个选项。',
  ].join(''),
  inputSchema: {
    type: 'object',
    properties: {
      questions: {
        type: 'array',
        minItems: 1,
        maxItems: 4,
        items: {
          type: 'object',
          properties: {
            question: { type: 'string', description: '完整的问题，比如「早报里想看哪些内容？」' },
            header: { type: 'string', description: '很短的标签，6 个字以内，比如「早报内容」' },
            multiple: { type: 'boolean', description: 'true：可以选好几个（多选）；false：只能选一个（单选）' },
            options: {
              type: 'array',
              minItems: 2,
              maxItems: 6,
              items: {
                type: 'object',
                properties: {
                  label: { type: 'string', description: '选项名，简短，比如「自选股公告和财报」' },
                  description: { type: 'string', description: '一句话说明选它意味着什么' },
                },
                required: ['label'],
              },
            },
          },
          required: ['question', 'options'],
        },
      },
    },
    required: ['questions'],
  },
};

/** The order in which the front end's own tools are declared. */
export const TOOL_ORDER = ['schedule_task', 'save_expert', 'ask_user', 'publish_web', 'web_data'] as const;

const declared = new Map<string, ToolDeclaration>([[ASK_USER_TOOL.name, ASK_USER_TOOL]]);

/** Adds a tool of another feature; it takes its place in `TOOL_ORDER`. */
export function declareTool(tool: ToolDeclaration): void {
  declared.set(tool.name, tool);
}

/** The `dynamicTools` of every thread/start, in `TOOL_ORDER`. */
export function dynamicTools(): ToolDeclaration[] {
  return TOOL_ORDER.flatMap((name) => {
    const tool = declared.get(name);
    return tool ? [structuredClone(tool)] : [];
  });
}

// ---- Request params --------------------------------------------------------------------------

export interface ThreadStartInput {
  cwd: string;
  model: string;
  instructions: string;
  mode: string;
}

export function threadStartParams({ cwd, model, instructions, mode }: ThreadStartInput): Record<string, unknown> {
  return {
    cwd,
    model,
    ...(instructions !== '' ? { developerInstructions: instructions } : {}),
    ...threadPreset(mode),
    dynamicTools: dynamicTools(),
  };
}

export interface TurnStartInput {
  threadId: string;
  input: TurnInput;
  model: string;
  effort: string;
  mode: string;
  /** Only scheduled runs with a folder of their own pass it. */
  cwd?: string;
}

export function turnStartParams({ threadId, input, model, effort, mode, cwd }: TurnStartInput): Record<string, unknown> {
  return {
    threadId,
    input,
    model,
    effort,
    ...(cwd !== undefined && cwd !== '' ? { cwd } : {}),
    ...turnPreset(mode),
  };
}

export function turnSteerParams(threadId: string, expectedTurnId: string, input: TurnInput) {
  return { threadId, expectedTurnId, input };
}
