// What a conversation lets a phone fetch: the files its answers link to and the pictures it
// shows. Anything else stays on the desktop.
import { elicitationMeta } from '../asks.ts';
import { toolDigest } from '../chat/digest.ts';
import { isFileTarget, resolveTarget } from '../files/resolve.ts';
import type { AssistantStore } from '../types.ts';

const MD_TARGET = /(!?)\[[^\]\n]*\]\(\s*(<[^>\n]+>|[^)\s]+)(?:\s+(?:"[^"\n]*"|'[^'\n]*'))?\s*\)/g;

/** The link and image targets of Markdown text, in order. */
export function markdownTargets(text: string): { image: boolean; target: string }[] {
  const out: { image: boolean; target: string }[] = [];
  for (const m of text.matchAll(MD_TARGET)) out.push({ image: m[1] === '!', target: m[2]!.replace(/^<|>$/g, '') });
  return out;
}

/** A leading "~" as the home folder; the path unchanged when the home is not known. */
export function expandHome(path: string, home: string): string {
  if (!home) return path;
  if (path === '~') return home;
  return path.startsWith('~/') ? `${home.replace(/\/+$/, '')}/${path.slice(2)}` : path;
}

/** A link target as a local path, or null for a web address or a network share. */
export function localTarget(target: string, folder: string, home: string): string | null {
  if (!isFileTarget(target)) return null;
  const path = resolveTarget(target, folder);
  return path === null ? null : expandHome(path, home);
}

function agentTexts(store: AssistantStore, thread: string): string[] {
  return store.thread(thread).items.flatMap((i) => (i.type === 'agentMessage' ? [i.text] : []));
}

/** The files the conversation's answers link to. */
export function linkedFiles(store: AssistantStore, thread: string, home: string): Set<string> {
  const folder = store.threadCwd(thread);
  const out = new Set<string>();
  for (const text of agentTexts(store, thread)) {
    for (const t of markdownTargets(text)) {
      const path = localTarget(t.target, folder, home);
      if (path) out.add(path);
    }
  }
  return out;
}

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|heic)$/i;

/** The pictures the conversation shows: QR codes, sent pictures, tool pictures, answer pictures. */
export function shownImages(store: AssistantStore, thread: string, home: string): Set<string> {
  const t = store.thread(thread);
  const folder = store.threadCwd(thread);
  const out = new Set<string>();
  const add = (p: string | null | undefined) => {
    if (p) out.add(expandHome(p, home));
  };
  for (const q of Object.values(t.qr ?? {})) add(q.path);
  for (const a of t.asks) add(elicitationMeta(a.params)?.qr);
  for (const item of t.items) {
    if (item.type === 'userMessage') for (const c of item.content) if (c.type === 'localImage') add(c.path);
    if (item.type === 'mcpToolCall') for (const p of toolDigest(item.result ?? null).paths) if (IMAGE_EXT.test(p)) add(p);
    if (item.type === 'agentMessage') for (const m of markdownTargets(item.text)) if (m.image) add(localTarget(m.target, folder, home));
  }
  return out;
}
