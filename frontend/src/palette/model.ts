// What the command palette lists for a query and a category. Pure: the palette component feeds
// it the sources and the content-search state and renders the sections.
import type { IconName } from '../lib/icons.tsx';
import type { ContentSearchHit } from '../assistant/api.ts';

export type Category = 'all' | 'chats' | 'content' | 'experts' | 'spaces' | 'tasks' | 'actions';

export const CATEGORIES: readonly { id: Category; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'chats', label: '聊天' },
  { id: 'content', label: '内容' },
  { id: 'experts', label: '专家' },
  { id: 'spaces', label: '工作区' },
  { id: 'tasks', label: '定时任务' },
  { id: 'actions', label: '操作' },
];

/** The category after (dir 1) or before (dir -1) this one, wrapping around. */
export function stepCategory(current: Category, dir: 1 | -1): Category {
  const i = CATEGORIES.findIndex((c) => c.id === current);
  const n = CATEGORIES.length;
  return CATEGORIES[(i + dir + n) % n]!.id;
}

export interface PaletteAction {
  key: string;
  icon: IconName;
  label: string;
  words: string;
  aside?: string;
  run: () => void;
}

export interface PaletteChat {
  id: string;
  title: string;
  preview: string;
  /** Display name of the conversation's folder. */
  folder: string;
  /** Last activity, in milliseconds. */
  updatedAt: number;
}

export interface PaletteExpert {
  slug: string;
  displayName: string;
  title: string;
  name: string;
  summary: string;
  triggers: string[];
}

export interface PaletteSpace {
  path: string;
  name: string;
  count: number;
}

export interface PaletteTask {
  id: string;
  name: string;
  prompt: string;
  /** The schedule in words. */
  schedule: string;
}

/** One hit of the search in the conversations' text, as the assistant answers it. */
export type ContentHit = ContentSearchHit;

export interface PaletteSources {
  actions: PaletteAction[];
  chats: PaletteChat[];
  experts: PaletteExpert[];
  spaces: PaletteSpace[];
  tasks: PaletteTask[];
  openChat: (id: string) => void;
  startWithExpert: (slug: string) => void;
  startInSpace: (path: string) => void;
  openTask: (id: string) => void;
  /** Search in the conversations' text; absent while there is nothing to search. */
  searchContent?: (query: string) => Promise<ContentHit[]>;
}

/** Marked ranges of a text, as [start, end) in UTF-16 units. */
export type Marks = [number, number][];

export interface Row {
  key: string;
  icon: IconName;
  title: string;
  marks: Marks;
  sub?: string;
  subMarks?: Marks;
  aside?: string;
  run: () => void;
}

export interface Section {
  title: string;
  rows: Row[];
  note?: string;
}

export interface ContentState {
  hits: ContentHit[];
  searching: boolean;
}

export const QUICK_ACTIONS = ['new', 'space', 'import', 'task', 'remote'];
const RECENT_CHATS = 6;
const ALL_LIMITS = { actions: 4, chats: 5, experts: 4, spaces: 4, tasks: 4, content: 8 };
const CATEGORY_LIMIT = 50;

/** Whether the conversations' text is searched for this query. */
export function contentSearchable(q: string): boolean {
  return [...q].length >= 2 || /[\u3400-\u9fff]/.test(q);
}

const has = (text: string, q: string) => text.toLowerCase().includes(q);

/** Every occurrence of q in text, case-insensitive. */
export function marksOf(text: string, q: string): Marks {
  if (!q) return [];
  const hay = text.toLowerCase();
  const needle = q.toLowerCase();
  const marks: Marks = [];
  for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) {
    marks.push([at, at + needle.length]);
  }
  return marks;
}

/** The display name of a folder: 默认工作区 for the default one, else its last component. */
export function folderName(path: string, defaultFolder: string | null): string {
  if (defaultFolder !== null && path === defaultFolder) return '默认工作区';
  const trimmed = path.replace(/[/\\]+$/, '');
  const parts = trimmed.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

/**
 * The workspaces the palette offers: the default folder, the project folders and the folder of
 * every conversation, once each, with its number of conversations. Paths that did not decode
 * (they hold U+FFFD) are left out.
 */
export function collectSpaces(defaultFolder: string | null, projects: string[], chatFolders: string[]): PaletteSpace[] {
  const counts = new Map<string, number>();
  const add = (path: string, n: number) => {
    if (!path || path.includes('\uFFFD')) return;
    counts.set(path, (counts.get(path) ?? 0) + n);
  };
  if (defaultFolder) add(defaultFolder, 0);
  for (const p of projects) add(p, 0);
  for (const p of chatFolders) add(p, 1);
  return [...counts].map(([path, count]) => ({ path, name: folderName(path, defaultFolder), count }));
}

/** "刚刚", "{m} 分钟前", "{h} 小时前", "{d} 天前" within a week, else "{M}月{D}日". */
export function chatTime(ms: number, now: number): string {
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)} 天前`;
  const d = new Date(ms);
  return `${d.getMonth() + 1}月${d.getDate()}日`;
}

function actionRow(a: PaletteAction, q: string): Row {
  const row: Row = { key: `action:${a.key}`, icon: a.icon, title: a.label, marks: marksOf(a.label, q), run: a.run };
  if (a.aside !== undefined) row.aside = a.aside;
  return row;
}

function chatRow(c: PaletteChat, q: string, src: PaletteSources, now: number): Row {
  return {
    key: `chat:${c.id}`,
    icon: 'chat',
    title: c.title,
    marks: marksOf(c.title, q),
    aside: `${c.folder} · ${chatTime(c.updatedAt, now)}`,
    run: () => src.openChat(c.id),
  };
}

/** The [start, end) of a hit given in characters (code points), in UTF-16 units. */
function hitMarks(snippet: string, start: number, len: number): Marks {
  const chars = [...snippet];
  const from = chars.slice(0, start).join('').length;
  const to = from + chars.slice(start, start + len).join('').length;
  return to > from ? [[from, to]] : [];
}

export function buildSections(
  query: string,
  category: Category,
  src: PaletteSources,
  content: ContentState,
  now: number = Date.now(),
): Section[] {
  const q = query.trim().toLowerCase();
  const raw = query.trim();

  if (!q && category === 'all') {
    const quick = QUICK_ACTIONS.map((k) => src.actions.find((a) => a.key === k)).filter((a): a is PaletteAction => !!a);
    return [
      { title: '快捷操作', rows: quick.map((a) => actionRow(a, '')) },
      { title: '最近聊天', rows: src.chats.slice(0, RECENT_CHATS).map((c) => chatRow(c, '', src, now)) },
    ].filter((s) => s.rows.length > 0);
  }
  if (!q && category === 'content') {
    return [{ title: '内容', rows: [], note: '输入要找的字，在所有聊天记录里找（只找你说的和助手回的）' }];
  }

  const admits = (c: Exclude<Category, 'all'>) => category === 'all' || category === c;
  const limit = (c: keyof typeof ALL_LIMITS) => (category === 'all' ? ALL_LIMITS[c] : CATEGORY_LIMIT);
  const sections: Section[] = [];

  if (admits('actions')) {
    const rows = src.actions.filter((a) => has(a.label, q) || has(a.words, q)).map((a) => actionRow(a, raw));
    sections.push({ title: '操作', rows: rows.slice(0, limit('actions')) });
  }
  if (admits('chats')) {
    let chats = src.chats.filter((c) => has(c.title, q) || has(c.preview, q));
    if (q) {
      chats = [...chats].sort((a, b) => {
        const ta = has(a.title, q) ? 0 : 1;
        const tb = has(b.title, q) ? 0 : 1;
        return ta - tb || b.updatedAt - a.updatedAt;
      });
    }
    sections.push({ title: '聊天', rows: chats.slice(0, limit('chats')).map((c) => chatRow(c, raw, src, now)) });
  }
  if (admits('experts')) {
    const rows = src.experts
      .filter((e) => [e.displayName, e.title, e.name, e.summary, e.triggers.join(' ')].some((t) => has(t, q)))
      .slice(0, limit('experts'))
      .map<Row>((e) => ({
        key: `expert:${e.slug}`,
        icon: 'sparkle',
        title: e.displayName,
        marks: marksOf(e.displayName, raw),
        aside: '用这位专家开新聊天',
        run: () => src.startWithExpert(e.slug),
      }));
    sections.push({ title: '专家', rows });
  }
  if (admits('spaces')) {
    const rows = src.spaces
      .filter((s) => !s.path.includes('\uFFFD') && (has(s.name, q) || has(s.path, q)))
      .slice(0, limit('spaces'))
      .map<Row>((s) => {
        const title = s.count ? `${s.name} · ${s.count} 个聊天` : s.name;
        return {
          key: `space:${s.path}`,
          icon: 'folder',
          title,
          marks: marksOf(s.name, raw),
          aside: '在这里新建聊天',
          run: () => src.startInSpace(s.path),
        };
      });
    sections.push({ title: '工作区', rows });
  }
  if (admits('tasks')) {
    const rows = src.tasks
      .filter((t) => has(t.name, q) || has(t.prompt, q))
      .slice(0, limit('tasks'))
      .map<Row>((t) => ({
        key: `task:${t.id}`,
        icon: 'clock',
        title: t.name,
        marks: marksOf(t.name, raw),
        aside: t.schedule,
        run: () => src.openTask(t.id),
      }));
    sections.push({ title: '定时任务', rows });
  }
  if (admits('content') && contentSearchable(raw)) {
    const chats = new Map(src.chats.map((c) => [c.id, c]));
    const rows = content.hits
      .filter((h) => chats.has(h.thread_id))
      .slice(0, limit('content'))
      .map<Row>((h) => {
        const chat = chats.get(h.thread_id)!;
        const role = h.role === 'user' ? '你说的' : '助手回的';
        return {
          key: `content:${h.thread_id}`,
          icon: 'search',
          title: chat.title,
          marks: [],
          sub: h.snippet,
          subMarks: hitMarks(h.snippet, h.start, h.len),
          aside: h.hits > 1 ? `${role} · ${h.hits} 条` : role,
          run: () => src.openChat(h.thread_id),
        };
      });
    const section: Section = { title: '聊天内容', rows };
    if (rows.length === 0 && content.searching) section.note = '正在聊天记录里找…';
    sections.push(section);
  }

  return sections.filter((s) => s.rows.length > 0 || s.note !== undefined);
}

/** The text shown when no section has anything. */
export function emptyText(query: string): { title: string; hint?: string } {
  const q = query.trim();
  if (!q) return { title: '这里还没有东西' };
  const title = `没有找到「${q}」`;
  return contentSearchable(q) ? { title } : { title, hint: '再多打一个字，聊天内容里也会找' };
}
