// Skills and experts beside the assistant store: the skill list and its use per conversation,
// the hint, the expert filter, distillation with its progress, new looks, sharing and import,
// and the cards of the save_expert tool. The members it owns are published into the store's
// snapshot; the hint's exclusions stay here.
//
// Everything runs on the page's one thread. One distillation runs at a time in the whole store.
import { errorText } from '../../lib/errors.ts';
import type { AssistantSnapshot, AssistantStore, Item, SkillHooks } from '../types.ts';
import type { CardLog, CardLogEntry } from '../tasks/file.ts';
import * as api from './api.ts';
import type { CodeLookup, PersonalSkill, ShareCodeReply } from './api.ts';
import {
  distilledFrom,
  displayName,
  fullDistillPrompt,
  isShared,
  MIN_TRANSCRIPT,
  NEW_CHAT,
  readCodeLookup,
  readSkills,
  recastPrompt,
  scoreHint,
  TOO_SHORT,
  transcriptText,
  usedSkills,
} from './model.ts';
import { decideExpertCall, EXPERT_TOOL, findExpert, type ToolAnswer } from './tool.ts';

export type CardState = 'pending' | 'running' | 'done' | 'dismissed';

export interface ExpertCard {
  callId: string;
  threadId: string;
  action: 'create' | 'update';
  slug: string | null;
  name: string | null;
  state: CardState;
  error: string | null;
}

export interface SkillHint {
  skill: PersonalSkill;
  decision: 'use' | null;
}

/** The task side the cards keep their outcome in, and whether a conversation runs as a task. */
export interface TaskSide {
  cardLog(): CardLog | null;
  logCard(key: string, entry: CardLogEntry): void;
  scheduled(threadId: string): boolean;
}

const noTasks: TaskSide = { cardLog: () => null, logCard: () => {}, scheduled: () => false };

function skillRef(skill: PersonalSkill) {
  return { slug: skill.slug, path: skill.path };
}

export class Experts {
  private skillsLoaded = false;
  private distillListening = false;
  /** Hint exclusions: conversation id (or the unsent chat's key) to slugs. */
  private readonly quiet = new Map<string, Set<string>>();
  private cards: Record<string, ExpertCard> = {};
  private loadSeq = 0;

  constructor(
    private readonly store: AssistantStore,
    private tasks: TaskSide = noTasks,
  ) {}

  setTasks(tasks: TaskSide | null): void {
    this.tasks = tasks ?? noTasks;
  }

  // ---- State -----------------------------------------------------------------------------

  private get snap(): AssistantSnapshot {
    return this.store.get();
  }
  get skills(): PersonalSkill[] {
    return (this.snap.skills as PersonalSkill[] | undefined) ?? [];
  }
  get loaded(): boolean {
    return this.skillsLoaded;
  }
  private set(partial: Partial<AssistantSnapshot>): void {
    this.store.setSkillState(partial);
  }
  private toast(text: string): void {
    this.store.taskToast(text);
  }
  skill(slug: string | null | undefined): PersonalSkill | null {
    return slug ? (this.skills.find((s) => s.slug === slug) ?? null) : null;
  }

  /** The hooks the store calls at its named places. */
  hooks(): SkillHooks {
    return {
      noteSkillUse: (threadId, items) => {
        for (const item of items) this.detectSkillUse(threadId, item);
      },
      noteSkillChosen: (threadId, slug) => this.noteSkillUse(threadId, slug),
      loadSkills: () => void this.loadSkills(true),
      moveUnsentHintExclusions: (threadId) => {
        const unsent = this.quiet.get(NEW_CHAT);
        this.quiet.delete(NEW_CHAT);
        if (!unsent) return;
        const into = this.quiet.get(threadId) ?? new Set<string>();
        for (const s of unsent) into.add(s);
        this.quiet.set(threadId, into);
      },
      dropUnsentHintExclusions: () => void this.quiet.delete(NEW_CHAT),
      addHintExclusion: (threadId, slug) => this.exclude(threadId, slug),
    };
  }

  private exclude(key: string, slug: string): void {
    const set = this.quiet.get(key) ?? new Set<string>();
    set.add(slug);
    this.quiet.set(key, set);
  }

  // ---- Loading ---------------------------------------------------------------------------

  async loadSkills(sync = false): Promise<void> {
    const seq = ++this.loadSeq;
    let list: PersonalSkill[] = [];
    try {
      list = readSkills(await api.skillList());
    } catch {
      list = [];
    }
    if (seq !== this.loadSeq) return;
    this.skillsLoaded = true;
    const filter = this.snap.expertFilter;
    const keep = filter && list.some((s) => s.slug === filter) ? filter : null;
    this.set({ skills: list, expertFilter: keep });
    void this.loadSkillUse();
    if (!sync) return;
    try {
      await api.expertsSync();
    } catch (e) {
      console.warn(`expert sync failed: ${errorText(e)}`);
      return;
    }
    await this.loadSkills(false);
  }

  async loadSkillUse(): Promise<void> {
    const slugs = this.skills.map((s) => s.slug);
    if (slugs.length === 0) return;
    let reply: Record<string, string[]>;
    try {
      reply = await api.skillUsage(slugs);
    } catch {
      return;
    }
    const merged: Record<string, string[]> = { ...(this.snap.skillUse ?? {}) };
    for (const [thread, used] of Object.entries(reply ?? {})) {
      if (!Array.isArray(used)) continue;
      merged[thread] = [...new Set([...(merged[thread] ?? []), ...used.filter((u) => typeof u === 'string')])];
    }
    this.set({ skillUse: merged });
  }

  noteSkillUse(threadId: string, slug: string): void {
    if (!this.skill(slug)) return;
    const use = this.snap.skillUse ?? {};
    if ((use[threadId] ?? []).includes(slug)) return;
    this.set({ skillUse: { ...use, [threadId]: [...(use[threadId] ?? []), slug] } });
  }

  detectSkillUse(threadId: string, item: Item): void {
    for (const slug of usedSkills(item)) this.noteSkillUse(threadId, slug);
  }

  // ---- Filter, start and hint -------------------------------------------------------------

  pickExpert(skill: PersonalSkill): void {
    if (this.snap.expertFilter === skill.slug) {
      this.setExpertFilter(null);
      return;
    }
    this.startWithSkill(skill);
    this.setExpertFilter(skill.slug);
  }

  setExpertFilter(slug: string | null): void {
    this.set({ expertFilter: slug });
  }

  startWithSkill(skill: PersonalSkill): void {
    this.store.newChat();
    this.set({ skillHint: { skill: skillRef(skill), decision: 'use' } });
  }

  /** The skill the hint shows, resolved against the list. */
  hint(): SkillHint | null {
    const h = this.snap.skillHint;
    if (!h) return null;
    const skill = this.skill(h.skill.slug);
    return skill ? { skill, decision: h.decision === 'use' ? 'use' : null } : null;
  }

  private hintKey(): string {
    return this.snap.activeId ?? NEW_CHAT;
  }

  refreshSkillHint(text: string): void {
    const now = this.snap.skillHint;
    if (now && now.decision === 'use') return;
    const winner = scoreHint(text, this.skills, this.quiet.get(this.hintKey()) ?? new Set());
    if ((winner?.slug ?? null) === (now?.skill.slug ?? null)) return;
    this.set({ skillHint: winner ? { skill: skillRef(winner), decision: null } : null });
  }

  decideSkill(decision: 'use' | 'skip'): void {
    const now = this.snap.skillHint;
    if (!now) return;
    if (decision === 'skip') {
      this.exclude(this.hintKey(), now.skill.slug);
      this.set({ skillHint: null });
      return;
    }
    this.set({ skillHint: { ...now, decision: 'use' } });
  }

  // ---- Distillation ----------------------------------------------------------------------

  private async listenProgress(): Promise<void> {
    if (this.distillListening) return;
    this.distillListening = true;
    try {
      await api.onDistillProgress((e) => {
        const p = e.payload ?? {};
        if (typeof p.thread_id === 'string' && p.thread_id === this.snap.distilling && typeof p.chars === 'number') this.set({ distillChars: p.chars });
      });
    } catch {
      this.distillListening = false;
    }
  }

  async distillThread(threadId: string, opts: { update?: string | null } = {}): Promise<PersonalSkill | null> {
    if (this.snap.distilling) return null;
    const transcript = transcriptText(this.store.thread(threadId).items);
    if (transcript.length < MIN_TRANSCRIPT) {
      this.toast(TOO_SHORT);
      return null;
    }
    await this.listenProgress();
    if (this.snap.distilling) return null;
    this.set({ distilling: threadId, distillChars: 0, distillError: null });
    const update = opts.update ?? null;
    try {
      const currentMd = update ? await api.skillReadMd(update) : null;
      const prompt = fullDistillPrompt(this.skills, transcript, currentMd);
      const made = readSkills([await api.skillDistill(prompt, this.snap.model, threadId, update)])[0];
      if (!made) throw new Error('提炼的结果读不出来');
      const before = this.skill(update);
      await this.loadSkills();
      const name = displayName(this.skill(made.slug) ?? made);
      if (update) {
        if (before && (isShared(before) || before.submitted)) {
          try {
            const reply = await api.skillRefreshShared(update);
            this.toast(
              reply && reply.rereview
                ? `已更新「${name}」。专家库里那份内容变了，管理员重新审核后才会恢复推荐`
                : `已更新「${name}」，朋友凭分享码导入的也是新版了`,
            );
          } catch {
            this.toast(`已更新「${name}」。服务端那份没同步上，重新打开「分享给朋友」会再传一次`);
          }
        } else this.toast(`已更新「${name}」：按这个会话补充、修正了原来的方法`);
      } else {
        this.toast(`已存为「${name}」。以后输入类似的活，会提醒你找这位专家`);
        void this.generateSkillAvatar(made.slug).then((ok) => {
          if (ok) this.toast(`「${displayName(this.skill(made.slug) ?? made)}」的头像画好了`);
        });
      }
      return this.skill(made.slug) ?? made;
    } catch (e) {
      const message = errorText(e);
      this.toast(`没存成专家：${message}`);
      this.set({ distillError: { threadId, message } });
      return null;
    } finally {
      this.set({ distilling: null, distillChars: 0 });
    }
  }

  dismissDistillError(): void {
    this.set({ distillError: null });
  }

  // ---- Looks, names and removal ------------------------------------------------------------

  async generateSkillAvatar(slug: string): Promise<boolean> {
    try {
      await api.skillAvatar(slug);
    } catch (e) {
      this.toast(`头像没画成：${errorText(e)}`);
      return false;
    }
    await this.loadSkills();
    return true;
  }

  async recastSkill(slug: string): Promise<PersonalSkill | null> {
    const skill = this.skill(slug);
    if (!skill) return null;
    try {
      const made = readSkills([await api.skillRecast(slug, recastPrompt(skill, this.skills), this.snap.model)])[0] ?? null;
      await this.loadSkills();
      return made;
    } catch (e) {
      this.toast(`没换成：${errorText(e)}`);
      return null;
    }
  }

  async renameSkill(slug: string, name: string): Promise<boolean> {
    try {
      await api.skillRename(slug, name);
    } catch (e) {
      this.toast(`改名失败：${errorText(e)}`);
      return false;
    }
    await this.loadSkills();
    return true;
  }

  /** Deletes a skill; rejects with the error text. */
  async deleteSkill(slug: string): Promise<void> {
    await api.skillDelete(slug);
    this.toast('已删除');
    await this.loadSkills();
  }

  // ---- Sharing and import ----------------------------------------------------------------

  async shareSkill(slug: string): Promise<boolean> {
    try {
      const reply = await api.skillShare(slug);
      if (reply && reply.rereview) this.toast('已更新到专家库。内容有改动，管理员重新审核后才会恢复推荐');
      else if (reply && reply.recommended) this.toast('已更新到专家库（仍是默认推荐，内容没有变）');
      else this.toast('已提交到专家库，等管理员设为推荐后别人就能看到');
      return true;
    } catch (e) {
      this.toast(`分享失败：${errorText(e)}`);
      return false;
    }
  }

  async shareCode(slug: string): Promise<ShareCodeReply> {
    const reply = await api.skillShareCode(slug);
    void this.loadSkills();
    // The backend names the link `link`; the command may pass its answer on as it came.
    const raw = reply as ShareCodeReply & { link?: unknown };
    const url = typeof raw.url === 'string' && raw.url ? raw.url : typeof raw.link === 'string' ? raw.link : '';
    return { ...reply, url };
  }

  async revokeCode(code: string, slug: string): Promise<void> {
    await api.skillCodeRevoke(code, slug);
    await this.loadSkills();
  }

  async lookupCode(code: string): Promise<CodeLookup> {
    return readCodeLookup(await api.skillCodeLookup(code));
  }

  async importCode(code: string): Promise<PersonalSkill | null> {
    const made = readSkills([await api.skillImport(code)])[0] ?? null;
    await this.loadSkills();
    const skill = made ? (this.skill(made.slug) ?? made) : null;
    this.toast(`已导入「${skill ? displayName(skill) : code}」，以后输入类似的活会提醒你用上`);
    return skill;
  }

  /** Saves a poster into Downloads; answers the saved path. */
  savePoster(dataUrl: string, name: string): Promise<string> {
    return api.saveDownload(dataUrl.replace(/^data:image\/png;base64,/, ''), name);
  }

  openShare(slug: string): void {
    this.set({ shareFor: slug });
  }
  closeShare(): void {
    this.set({ shareFor: null });
  }
  openImport(): void {
    this.set({ importOpen: true });
  }
  closeImport(): void {
    this.set({ importOpen: false });
  }

  // ---- The save_expert tool and its cards --------------------------------------------------

  onExpertTool(threadId: string, params: Record<string, unknown>): ToolAnswer {
    const callId = typeof params.callId === 'string' ? params.callId : `call-${Date.now()}`;
    const decision = decideExpertCall(params.arguments, {
      skills: this.skills,
      threadId,
      scheduled: this.tasks.scheduled(threadId),
      transcriptChars: transcriptText(this.store.thread(threadId).items).length,
    });
    if (decision.card) {
      const card: ExpertCard = { callId, threadId, ...decision.card, state: 'pending', error: null };
      const next = { ...this.cards, [callId]: card };
      // The transcript's item may carry an id of its own: the card is found under it too.
      const item = [...this.store.thread(threadId).items]
        .reverse()
        .find((i) => i.type === 'dynamicToolCall' && i.tool === EXPERT_TOOL && i.status === 'inProgress');
      if (item && item.id !== callId && !next[item.id]) next[item.id] = card;
      this.publishCards(next);
    }
    return decision.answer;
  }

  cardFor(id: string): ExpertCard | null {
    return this.cards[id] ?? Object.values(this.cards).find((c) => c.callId === id) ?? null;
  }

  private publishCards(next: Record<string, ExpertCard>): void {
    this.cards = next;
    this.set({ expertCards: next as Record<string, unknown> });
  }

  private patchCard(callId: string, patch: Partial<ExpertCard>): void {
    const next = { ...this.cards };
    for (const [key, card] of Object.entries(next)) if (card.callId === callId) next[key] = { ...card, ...patch };
    this.publishCards(next);
  }

  private settleCard(callId: string, state: 'done' | 'dismissed', slug: string | null, name: string | null): void {
    this.patchCard(callId, { state, slug, name, error: null });
    const keys = Object.entries(this.cards)
      .filter(([, c]) => c.callId === callId)
      .map(([k]) => k);
    if (!keys.includes(callId)) keys.unshift(callId);
    for (const key of keys) this.tasks.logCard(key, { state, taskId: null, name, ...(slug ? { slug } : {}) });
  }

  async confirmExpertCard(callId: string): Promise<void> {
    const card = this.cardFor(callId);
    if (!card || card.state !== 'pending') return;
    if (this.snap.distilling) {
      this.toast('正在存另一位专家，等它做完再点');
      return;
    }
    if (this.store.thread(card.threadId).busy) {
      this.toast('等这一轮做完再存');
      return;
    }
    if (card.action === 'update' && !this.skill(card.slug)) {
      this.toast('这位专家已经删了');
      this.settleCard(card.callId, 'dismissed', card.slug, card.name);
      return;
    }
    this.patchCard(card.callId, { state: 'running', error: null });
    const made = await this.distillThread(card.threadId, { update: card.action === 'update' ? card.slug : null });
    if (made) this.settleCard(card.callId, 'done', made.slug, displayName(made));
    else {
      const err = this.snap.distillError;
      this.patchCard(card.callId, { state: 'pending', error: err && err.threadId === card.threadId ? err.message : null });
    }
  }

  dismissExpertCard(callId: string): void {
    const card = this.cardFor(callId);
    if (!card || card.state !== 'pending') return;
    this.settleCard(card.callId, 'dismissed', card.slug, card.name);
  }

  /** Rebuilds the card of a finished call after a restart, from the card log and the skills. */
  restoreExpertCard(callId: string, threadId: string, rawArgs: unknown): void {
    const log = this.tasks.cardLog();
    if (log === null || !this.skillsLoaded || this.cards[callId]) return;
    const args = rawArgs !== null && typeof rawArgs === 'object' ? (rawArgs as Record<string, unknown>) : {};
    const action = args.action;
    if (action !== 'create' && action !== 'update') return;
    const named = typeof args.expert === 'string' ? args.expert : '';
    const logged = log[callId];
    let card: ExpertCard;
    if (logged) {
      const slug = logged.slug ?? findExpert(this.skills, named)?.slug ?? null;
      const skill = this.skill(slug);
      card = { callId, threadId, action, slug, name: skill ? displayName(skill) : logged.name, state: logged.state, error: null };
    } else if (action === 'update') {
      const found = findExpert(this.skills, named);
      card = found
        ? { callId, threadId, action, slug: found.slug, name: displayName(found), state: 'pending', error: null }
        : { callId, threadId, action, slug: null, name: named, state: 'dismissed', error: null };
    } else card = { callId, threadId, action, slug: null, name: null, state: 'pending', error: null };
    this.publishCards({ ...this.cards, [callId]: card });
  }

  /** The expert saved from a conversation, when there is one. */
  distilledFrom(threadId: string): PersonalSkill | null {
    return distilledFrom(this.skills, threadId);
  }
}
