// The assistant store: the one object of the main window that holds the assistant workspace's
// state. It owns the agent's run and its app-server client, the conversations and their
// transcripts, the projects, sending, steering and interrupting, context-window recovery, asks,
// models and usage. Views read the snapshot and call the operations; nothing else changes it.
//
// Everything runs on the page's one thread. Overlapping calls share promises: one start, one
// connect and one resume per conversation at a time; a send waits for a compaction. Every stop
// of the agent bumps `generation`, so that work begun for an earlier run cannot touch the new
// one; a stop from outside (the workspace going away) also bumps `epoch`, which ends a start.
//
// The store is built up section by section: base.ts holds its state, lifecycle and settings;
// each file after it adds one section and extends the one before.
import { assistantSearchContent, type ContentSearchHit } from '../api.ts';
import type { Artifact } from '../artifacts/model.ts';
import type {
  ApprovalMode,
  ArtifactHooks,
  AssistantSnapshot,
  AssistantStore,
  Item,
  ScheduledTaskHooks,
  SkillHooks,
} from '../types.ts';
import type { Json } from './shared.ts';
import { LiveFramesStore } from './liveFrames.ts';

export {
  START_LIMIT_MS,
  MODEL_LIST_LIMIT_MS,
  PASTE_MAX_BYTES,
  PHONE_IDS_CAP,
  STREAM_NOTIFY_MS,
  NOT_READY,
  EXIT_TEXT,
  RESTART_LATER,
  PATH_DROPPED,
  AFTER_S,
  TIDY_START,
  TIDY_DONE_WAITING,
  TIDY_DONE_IDLE,
  EMPTY_THREAD,
  isContextWindowError,
  isTooLargeError,
  agentErrorText,
  threadDisplayName,
  showsDesktopStop,
} from './shared.ts';
export { COLLECT_AFTER_SWITCH_MS, KEPT_CONVERSATIONS } from './conversations.ts';

// Hits of the content search the palette asks for.
const CONTENT_LIMIT = 30;

export class AssistantStoreImpl extends LiveFramesStore implements AssistantStore {
  private artifactHooks: ArtifactHooks | null = null;

  // ---- Call sites of other features ----------------------------------------------------------

  attachTasks(hooks: ScheduledTaskHooks | null): void {
    this.taskHooks = hooks;
  }
  setTaskState(partial: Partial<AssistantSnapshot>): void {
    this.set(partial);
  }
  setUnread(id: string, unread: boolean): void {
    this.setThread(id, (s) => (s.unread === unread ? s : { ...s, unread }));
  }
  taskToast(text: string): void {
    this.showToast(text);
  }
  attachSkills(hooks: SkillHooks | null): void {
    this.skillHooks = hooks;
  }
  setSkillState(partial: Partial<AssistantSnapshot>): void {
    this.set(partial);
  }
  /** Fails the scheduled runs in progress (scheduled tasks). */
  protected override failScheduledRuns(reason: string): void {
    this.taskHooks?.failActiveRuns(reason);
  }
  /** Whether a scheduled run holds some conversation (scheduled tasks). */
  protected override scheduledRunHoldsAny(): boolean {
    return this.taskHooks?.holdsAny() ?? false;
  }
  /** Whether a scheduled run holds this conversation (scheduled tasks). */
  protected override scheduledRunHolds(threadId: string): boolean {
    return this.taskHooks?.holds(threadId) ?? false;
  }
  /** The approval mode of the run that holds the conversation (scheduled tasks). */
  protected override scheduledRunMode(threadId: string): ApprovalMode | null {
    return this.taskHooks?.mode(threadId) ?? null;
  }
  /** The model of the scheduled run that awaits this conversation's turn (scheduled tasks). */
  protected override scheduledRunModel(threadId: string): string | null {
    return this.taskHooks?.model(threadId) ?? null;
  }
  /** A scheduled run takes the turn's cost (scheduled tasks). */
  protected override scheduledRunCost(threadId: string, turnId: string, milli: number): void {
    this.taskHooks?.cost(threadId, turnId, milli);
  }
  /** Scheduled-run bookkeeping at a turn's end (scheduled tasks). */
  protected override scheduledRunTurnEnded(threadId: string, turn: Json): void {
    this.taskHooks?.turnEnded(threadId, turn);
  }
  /** The scheduled-task runner hears of a new ask (scheduled tasks). */
  protected override scheduledAskArrived(threadId: string): void {
    this.taskHooks?.askArrived(threadId);
  }
  /** The scheduled-task runner hears that an ask was answered or withdrawn (scheduled tasks). */
  protected override scheduledAskAnswered(threadId: string | null): void {
    this.taskHooks?.askAnswered(threadId);
  }
  /** Marks a conversation's task results as seen (scheduled tasks). */
  protected override markTaskResultsSeen(threadId: string): void {
    this.taskHooks?.seen(threadId);
  }
  /** Notes the skills a transcript used (skills and experts). */
  protected override noteSkillUse(threadId: string, items: Item[]): void {
    this.skillHooks?.noteSkillUse(threadId, items);
  }
  /** Notes the skill chosen for a new conversation (skills and experts). */
  protected override noteSkillChosen(threadId: string, slug: string): void {
    this.skillHooks?.noteSkillChosen(threadId, slug);
  }
  /** Loads the skills after the models (skills and experts). */
  protected override loadSkills(): void {
    this.skillHooks?.loadSkills();
  }
  /** Moves the unsent chat's hint exclusions to the new conversation (skills and experts). */
  protected override moveUnsentHintExclusions(threadId: string): void {
    this.skillHooks?.moveUnsentHintExclusions(threadId);
  }
  /** Drops the unsent chat's hint exclusions (skills and experts). */
  protected override dropUnsentHintExclusions(): void {
    this.skillHooks?.dropUnsentHintExclusions();
  }
  /** Stops offering a used skill in this conversation (skills and experts). */
  protected override addHintExclusion(threadId: string, slug: string): void {
    this.skillHooks?.addHintExclusion(threadId, slug);
  }
  attachArtifacts(hooks: ArtifactHooks | null): void {
    this.artifactHooks = hooks;
  }
  setArtifactState(partial: Partial<AssistantSnapshot>): void {
    this.set(partial);
  }
  artifactsOf(threadId: string | null): Artifact[] {
    return this.artifactHooks?.artifactsOf(threadId) ?? [];
  }
  artifactsUnseen(threadId: string | null): number {
    return this.artifactHooks?.artifactsUnseen(threadId) ?? 0;
  }
  artifactPaths(threadId: string | null): string[] {
    return this.artifactHooks?.artifactPaths(threadId) ?? [];
  }
  /** Refreshes the produced files' marks of a conversation (artifacts). */
  override refreshArtifacts(threadId: string, by: string | null = null): Promise<string[]> {
    return this.artifactHooks?.refresh(threadId, by) ?? Promise.resolve([]);
  }
  snapshotArtifacts(threadId: string, label: string): Promise<void> {
    return this.artifactHooks?.snapshot(threadId, label) ?? Promise.resolve();
  }
  markArtifactsSeen(threadId: string): void {
    this.artifactHooks?.markSeen(threadId);
  }
  toggleArtifacts(open?: boolean): void {
    this.artifactHooks?.toggle(open);
  }
  searchContent(query: string): Promise<ContentSearchHit[]> {
    return assistantSearchContent(query, CONTENT_LIMIT);
  }
  // Set by the session host while it runs: whether a session window looks at a conversation.
  private sessionWatchTest: ((threadId: string) => boolean) | null = null;
  setSessionWatches(test: ((threadId: string) => boolean) | null): void {
    this.sessionWatchTest = test;
  }
  /** Whether a session window watches this conversation. */
  protected override sessionWatches(threadId: string): boolean {
    return this.sessionWatchTest?.(threadId) ?? false;
  }
}

export function createAssistantStore(): AssistantStoreImpl {
  return new AssistantStoreImpl();
}


