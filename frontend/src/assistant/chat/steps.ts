// How a transcript becomes what people read: work items fold into "steps" blocks described in
// plain verbs, and only the items a person cares about stand on their own. Debug mode shows
// every item as it is.
import {
  ACTIVITY_LABELS,
  ASK_TOOLS,
  COLLAB_LABELS,
  cut,
  describeCommand,
  serverLabel,
  toolLabel,
  type Description,
} from './labels.ts';

/** An item of the transcript as the view reads it: a type, an id and whatever else it carries. */
export interface ViewItem {
  type: string;
  id: string;
  [key: string]: unknown;
}

export type Entry = { kind: 'item'; item: ViewItem } | { kind: 'steps'; key: string; items: ViewItem[] };

export type StepStatus = 'running' | 'done' | 'failed' | 'declined';

export interface Step {
  verb: string;
  detail: string;
  text: string;
  status: StepStatus;
  thought: boolean;
}

const WORK_TYPES = new Set([
  'reasoning',
  'commandExecution',
  'fileChange',
  'mcpToolCall',
  'webSearch',
  'collabAgentToolCall',
  'subAgentActivity',
  '_note',
  '_review',
]);

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

export function isWorkItem(item: ViewItem): boolean {
  if (WORK_TYPES.has(item.type)) return true;
  return item.type === 'dynamicToolCall' && item.tool === 'web_data';
}

/** Whether an item that is not work shows at all in the normal transcript. */
export function isShown(item: ViewItem): boolean {
  switch (item.type) {
    case 'userMessage':
    case 'agentMessage':
    case '_usage':
    case '_error':
    case '_info':
      return true;
    case 'dynamicToolCall': {
      const tool = str(item.tool);
      if (tool === 'ask_user') return true;
      if (tool === 'publish_web') return item.success !== false || toolCallText(item).startsWith('没发布成：');
      if (tool === 'schedule_task' || tool === 'save_expert') {
        return item.success !== false && obj(item.arguments).action !== 'list';
      }
      return false;
    }
    default:
      return false;
  }
}

/** The first text answer of a front-end tool call. */
export function toolCallText(item: ViewItem): string {
  const list = Array.isArray(item.contentItems) ? item.contentItems : [];
  for (const c of list) {
    const text = obj(c).text;
    if (typeof text === 'string') return text;
  }
  return '';
}

/** The render list of a conversation. */
export function groupItems(items: readonly ViewItem[], debug: boolean): Entry[] {
  if (debug) return items.map((item) => ({ kind: 'item', item }));
  const out: Entry[] = [];
  for (const item of items) {
    if (isWorkItem(item)) {
      const last = out[out.length - 1];
      if (last && last.kind === 'steps') last.items.push(item);
      else out.push({ kind: 'steps', key: `steps-${item.id}`, items: [item] });
    } else if (isShown(item)) {
      out.push({ kind: 'item', item });
    }
  }
  return out;
}

/** A command's status, as the step mark and the debug badge read it. */
export function commandStatus(item: ViewItem): StepStatus {
  switch (item.status) {
    case 'inProgress':
      return 'running';
    case 'completed':
      return typeof item.exitCode === 'number' && item.exitCode !== 0 ? 'failed' : 'done';
    case 'declined':
      return 'declined';
    default:
      return 'failed';
  }
}

function fileNames(item: ViewItem): string[] {
  const changes = Array.isArray(item.changes) ? item.changes : [];
  return changes.map((c) => str(obj(c).path).split(/[/\\]/).pop() ?? '').filter(Boolean);
}

const DETAIL_ARGS = ['url', 'prompt', 'text', 'query', 'app', 'bundle_id', 'name', 'path', 'output_path', 'filename', 'element'];

/** Verb and detail of an MCP tool call. */
export function toolStep(server: string, tool: string, args: Record<string, unknown>): Description {
  if (ASK_TOOLS.has(tool)) {
    const detail = str(args.message) || str(args.title);
    return { verb: toolLabel(tool), detail: detail || null };
  }
  let detail: string | null = null;
  for (const key of DETAIL_ARGS) {
    const v = args[key];
    if (typeof v === 'string' && v.trim()) {
      detail = cut(v, 48);
      break;
    }
  }
  const label = toolLabel(tool);
  const verb =
    server === 'playwright'
      ? `用浏览器${label}`
      : server === 'computer'
        ? `在桌面上${label}`
        : server === 'imagegen'
          ? '生成图片'
          : `${serverLabel(server)} · ${label}`;
  return { verb, detail };
}

function make(d: Description, status: StepStatus, thought = false): Step {
  const detail = d.detail ?? '';
  return { verb: d.verb, detail, text: d.verb && detail ? `${d.verb} ${detail}` : d.verb || detail, status, thought };
}

function simpleStatus(item: ViewItem): StepStatus {
  return item.status === 'inProgress' ? 'running' : item.status === 'completed' ? 'done' : 'failed';
}

/** The step an item shows as, or null for one that shows none. */
export function stepOf(item: ViewItem): Step | null {
  switch (item.type) {
    case 'commandExecution':
      return make(describeCommand(str(item.command)), commandStatus(item));
    case 'fileChange': {
      const names = fileNames(item);
      let detail = names.slice(0, 3).join('、');
      if (names.length > 3) detail += ` 等 ${names.length} 个文件`;
      const s = item.status;
      const status: StepStatus = s === 'inProgress' ? 'running' : s === 'failed' ? 'failed' : s === 'declined' ? 'declined' : 'done';
      return make({ verb: '修改文件', detail: detail || null }, status);
    }
    case 'mcpToolCall':
      return make(toolStep(str(item.server), str(item.tool), obj(item.arguments)), simpleStatus(item));
    case 'webSearch':
      return make({ verb: '搜索网页', detail: str(item.query) || null }, 'done');
    case 'collabAgentToolCall':
      return make(
        { verb: COLLAB_LABELS[str(item.tool)] ?? '和子助手协作', detail: cut(str(item.prompt), 48) || null },
        simpleStatus(item),
      );
    case 'subAgentActivity':
      return make({ verb: ACTIVITY_LABELS[str(item.kind)] ?? '和子助手协作', detail: null }, 'done');
    case 'reasoning': {
      const text = reasoningText(item);
      return text ? make({ verb: '', detail: text }, 'done', true) : null;
    }
    case '_review':
    case '_note':
      return make({ verb: str(item.message), detail: null }, 'done');
    case 'dynamicToolCall':
      if (item.tool !== 'web_data') return null;
      return make(
        { verb: '读网站收到的数据', detail: str(obj(item.arguments).collection) || null },
        item.status === 'inProgress' ? 'running' : item.success === false ? 'failed' : 'done',
      );
    default:
      return null;
  }
}

export function reasoningText(item: ViewItem): string {
  const parts = Array.isArray(item.summary) ? item.summary : [];
  return parts
    .map((p) => (typeof p === 'string' ? p : str(obj(p).text)))
    .filter((p) => p.trim())
    .join(' ')
    .trim();
}

export interface BlockState {
  live: boolean;
  asksWaiting: boolean;
}

/** The title of a steps block. */
export function stepsTitle(steps: readonly Step[], { live, asksWaiting }: BlockState): string {
  const counted = steps.filter((s) => !s.thought);
  if (live) {
    if (asksWaiting) return '等待你的确认…';
    const running = [...steps].reverse().find((s) => s.status === 'running');
    if (running) return `${running.text.startsWith('在') ? '正' : '正在'}${running.text}…`;
    return '正在思考…';
  }
  if (counted.length === 0) return '思考了一下';
  const failed = counted.filter((s) => s.status === 'failed' || s.status === 'declined').length;
  return failed ? `完成了 ${counted.length} 个步骤，${failed} 个没成功` : `完成了 ${counted.length} 个步骤`;
}
