import { MARKS, markLevel } from '../../lib/blocks.tsx';

export interface DiagItem {
  group: string;
  level: string;
  label: string;
  detail: string;
  hint?: string | null;
}

export interface DiagRoute {
  host: string;
  ok: boolean;
  actual: string;
  expect: string;
  rule: string;
}

export interface DiagNode {
  name: string;
  delay: number | null;
}

/** The reply of `run_diagnostics`. */
export interface HealthReport {
  overall: string;
  summary: string;
  duration_ms: number;
  items: DiagItem[];
  routes?: DiagRoute[];
  nodes?: DiagNode[];
}

export const FULL_NAME = '维洛通Virelo';

export const seconds = (ms: number) => (ms / 1000).toFixed(1);

export function countLine(r: HealthReport): string {
  return `${r.items.length} 项检查 · 用时 ${seconds(r.duration_ms)} 秒`;
}

/** The items gathered by group, groups in the order they first occur. */
export function groupItems(items: DiagItem[]): { group: string; items: DiagItem[] }[] {
  const groups = new Map<string, DiagItem[]>();
  for (const item of items) {
    const list = groups.get(item.group);
    if (list) list.push(item);
    else groups.set(item.group, [item]);
  }
  return [...groups].map(([group, list]) => ({ group, items: list }));
}

/**
 * The report as text for pasting into a chat with support. Items keep their order, so a group
 * heading comes again wherever the group changes.
 */
export function reportText(r: HealthReport): string {
  const lines = [`【${FULL_NAME} 网络体检】${r.summary}`, countLine(r), ''];
  let previous: string | null = null;
  for (const item of r.items) {
    if (item.group !== previous) lines.push(`— ${item.group} —`);
    previous = item.group;
    let line = `${MARKS[markLevel(item.level)]} ${item.label}：${item.detail}`;
    if (item.hint) line += `（${item.hint}）`;
    lines.push(line);
  }
  const routes = r.routes ?? [];
  if (routes.length > 0) {
    lines.push('', '— 分流抽样 —');
    for (const route of routes) {
      let line = `${route.ok ? '✓' : '!'} ${route.host} → ${route.actual}`;
      if (!route.ok) line += `（预期${route.expect}）`;
      lines.push(`${line} [${route.rule}]`);
    }
  }
  const nodes = r.nodes ?? [];
  if (nodes.length > 0) {
    lines.push('', '— 线路延迟 —');
    for (const node of nodes) lines.push(`${node.name}：${node.delay === null ? '超时' : `${node.delay} ms`}`);
  }
  return lines.join('\n');
}
