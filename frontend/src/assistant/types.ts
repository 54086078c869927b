// The shapes of the assistant store: its snapshot, the per-conversation state, the items of a
// transcript, the ask records and the store's public operations. Views read these and call the
// operations; only the store changes the state.
import type { ShowToast } from '../lib/toast.tsx';
import type { AssistantConfigInput, AssistantStatus, ComputerConfig, ContentSearchHit, PriceTable } from './api.ts';
import type { Artifact } from './artifacts/model.ts';
import type { PersonalSkill } from './experts/api.ts';

export type { AssistantStatus, ComputerConfig, PriceTable, Price } from './api.ts';

export type Phase = 'loading' | 'setup' | 'starting' | 'ready' | 'stopped';

/** Approval mode: 先问我, 帮我批准, 完全访问. */
export type ApprovalMode = 'ask' | 'auto' | 'full';

/** A JSON-RPC id as the agent sends it: anything but null. */
export type RequestId = number | string | boolean | object;

// ---- Items -------------------------------------------------------------------------------------

export type UserContent =
  | { type: 'text'; text: string; text_elements?: unknown[] }
  | { type: 'localImage'; path: string }
  | { type: 'mention'; path: string; name?: string }
  | { type: 'skill'; name: string; path: string };

export interface UserMessageItem {
  type: 'userMessage';
  id: string;
  content: UserContent[];
}

export interface AgentMessageItem {
  type: 'agentMessage';
  id: string;
  text: string;
}

export interface ReasoningItem {
  type: 'reasoning';
  id: string;
  summary: string[];
  content: unknown[];
}

export interface CommandExecutionItem {
  type: 'commandExecution';
  id: string;
  command: string;
  cwd?: string;
  /** "inProgress", "completed", "declined"; anything else counts as failed. */
  status: string;
  exitCode?: number | null;
  aggregatedOutput?: string | null;
}

export interface FileChange {
  path: string;
  kind: string | { type: string; move_path?: string | null };
  diff?: string;
}

export interface FileChangeItem {
  type: 'fileChange';
  id: string;
  status: string;
  changes: FileChange[];
}

export interface McpContent {
  type: string;
  text?: string;
  [key: string]: unknown;
}

export interface McpToolCallItem {
  type: 'mcpToolCall';
  id: string;
  server: string;
  tool: string;
  arguments?: unknown;
  /** "inProgress", "completed", "failed". */
  status: string;
  result?: { content?: McpContent[]; structuredContent?: unknown; isError?: boolean } | null;
  error?: { message?: string } | null;
  /** The latest progress message ("item/mcpToolCall/progress"), set by the store. */
  progress?: string;
  /** The latest live frame of this call. */
  frame?: LiveFrame;
}

export interface WebSearchItem {
  type: 'webSearch';
  id: string;
  query: string;
}

export interface CollabAgentToolCallItem {
  type: 'collabAgentToolCall';
  id: string;
  tool: string;
  prompt?: string | null;
  status: string;
}

export interface SubAgentActivityItem {
  type: 'subAgentActivity';
  id: string;
  kind: string;
}

export interface DynamicToolCallItem {
  type: 'dynamicToolCall';
  id: string;
  tool: string;
  arguments?: unknown;
  status: string;
  success?: boolean | null;
  contentItems?: { type: string; text?: string }[] | null;
}

/** The usage of one finished turn; its id is "usage-" + the turn id. */
export interface UsageItem {
  type: '_usage';
  id: string;
  milli: number;
  model: string;
  durationMs: number;
  requests: number;
  tokens: number;
  at: number;
}

/** Local lines: error bubble, notice bubble, quiet line, automatic-review line. */
export interface NoteItem {
  type: '_error' | '_info' | '_note' | '_review';
  id: string;
  message: string;
}

/**
 * One entry of a transcript. The agent may send item types not listed here; the store keeps
 * them as they come (views show them raw), so a `default` branch is always needed.
 */
export type Item =
  | UserMessageItem
  | AgentMessageItem
  | ReasoningItem
  | CommandExecutionItem
  | FileChangeItem
  | McpToolCallItem
  | WebSearchItem
  | CollabAgentToolCallItem
  | SubAgentActivityItem
  | DynamicToolCallItem
  | UsageItem
  | NoteItem;

export type ItemType = Item['type'];

// ---- Conversations ---------------------------------------------------------------------------

export interface ThreadSummary {
  id: string;
  name: string | null;
  preview: string;
  cwd: string;
  /** Unix seconds. */
  updatedAt: number;
}

/** The running turn's usage; `startedAt` in milliseconds. */
export interface TurnUsage {
  milli: number;
  requests: number;
  tokens: number;
  model: string;
  startedAt: number;
}

/** A usage record as stored per turn ("virelo.assistant.usage"). */
export interface UsageRecord {
  milli: number;
  model: string;
  durationMs: number;
  requests: number;
  tokens: number;
  at: number;
}

/** A live frame of a browser or desktop tool (filled in by the live frames view). */
export interface LiveFrame {
  type: string;
  thread?: string;
  item?: string;
  kind?: 'browser' | 'desktop' | string;
  path?: string;
  url?: string;
  title?: string;
  closed?: boolean;
  ask?: string;
  message?: string;
  /** Local arrival time in milliseconds (a kept frame). */
  at?: number;
  /** The tool-call item the frame belongs to, when it names one. */
  itemId?: string;
}

export interface QrEntry {
  path: string;
  message?: string;
  url?: string;
  title?: string;
}

export interface ThreadState {
  items: Item[];
  asks: AskRecord[];
  busy: boolean;
  turnId: string | null;
  loaded: boolean;
  /** Unix seconds of the first turn. */
  startedAt: number | null;
  /** Command approvals answered in this conversation. */
  approvals: number;
  turnUsage: TurnUsage | null;
  unread: boolean;
  frames: LiveFrame[];
  /** Latest QR code per ask id. */
  qr: Record<string, QrEntry>;
  desktopStopped: boolean;
}

// ---- Asks ------------------------------------------------------------------------------------

/** A server request that waits for the user, in its conversation's `asks`. */
export interface AskRecord {
  key: number;
  threadId: string;
  method: string;
  params: Record<string, unknown>;
  resolve: (result: unknown) => void;
  reject: (error: Error) => void;
  requestId: RequestId;
}

export type ElicitationKind = 'qr' | 'form' | 'act';

/** The readable part of an elicitation's `_meta`, present only when kind and ask id are valid. */
export interface ElicitationMeta {
  kind: ElicitationKind;
  ask: string;
  qr: string | null;
  secret: string[];
  submit: string | null;
  url: string | null;
  /** Host of an http(s) `url`, else null. */
  host: string | null;
  title: string | null;
  app: string | null;
  key: string | null;
}

export type FormFieldType = 'enum' | 'boolean' | 'number' | 'integer' | 'string';

export interface FormField {
  key: string;
  label: string;
  hint: string | null;
  type: FormFieldType;
  options: { value: string; label: string }[];
  required: boolean;
  secret: boolean;
}

/** One "ask_user" question after the argument rules. */
export interface ChoiceQuestion {
  question: string;
  header: string | null;
  multiple: boolean;
  options: { label: string; description: string | null }[];
}

/** What the user gave for one question of a choice card. */
export interface ChoicePick {
  /** Indexes of the picked options (0-based). */
  picks: number[];
  /** The 其他 text; counts when not blank. */
  other: string;
}

// ---- Attachments -----------------------------------------------------------------------------

export interface Attachment {
  path: string;
  kind: 'folder' | 'image' | 'file';
  /** Bytes; absent for folders. */
  size?: number;
}

/** A skill chosen for a message (its slug and folder). */
export interface SkillRef {
  slug: string;
  path: string;
}

// ---- Snapshot --------------------------------------------------------------------------------

export interface AssistantSnapshot {
  phase: Phase;
  error: string | null;
  status: AssistantStatus | null;
  threads: ThreadSummary[];
  projects: string[];
  activeId: string | null;
  draftCwd: string;
  threadStates: Record<string, ThreadState>;
  model: string;
  effort: string;
  mode: ApprovalMode;
  models: string[];
  featuredModels: number;
  effortOptions: Record<string, string[]>;
  mcp: Record<string, string>;
  attachments: Attachment[];
  draft: string;
  debug: boolean;
  pricing: PriceTable | null;
  fromPhone: Record<string, true>;

  // Skills and experts (they join with the skills feature).
  skills?: PersonalSkill[];
  skillHint?: { skill: SkillRef; decision: 'use' | null } | null;
  distilling?: string | null;
  distillChars?: number;
  distillError?: { threadId: string; message: string } | null;
  skillUse?: Record<string, string[]>;
  expertFilter?: string | null;
  shareFor?: string | null;
  importOpen?: boolean;
  expertCards?: Record<string, unknown>;
  // Produced files (artifacts).
  artifactMarks?: Record<string, Record<string, ArtifactMark>>;
  artifactsOpen?: boolean;
  // The command palette of the main window.
  paletteOpen?: boolean;
  // Scheduled tasks.
  tasks?: unknown[];
  tasksReady?: boolean;
  tasksOn?: boolean;
  tasksWake?: unknown;
  wake?: unknown;
  taskEditor?: unknown;
  taskDetail?: unknown;
  taskCards?: unknown[];
}

/** A message for `sendTo`: a composer send, a scheduled run or a phone. */
export interface OutgoingMessage {
  threadId: string | null;
  text: string;
  attachments: Attachment[];
  skill: SkillRef | null;
  cwd: string;
  model: string;
  effort: string;
  mode: ApprovalMode;
  origin?: 'phone' | 'window';
  onThread?: (id: string) => void;
  onSent?: (id: string) => void;
}

export interface ClassifiedPaths {
  attachments: Attachment[];
  missing: string[];
  denied: string[];
}

export type Listener = () => void;

// ---- The store's operations ------------------------------------------------------------------

export interface AssistantStore {
  // State access
  get(): AssistantSnapshot;
  subscribe(listener: Listener): () => void;
  thread(id: string): ThreadState;
  setToast(toast: ShowToast | null): void;

  // Lifecycle
  init(): Promise<void>;
  connect(): Promise<void>;
  stop(): Promise<void>;
  restartForSettings(): Promise<void>;
  /** A start from the status anew, after any start under way; rejects when the agent did not come up. */
  restart(): Promise<void>;
  /** Reads the status again; the agent goes on as it is. */
  refreshStatus(): Promise<void>;
  engineBusy(): boolean;
  busyOthers(id: string | null): boolean;
  restoreDesktop(): Promise<void>;
  dismissDesktopStop(id: string): void;

  // Settings
  saveConfig(config: AssistantConfigInput): Promise<void>;
  saveComputer(config: ComputerConfig): Promise<void>;
  /** The picked folder, now the draft folder; null when cancelled or a picker is open. */
  addProject(): Promise<string | null>;
  removeProject(path: string): Promise<void>;

  // Conversations
  refreshThreads(): Promise<void>;
  openThread(id: string): Promise<void>;
  loadThread(id: string): Promise<string>;
  ensureLive(id: string): Promise<void>;
  threadCwd(id: string | null): string;
  newChat(cwd?: string): void;
  rename(id: string, name: string): Promise<void>;
  autoTitle(id: string, text: string): Promise<void>;
  archive(id: string): Promise<void>;
  remove(id: string): Promise<void>;
  forget(id: string): void;
  markRead(id: string): void;
  looking(id: string): boolean;

  // Composer
  setMode(mode: ApprovalMode): void;
  setDraftCwd(cwd: string): void;
  setDraft(text: string): void;
  setDebug(on: boolean): void;
  classify(paths: string[]): Promise<ClassifiedPaths>;
  attachmentsFor(paths: string[]): Promise<Attachment[]>;
  addAttachments(paths: string[]): Promise<void>;
  removeAttachment(path: string): void;
  pickImages(): Promise<void>;
  pasteImage(data: string, ext: string): Promise<void>;
  /**
   * `read` gives the file's content as base64; it runs only when the size is accepted. Rejects
   * with the refusal text (which names the file and its size) above 25 MiB.
   */
  pasteFile(name: string, size: number, read: () => Promise<string>): Promise<void>;

  // Turns
  canSend(): boolean;
  send(text: string): Promise<void>;
  sendTo(message: OutgoingMessage): Promise<string>;
  interrupt(): Promise<void>;
  interruptThread(id: string): Promise<void>;

  // Models, effort and usage
  loadModels(): Promise<void>;
  loadPricing(): Promise<void>;
  setModel(model: string): void;
  setEffort(effort: string): void;
  effortsFor(model: string): string[];

  // Asks
  answer(ask: AskRecord, result: unknown): void;
  allowToolForSession(ask: AskRecord): void;
  declinePending(threadId: string): void;

  // Phones
  markFromPhone(itemId: string): void;

  // Scheduled tasks, joined beside the store
  /** Another feature answers calls of its own tool (tasks, experts, sites). */
  registerTool(name: string, handler: (threadId: string, params: Record<string, unknown>) => unknown): void;
  attachTasks(hooks: ScheduledTaskHooks | null): void;
  /** Publishes the scheduled tasks' members of the snapshot. */
  setTaskState(partial: Partial<AssistantSnapshot>): void;
  setUnread(id: string, unread: boolean): void;
  taskToast(text: string): void;

  // Produced files (artifacts), joined beside the store
  attachArtifacts(hooks: ArtifactHooks | null): void;
  /** Publishes the artifacts' members of the snapshot. */
  setArtifactState(partial: Partial<AssistantSnapshot>): void;
  /** The conversation's produced files, latest first; empty without a conversation or items. */
  artifactsOf(threadId: string | null): Artifact[];
  /** How many of them changed since the user last saw them (deleted ones left out). */
  artifactsUnseen(threadId: string | null): number;
  /** The paths worth watching: the files not deleted and every marked path, at most 300. */
  artifactPaths(threadId: string | null): string[];
  /** Updates the marks from fresh file information; answers the paths marked at this refresh. */
  refreshArtifacts(threadId: string, by?: string | null): Promise<string[]>;
  /** Stores a version of each produced file; a failure is only logged. */
  snapshotArtifacts(threadId: string, label: string): Promise<void>;
  markArtifactsSeen(threadId: string): void;
  /** Opens or closes the panel; without a value, the opposite of now. */
  toggleArtifacts(open?: boolean): void;
  /** Searches the text of every conversation. */
  searchContent(query: string): Promise<ContentSearchHit[]>;

  // Skills and experts, joined beside the store
  attachSkills(hooks: SkillHooks | null): void;
  /** Publishes the skills' members of the snapshot. */
  setSkillState(partial: Partial<AssistantSnapshot>): void;
}

/** One file's mark: its last recorded mtime, the mtime seen, and who produced it when. */
export interface ArtifactMark {
  mtime: number;
  seen: number;
  at?: number;
  fresh?: boolean;
  by?: string;
}

/** What the store asks of the artifacts. */
export interface ArtifactHooks {
  artifactsOf(threadId: string | null): Artifact[];
  artifactsUnseen(threadId: string | null): number;
  artifactPaths(threadId: string | null): string[];
  refresh(threadId: string, by: string | null): Promise<string[]>;
  snapshot(threadId: string, label: string): Promise<void>;
  markSeen(threadId: string): void;
  toggle(open?: boolean): void;
}

/** What the store asks of the skills at its named places. */
export interface SkillHooks {
  noteSkillUse(threadId: string, items: Item[]): void;
  noteSkillChosen(threadId: string, slug: string): void;
  loadSkills(): void;
  moveUnsentHintExclusions(threadId: string): void;
  dropUnsentHintExclusions(): void;
  addHintExclusion(threadId: string, slug: string): void;
}

/** What the store asks of the scheduled tasks at its named places. */
export interface ScheduledTaskHooks {
  failActiveRuns(note: string): void;
  holdsAny(): boolean;
  holds(threadId: string): boolean;
  mode(threadId: string): ApprovalMode | null;
  model(threadId: string): string | null;
  cost(threadId: string, turnId: string, milli: number): void;
  turnEnded(threadId: string, turn: Record<string, unknown>): void;
  askArrived(threadId: string): void;
  askAnswered(threadId: string | null): void;
  seen(threadId: string): void;
}
