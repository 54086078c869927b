import { errorText } from '../../lib/errors.ts';
import { writeAssistantDebug } from '../../lib/preferences.ts';
import {
  assistantListModels,
  assistantPathKinds,
  assistantPickImages,
  assistantPricing,
  assistantSaveFile,
  assistantSaveImage,
} from '../api.ts';
import {
  contentSignature,
  inputText,
  threadStartParams,
  turnInput,
  turnStartParams,
  turnSteerParams,
} from '../catalogue.ts';
import {
  acceptPricing,
  effortAfterSwitch,
  effortOptionsOf,
  effortsFor,
  modelIdsOf,
  orderModels,
  saveModelList,
  savedModelList,
} from '../models.ts';
import { baseName, parentPath } from '../paths.ts';
import { KEYS, readText, writeText } from '../prefs.ts';
import type {
  ApprovalMode,
  Attachment,
  ClassifiedPaths,
  OutgoingMessage,
  ThreadSummary,
} from '../types.ts';
import { MODEL_LIST_LIMIT_MS, PASTE_MAX_BYTES, NOT_READY, obj, str, nowSeconds } from './shared.ts';
import { ConversationsStore } from './conversations.ts';

export abstract class TurnsStore extends ConversationsStore {
  // ---- Composer ------------------------------------------------------------------------------

  setMode(mode: ApprovalMode): void {
    this.set({ mode });
    writeText(KEYS.mode, mode);
  }

  setDraftCwd(cwd: string): void {
    this.set({ draftCwd: cwd });
  }

  setDraft(text: string): void {
    this.set({ draft: text });
  }

  setDebug(on: boolean): void {
    this.set({ debug: on });
    writeAssistantDebug(on);
  }

  async classify(paths: string[]): Promise<ClassifiedPaths> {
    const out: ClassifiedPaths = { attachments: [], missing: [], denied: [] };
    let kinds;
    try {
      kinds = await assistantPathKinds(paths);
    } catch {
      out.attachments = paths.map((path) => ({ path, kind: 'file', size: 0 }));
      return out;
    }
    for (const k of kinds) {
      if (k.kind === 'missing') out.missing.push(k.path);
      else if (k.kind === 'denied') out.denied.push(k.path);
      else if (k.kind === 'folder') out.attachments.push({ path: k.path, kind: 'folder' });
      else out.attachments.push({ path: k.path, kind: k.kind === 'image' ? 'image' : 'file', size: k.size ?? 0 });
    }
    return out;
  }

  async attachmentsFor(paths: string[]): Promise<Attachment[]> {
    return (await this.classify(paths)).attachments;
  }

  async addAttachments(paths: string[]): Promise<void> {
    const have = new Set(this.snap.attachments.map((a) => a.path));
    const fresh = [...new Set(paths)].filter((p) => !have.has(p));
    if (fresh.length === 0) return;
    const { attachments, missing, denied } = await this.classify(fresh);
    const parts: string[] = [];
    if (missing.length > 0) parts.push(`找不到：${missing.map(baseName).join('、')}`);
    if (denied.length > 0) parts.push(`系统不让读：${denied.map(baseName).join('、')}。先把它存到「下载」或桌面，再拖进来`);
    if (parts.length > 0) this.showToast(parts.join('；'));
    const now = new Set(this.snap.attachments.map((a) => a.path));
    this.set({ attachments: [...this.snap.attachments, ...attachments.filter((a) => !now.has(a.path))] });
  }

  removeAttachment(path: string): void {
    this.set({ attachments: this.snap.attachments.filter((a) => a.path !== path) });
  }

  async pickImages(): Promise<void> {
    if (this.picking) return;
    this.picking = true;
    let paths: string[];
    try {
      const start = readText(KEYS.pickDir) || this.threadCwd(this.snap.activeId) || this.snap.draftCwd;
      paths = await assistantPickImages(start);
    } finally {
      this.picking = false;
    }
    if (!Array.isArray(paths) || paths.length === 0) return;
    writeText(KEYS.pickDir, parentPath(paths[0]!));
    await this.addAttachments(paths);
  }

  async pasteImage(data: string, ext: string): Promise<void> {
    const path = await assistantSaveImage(data, ext);
    await this.addAttachments([path]);
  }

  async pasteFile(name: string, size: number, read: () => Promise<string>): Promise<void> {
    if (size > PASTE_MAX_BYTES) {
      const mb = Math.round(size / (1024 * 1024));
      throw new Error(`「${name}」有 ${mb} MB，粘贴不了这么大的。请直接拖进来，或者点「+」选`);
    }
    const data = await read();
    const path = await assistantSaveFile(data, name);
    await this.addAttachments([path]);
  }

  // ---- Turns ---------------------------------------------------------------------------------

  canSend(): boolean {
    return this.client !== null && this.snap.phase === 'ready';
  }

  async send(text: string): Promise<void> {
    if (!this.canSend()) return;
    const trimmed = text.trim();
    const attachments = this.snap.attachments;
    if (trimmed === '' && attachments.length === 0) return;
    const hint = this.snap.skillHint;
    const skill = hint && hint.decision === 'use' ? hint.skill : null;
    let existed = this.snap.activeId !== null;
    try {
      await this.sendTo({
        threadId: this.snap.activeId,
        text: trimmed,
        attachments,
        skill,
        cwd: this.snap.draftCwd || this.snap.status?.default_cwd || '',
        model: this.snap.model,
        effort: this.snap.effort,
        mode: this.snap.mode,
        onThread: (id) => {
          existed = true;
          this.set({ activeId: id });
          this.moveUnsentHintExclusions(id);
        },
        onSent: (id) => {
          if (skill) this.addHintExclusion(id, skill.slug);
          this.set({ attachments: [], skillHint: null });
        },
      });
    } catch (e) {
      // Once the conversation exists, its transcript shows the failure.
      if (!existed) throw e;
    }
  }

  async sendTo(message: OutgoingMessage): Promise<string> {
    const client = this.client;
    if (!client || this.snap.phase !== 'ready') throw new Error(NOT_READY);
    const input = turnInput(message.text, message.attachments, message.skill);
    const textPart = inputText(message.text, message.attachments);
    let id = message.threadId;
    const isNew = id === null;
    if (id === null) {
      const params = threadStartParams({
        cwd: message.cwd,
        model: message.model,
        instructions: this.snap.status?.instructions ?? '',
        mode: message.mode,
      });
      const res = obj(await client.request('thread/start', params));
      const newId = str(obj(res.thread).id);
      if (newId === null) throw new Error('助手没有给出会话编号');
      id = newId;
      this.live.add(id);
      const summary: ThreadSummary = { id, name: null, preview: textPart || '图片', cwd: message.cwd, updatedAt: nowSeconds() };
      const threads = [summary, ...this.snap.threads.filter((t) => t.id !== newId)];
      this.set({ threads, projects: this.mergedProjects(this.snap.status, threads) });
      this.setThread(id, (s) => ({ ...s, loaded: true }));
      message.onThread?.(id);
    }
    const threadId = id;
    if (isNew && textPart !== '') void this.autoTitle(threadId, message.text.trim() || textPart);
    if (isNew && message.skill) this.noteSkillChosen(threadId, message.skill.slug);

    const state = this.thread(threadId);
    const steerTurn = state.busy && !this.compacting.has(threadId) && state.turnId !== null ? state.turnId : null;
    if (steerTurn === null && !isNew) {
      try {
        await this.ensureLive(threadId);
      } catch (e) {
        this.note(threadId, '_error', errorText(e));
        throw e;
      }
    }

    const localId = `local-${Date.now()}`;
    const phoneSig = message.origin === 'phone' ? contentSignature(input) : null;
    this.upsertItem(threadId, { type: 'userMessage', id: localId, content: input });
    if (phoneSig !== null) {
      this.pendingPhone.set(threadId, [...(this.pendingPhone.get(threadId) ?? []), { sig: phoneSig }]);
      this.markFromPhone(localId);
    }
    this.setThread(threadId, (s) => ({ ...s, busy: true }));
    message.onSent?.(threadId);

    const compaction = this.compacting.get(threadId);
    if (compaction) {
      compaction.waiting += 1;
      await compaction.done;
    }

    let firstError: unknown = null;
    if (steerTurn !== null) {
      try {
        await client.request('turn/steer', turnSteerParams(threadId, steerTurn, input));
        this.recordTurnMode(threadId, message, steerTurn);
        return threadId;
      } catch (e) {
        firstError = e;
      }
    }
    try {
      this.sentModel.set(threadId, message.model);
      this.recordTurnMode(threadId, message, null);
      await client.request(
        'turn/start',
        turnStartParams({ threadId, input, model: message.model, effort: message.effort, mode: message.mode }),
      );
      return threadId;
    } catch (e) {
      this.sentModel.delete(threadId);
      this.turnMode.delete(threadId);
      if (phoneSig !== null) this.dropPhoneSig(threadId, phoneSig);
      this.setThread(threadId, (s) => ({ ...s, busy: false }));
      const shown = firstError ?? e;
      this.note(threadId, '_error', errorText(e));
      throw shown instanceof Error ? shown : new Error(errorText(shown));
    }
  }

  protected recordTurnMode(threadId: string, message: OutgoingMessage, turnId: string | null): void {
    if (message.origin !== undefined) this.turnMode.set(threadId, { mode: message.mode, turnId });
    else this.turnMode.delete(threadId);
  }

  protected dropPhoneSig(threadId: string, sig: string): void {
    const list = this.pendingPhone.get(threadId);
    if (!list) return;
    const at = list.findIndex((p) => p.sig === sig);
    if (at >= 0) list.splice(at, 1);
    if (list.length === 0) this.pendingPhone.delete(threadId);
  }

  async interrupt(): Promise<void> {
    const id = this.snap.activeId;
    if (id !== null) await this.interruptThread(id);
  }

  async interruptThread(id: string): Promise<void> {
    const turnId = this.thread(id).turnId;
    const client = this.client;
    if (turnId === null || !client) return;
    try {
      await client.request('turn/interrupt', { threadId: id, turnId });
    } catch (e) {
      this.showToast(errorText(e));
    }
  }

  // ---- Models, effort and usage --------------------------------------------------------------

  override async loadModels(): Promise<void> {
    const client = this.client;
    const [nativeRaw, agentRaw] = await Promise.all([
      assistantListModels().catch(() => [] as string[]),
      client ? client.request('model/list', {}, { timeoutMs: MODEL_LIST_LIMIT_MS }).catch(() => null) : Promise.resolve(null),
    ]);
    // A restart meanwhile loads its own lists.
    if (this.client !== client) return;
    const base = this.snap.status?.base_url ?? '';
    let native = Array.isArray(nativeRaw) ? nativeRaw.filter((m): m is string => typeof m === 'string') : [];
    if (native.length > 0) saveModelList(base, native);
    else native = savedModelList(base);
    const data = obj(agentRaw).data;
    const effortOptions = effortOptionsOf(data);
    const agentIds = modelIdsOf(data);
    const { models, featured } = orderModels(native.length > 0 ? native : agentIds, agentIds);
    const current = this.snap.model;
    const model = models.length === 0 || models.includes(current) ? current : models[0]!;
    this.set({ models, featuredModels: featured, effortOptions, model });
    await this.loadPricing();
    this.loadSkills();
  }

  async loadPricing(): Promise<void> {
    try {
      const table = acceptPricing(await assistantPricing());
      if (table) this.set({ pricing: table });
    } catch {
      // Costs count as 0 until a table loads; requests and tokens are still counted.
    }
  }

  setModel(model: string): void {
    this.set({ model, effort: effortAfterSwitch(model, this.snap.effort, this.snap.effortOptions) });
    if (this.snap.effort !== readText(KEYS.effort)) writeText(KEYS.effort, this.snap.effort);
  }

  setEffort(effort: string): void {
    this.set({ effort });
    writeText(KEYS.effort, effort);
  }

  effortsFor(model: string): string[] {
    return effortsFor(model, this.snap.effortOptions);
  }
}
