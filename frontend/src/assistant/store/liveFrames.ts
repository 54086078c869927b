import { elicitationMeta } from '../asks.ts';
import { onAssistantLiveFrame } from '../api.ts';
import { parseLiveEvent, type LiveEvent } from '../live/frames.ts';
import type { Item, LiveFrame, QrEntry } from '../types.ts';
import { AsksStore } from './asks.ts';

export abstract class LiveFramesStore extends AsksStore {
  // ---- Live frames (the live frames view fills these in) -------------------------------------

  /** Starts listening for the browser and desktop tools' frames, once per store. */
  override listenLive(): void {
    if (this.liveListening) return;
    this.liveListening = true;
    onAssistantLiveFrame((e) => {
      const event = parseLiveEvent(e.payload);
      if (event) this.onFrame(event);
    }).catch(() => {
      // Tried again at the next initialisation.
      this.liveListening = false;
    });
  }

  /** Keeps a conversation's latest frame per kind, its QR codes, and the scans done. */
  onFrame(event: LiveEvent): void {
    const id = event.thread;
    if (event.type === 'qr-done' && event.ask) {
      this.qrDone(id, event.ask);
      return;
    }
    if (!(id in this.snap.threadStates)) return;
    if (event.type === 'qr') {
      const ask = event.ask;
      if (!ask || !event.path || this.doneAsks.has(ask)) return;
      const entry: QrEntry = { path: event.path };
      if (event.message) entry.message = event.message;
      if (event.url) entry.url = event.url;
      if (event.title) entry.title = event.title;
      this.setThread(id, (s) => ({ ...s, qr: { ...s.qr, [ask]: entry } }));
      return;
    }
    if (event.type === 'qr-done') return;
    if (event.closed) {
      this.setThread(id, (s) => (s.frames.some((f) => f.kind === event.kind) ? { ...s, frames: s.frames.filter((f) => f.kind !== event.kind) } : s));
      return;
    }
    if (!event.path) return;
    const frame: LiveFrame = { type: 'frame', kind: event.kind, path: event.path, at: Date.now() };
    if (event.url) frame.url = event.url;
    if (event.title) frame.title = event.title;
    if (event.item) frame.itemId = event.item;
    this.setThread(id, (s) => {
      let items = s.items;
      if (event.item) {
        const at = items.findIndex((i) => i.id === event.item);
        if (at >= 0) {
          items = items.slice();
          items[at] = { ...items[at]!, frame } as Item;
        }
      }
      return { ...s, items, frames: [...s.frames.filter((f) => f.kind !== event.kind), frame] };
    });
  }

  /** A QR code reported done: its entry goes, and the asks waiting for that scan are cancelled. */
  qrDone(threadId: string, ask: string): void {
    this.doneAsks.add(ask);
    const state = this.snap.threadStates[threadId];
    if (!state) return;
    if (ask in state.qr) {
      this.setThread(threadId, (s) => {
        const qr = { ...s.qr };
        delete qr[ask];
        return { ...s, qr };
      });
    }
    for (const a of this.thread(threadId).asks) {
      if (elicitationMeta(a.params)?.ask === ask) this.answer(a, { action: 'cancel', content: null, _meta: null });
    }
  }
}
