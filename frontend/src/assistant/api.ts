// The assistant's commands: thin wrappers over the bridge's `invoke`, each returning the
// command's promise unchanged (it resolves with the JSON result and rejects with the error
// text), beside the shapes of their replies.
import { invoke, listen, type EventHandler, type Unlisten } from '../lib/bridge.ts';
import { errorText } from '../lib/errors.ts';
import type { ShowToast } from '../lib/toast.tsx';
import type { EngineProgress, EngineStatus } from './engine/gate.ts';

export type { Unlisten };

export interface ComputerApp {
  id: string;
  name: string;
}

/** The desktop-control settings, as settings.json keeps them. */
export interface ComputerConfig {
  enabled: boolean;
  full_tools: boolean;
  pointer: boolean;
  real_browser: boolean;
  allowed_apps: ComputerApp[];
  blocked_apps: ComputerApp[];
  confirm_destructive: boolean;
}

/** The reply of `assistant_status` and `assistant_set_computer`. The key itself never comes. */
export interface AssistantStatus {
  running: boolean;
  binary_version: string | null;
  binary_error: string | null;
  node_path: string | null;
  mcp_playwright: boolean;
  mcp_computer_use: boolean;
  mcp_imagegen: boolean;
  computer: ComputerConfig;
  instructions: string;
  codex_home: string;
  default_cwd: string;
  base_url: string;
  model: string;
  cwd: string;
  has_key: boolean;
  managed: boolean;
  managed_available: boolean;
  projects: string[];
}

/** What `assistant_set_config` stores; an empty api_key keeps the stored key. */
export interface AssistantConfigInput {
  base_url: string;
  api_key: string;
  model: string;
  cwd: string;
  projects: string[];
}

export type PathKind = 'missing' | 'denied' | 'folder' | 'image' | 'file';

export interface PathKindEntry {
  path: string;
  kind: PathKind;
  size?: number;
  /** The original path when `path` is a converted copy (a HEIC image). */
  from?: string;
}

export interface Price {
  input: number;
  cached_input: number;
  output: number;
}

/** Credits per 1000 tokens, times `markup`. */
export interface PriceTable {
  markup: number;
  models: Record<string, Price>;
  default_price?: Price;
}

export const assistantStart = () => invoke<null>('assistant_start');
export const assistantSend = (line: string) => invoke<null>('assistant_send', { line });
export const assistantStop = () => invoke<null>('assistant_stop');
export const assistantStatus = () => invoke<AssistantStatus>('assistant_status');
export const assistantSetConfig = (config: AssistantConfigInput) => invoke<boolean>('assistant_set_config', { config });
export const assistantSetComputer = (config: ComputerConfig) =>
  invoke<AssistantStatus>('assistant_set_computer', { config });
export const assistantListModels = () => invoke<string[]>('assistant_list_models');
export const assistantPricing = () => invoke<PriceTable>('assistant_pricing');
export const assistantTitle = (text: string) => invoke<string>('assistant_title', { text });
export const assistantPickFolder = (start: string) => invoke<string | null>('assistant_pick_folder', { start });
export const assistantPickImages = (start: string) => invoke<string[]>('assistant_pick_images', { start });
export const assistantSaveImage = (data: string, ext: string) => invoke<string>('assistant_save_image', { data, ext });
export const assistantSaveFile = (data: string, name: string) => invoke<string>('assistant_save_file', { data, name });
export const assistantPathKinds = (paths: string[]) => invoke<PathKindEntry[]>('assistant_path_kinds', { paths });

/** The browser and desktop tools' frames, as the shell sends them (checked by live/frames.ts). */
export const onAssistantLiveFrame = (handler: EventHandler): Promise<Unlisten> => listen('assistant-live-frame', handler);

// ---- The views' own calls

export const assistantOpenPath = (path: string, reveal: boolean) => invoke('assistant_open_path', { path, reveal });
/** Opens a path (or shows it in its folder); a failure says so in the one toast. */
export const openPath = (path: string, reveal: boolean, showToast: ShowToast) =>
  assistantOpenPath(path, reveal).catch((e: unknown) => showToast(`打不开：${errorText(e)}`));
/** Copies a picture to the downloads folder; resolves with the copy's path. */
/** A local picture as a data URL. */
export const assistantReadImage = (path: string) => invoke<string>('assistant_read_image', { path });
export const assistantExportImage = (path: string) => invoke<string>('assistant_export_image', { path });

// ---- Workspace content: file information, thumbnails, PDF pages and the content search

export type FileKind = 'missing' | 'denied' | 'folder' | 'image' | 'pdf' | 'file';

/** One entry of `assistant_file_info`, checked member by member. */
export interface FileInfo {
  path: string;
  name: string;
  kind: FileKind;
  /** Bytes, when known. */
  size?: number;
  /** Milliseconds, when known. */
  mtime?: number;
  /** Folders: the entries counted (up to 2000), whether counting stopped early, up to four pictures. */
  items?: number;
  more?: boolean;
  images?: string[];
}

const FILE_KINDS: readonly string[] = ['missing', 'denied', 'folder', 'image', 'pdf', 'file'];

function finite(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : undefined;
}

/** A file information entry as the views may use it, or null when the answer is not one. */
export function checkFileInfo(raw: unknown): FileInfo | null {
  if (!raw || typeof raw !== 'object') return null;
  const v = raw as Record<string, unknown>;
  if (typeof v.path !== 'string' || typeof v.kind !== 'string' || !FILE_KINDS.includes(v.kind)) return null;
  const info: FileInfo = {
    path: v.path,
    name: typeof v.name === 'string' ? v.name : v.path.split(/[/\\]/).pop() || v.path,
    kind: v.kind as FileKind,
  };
  const size = finite(v.size);
  const mtime = finite(v.mtime);
  const items = finite(v.items);
  if (size !== undefined) info.size = size;
  if (mtime !== undefined) info.mtime = mtime;
  if (items !== undefined) info.items = items;
  if (typeof v.more === 'boolean') info.more = v.more;
  if (Array.isArray(v.images)) info.images = v.images.filter((p): p is string => typeof p === 'string').slice(0, 4);
  return info;
}

/** File information per path, in order; entries that are not well-formed are left out. */
export const assistantFileInfo = async (paths: string[]): Promise<FileInfo[]> => {
  const raw = await invoke<unknown>('assistant_file_info', { paths });
  if (!Array.isArray(raw)) throw new Error('文件信息的格式不对');
  return raw.map(checkFileInfo).filter((i): i is FileInfo => i !== null);
};
/** The path of a Quick Look thumbnail (a PNG of at most 640 pixels). */
export const assistantThumbnail = (path: string) => invoke<string>('assistant_thumbnail', { path });
/** A PDF file as base64 text. */
export const assistantReadPdf = (path: string) => invoke<string>('assistant_read_pdf', { path });

/** One hit of the content search. */
export interface ContentSearchHit {
  thread_id: string;
  role: 'user' | 'assistant';
  snippet: string;
  start: number;
  len: number;
  hits: number;
}

function checkHit(raw: unknown): ContentSearchHit | null {
  if (!raw || typeof raw !== 'object') return null;
  const v = raw as Record<string, unknown>;
  if (typeof v.thread_id !== 'string' || typeof v.snippet !== 'string') return null;
  if (v.role !== 'user' && v.role !== 'assistant') return null;
  const start = finite(v.start);
  const len = finite(v.len);
  const hits = finite(v.hits);
  if (start === undefined || len === undefined) return null;
  return { thread_id: v.thread_id, role: v.role, snippet: v.snippet, start, len, hits: hits ?? 1 };
}

/** Searches the conversations' logs; hits that are not well-formed are left out. */
export const assistantSearchContent = async (query: string, limit: number): Promise<ContentSearchHit[]> => {
  const raw = await invoke<unknown>('assistant_search_content', { query, limit });
  return Array.isArray(raw) ? raw.map(checkHit).filter((h): h is ContentSearchHit => h !== null) : [];
};

/** Opens one privacy pane of the system settings; there is nothing to say when it cannot. */
export const openPrivacyPane = (pane: string) => void invoke('assistant_open_privacy', { pane }).catch(() => {});
export const assistantRestart = () => invoke('assistant_restart');
// The page's script engine collects only as the page allocates: one that lets a long
// conversation go and then sits idle would keep it all. Thorough, for a page that shows next
// to nothing now: the web process also drops its compiled code and caches (a pause of a frame
// or more, and the next open runs slower). Nothing depends on the answer.
export const collectPageGarbage = (thorough = false) =>
  void invoke('collect_page_garbage', thorough ? { thorough } : undefined).catch(() => {});
export const assistantEngineStatus = () => invoke<EngineStatus>('assistant_engine_status');
export const assistantEngineInstall = () => invoke('assistant_engine_install');
export const onEngineProgress = (handler: EventHandler<EngineProgress>) => listen<EngineProgress>('assistant://engine-progress', handler);
export const assistantUseManaged = () => invoke('assistant_use_managed');
export const assistantListApps = () => invoke<ComputerApp[]>('assistant_list_apps');
export const assistantCheckComputerUse = () => invoke('assistant_check_computer_use');
/** Files dropped onto the window. */
export const onDragDrop = (handler: EventHandler<{ paths?: string[] }>) => listen<{ paths?: string[] }>('drag://drop', handler);
/** The assistant's settings changed on the native side: the agent restarts with them. */
export const onAssistantConfig = (handler: EventHandler) => listen('assistant://config', handler);
/** The agent's output, one JSON line an event, and its exit (the exit code, when there is one). */
export const onAssistantMessage = (handler: EventHandler) => listen('assistant://message', handler);
export const onAssistantExit = (handler: EventHandler) => listen('assistant://exit', handler);
