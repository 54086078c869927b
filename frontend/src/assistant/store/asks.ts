import {
  ACCEPT,
  checkAskUser,
  declineAnswer,
  elicitationNow,
  SCHEDULED_TEXT,
  toolKey,
  toolResult,
} from '../asks.ts';
import { KEYS, writeJson } from '../prefs.ts';
import type { ApprovalMode, AskRecord, RequestId } from '../types.ts';
import { PHONE_IDS_CAP, type Json, str, nowSeconds } from './shared.ts';
import { AgentMessagesStore } from './agentMessages.ts';

export abstract class AsksStore extends AgentMessagesStore {
  // ---- Asks ----------------------------------------------------------------------------------

  override onServerRequest(method: string, params: Json, requestId: RequestId): Promise<unknown> {
    if (method === 'account/chatgptAuthTokens/refresh' || method === 'attestation/generate') {
      return Promise.reject(new Error('not supported'));
    }
    if (method === 'currentTime/read') return Promise.resolve({ currentTimeAt: nowSeconds() });
    const threadId = str(params.threadId) ?? this.snap.activeId ?? '';
    if (method === 'item/tool/call') {
      const now = this.toolCallNow(threadId, params);
      if (now !== null) return Promise.resolve(now);
    }
    if (method === 'mcpServer/elicitation/request') {
      const now = elicitationNow(params, {
        mode: this.modeOf(threadId),
        allowed: (key) => this.sessionAllow.has(`${threadId}\n${key}`),
        askDone: (askId) => this.doneAsks.has(askId),
      });
      if (now !== null) return Promise.resolve(now);
    }
    return new Promise((resolve, reject) => {
      this.askSeq += 1;
      const ask: AskRecord = { key: this.askSeq, threadId, method, params, resolve, reject, requestId };
      this.setThread(threadId, (s) => ({ ...s, asks: [...s.asks, ask] }));
      this.scheduledAskArrived(threadId);
    });
  }

  /** Another feature answers calls of its own tool (tasks, experts, sites). */
  registerTool(name: string, handler: (threadId: string, params: Json) => unknown): void {
    this.toolHandlers.set(name, handler);
  }

  protected toolCallNow(threadId: string, params: Json): unknown {
    const tool = str(params.tool) ?? '';
    if (tool === 'ask_user') {
      const check = checkAskUser(params.arguments);
      if (!check.ok) return toolResult(check.message, false);
      if (this.scheduledRunHolds(threadId)) return toolResult(SCHEDULED_TEXT, true);
      return null;
    }
    const handler = this.toolHandlers.get(tool);
    if (handler) return handler(threadId, params);
    return toolResult(`没有这个工具：${tool}`, false);
  }

  protected modeOf(threadId: string): ApprovalMode {
    return this.scheduledRunMode(threadId) ?? this.turnMode.get(threadId)?.mode ?? this.snap.mode;
  }

  protected removeAsk(ask: AskRecord): boolean {
    const state = this.thread(ask.threadId);
    if (!state.asks.includes(ask)) return false;
    this.setThread(ask.threadId, (s) => ({
      ...s,
      asks: s.asks.filter((a) => a !== ask),
      approvals: ask.method === 'item/commandExecution/requestApproval' ? s.approvals + 1 : s.approvals,
    }));
    return true;
  }

  answer(ask: AskRecord, result: unknown): void {
    // A card answers once; a second click after the ask went has nothing to settle.
    if (!this.removeAsk(ask)) return;
    ask.resolve(result);
    this.scheduledAskAnswered(ask.threadId);
  }

  allowToolForSession(ask: AskRecord): void {
    const key = toolKey(ask.params);
    if (key !== null) this.sessionAllow.add(`${ask.threadId}\n${key}`);
    this.answer(ask, { ...ACCEPT, content: {} });
  }

  declinePending(threadId: string): void {
    for (const ask of [...this.thread(threadId).asks]) {
      const settlement = declineAnswer(ask);
      this.setThread(threadId, (s) => ({ ...s, asks: s.asks.filter((a) => a !== ask) }));
      if ('error' in settlement) ask.reject(new Error(settlement.error));
      else ask.resolve(settlement.result);
    }
  }

  protected override withdrawAsks(requestId: unknown): void {
    if (requestId === undefined || requestId === null) return;
    const wanted = JSON.stringify(requestId);
    const threadStates = { ...this.snap.threadStates };
    let changed = false;
    for (const [id, s] of Object.entries(threadStates)) {
      const asks = s.asks.filter((a) => JSON.stringify(a.requestId) !== wanted);
      if (asks.length !== s.asks.length) {
        threadStates[id] = { ...s, asks };
        changed = true;
      }
    }
    if (changed) this.set({ threadStates });
    this.scheduledAskAnswered(null);
  }

  // ---- Phones --------------------------------------------------------------------------------

  override markFromPhone(itemId: string): void {
    if (this.snap.fromPhone[itemId]) return;
    const ids = [...Object.keys(this.snap.fromPhone), itemId].slice(-PHONE_IDS_CAP);
    const fromPhone: Record<string, true> = {};
    for (const id of ids) fromPhone[id] = true;
    this.set({ fromPhone });
    writeJson(KEYS.fromPhone, ids);
  }
}
