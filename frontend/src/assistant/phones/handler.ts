// Answers paired phones' requests from the assistant store and pushes them its changes. The
// native side delivers each decrypted message as "remote://message" and carries the answers
// back through `remote_send`; what a phone may ask and is told lives here.
import { errorText } from '../../lib/errors.ts';
import { homeFolder, phoneApi, versionCopy } from '../../remote/native/api.ts';
import { assistantFileInfo, assistantReadImage, assistantSaveImage, type FileInfo } from '../api.ts';
import { artifactVersions, type ArtifactVersion } from '../artifacts/api.ts';
import { statusLine, timeText, unseen } from '../artifacts/model.ts';
import { imageCache } from '../files/imageCache.ts';
import { scheduleText } from '../tasks/schedule.ts';
import { taskState, tasksUi } from '../tasks/ui.ts';
import { expandHome, linkedFiles, localTarget, shownImages } from './content.ts';
import { clampSide, domDecoder, scalePicture, type Decoder } from './pictures.ts';
import { toolDigest } from '../chat/digest.ts';
import type { AssistantStore, Item } from '../types.ts';
import {
  assistantInfo, assistantSignature, cardResponse, conversationList, conversationState, defaultCwdOf, listSignature, phoneItem,
  stateSignature, threadEntry,
} from './phoneForm.ts';

/** The most a message to a phone may take (compact JSON, UTF-8): 64 parts of 384 KiB. */
export const MAX_MESSAGE_BYTES = 64 * 393_216;
export const TOO_BIG = '回复太大了，手机上收不下';
const PUSH_DELAY_MS = 150;
const CIDS_KEPT = 100;
const CID_MS = 10 * 60_000;
const READY_WAIT_MS = 60_000;
const TEXT_MAX = 50_000;
const FILE_WINDOW = 2 * 1024 * 1024;
const VERSION_FILES = 50;

type Json = Record<string, unknown>;

interface PhoneState {
  open: string | null;
  openSeq: number;
  opening: string | null;
  sent: Map<string, Item>;
  stateSig: string;
  listSig: string;
  assistantSig: string;
  timer: ReturnType<typeof setTimeout> | null;
  dirty: boolean;
  lastFlush: number;
}

const freshPhone = (): PhoneState => ({
  open: null, openSeq: 0, opening: null, sent: new Map(), stateSig: '', listSig: '', assistantSig: '', timer: null, dirty: false, lastFlush: 0,
});

const obj = (v: unknown): Json => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {});
const textParam = (p: Json, key: string): string => (typeof p[key] === 'string' ? (p[key] as string) : '');

/** Trimmed and cut to `max` UTF-16 units, one less when the cut would split a pair. */
export function cutText(text: string, max: number): string {
  const t = text.trim();
  if (t.length <= max) return t;
  const code = t.charCodeAt(max - 1);
  return t.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

/** The answer as it goes out, or {r, err} when the phone could not take it. */
export function sized(answer: Json): Json {
  const bytes = new TextEncoder().encode(JSON.stringify(answer)).length;
  return bytes > MAX_MESSAGE_BYTES ? { r: answer.r, err: TOO_BIG } : answer;
}

export interface PhoneHandlerOptions {
  /** How long `interrupt` waits for a turn id (ms). */
  turnWaitMs?: number;
  /** The user agent the "hello" answer reads the system from. */
  userAgent?: string;
  /** Decodes and redraws pictures (the page's canvas unless given). */
  decode?: Decoder;
}

export function startPhoneRequests(store: AssistantStore, options: PhoneHandlerOptions = {}): () => void {
  const turnWaitMs = options.turnWaitMs ?? 5000;
  const phones = new Map<string, PhoneState>();
  // Client ids of sends, per phone and id: a second phone's id never matches the first's.
  const cids = new Map<string, { at: number; result: Promise<unknown> }>();
  let stopped = false;
  const unlisteners: (() => void)[] = [];
  const decode = options.decode ?? domDecoder;
  // Extracted copies of file versions, "{path}\n{version id}" → the copy, oldest first.
  const versionFiles = new Map<string, string>();
  let home: Promise<string> | null = null;
  const homeDir = () => {
    // An unresolved home is asked again next time.
    home ??= homeFolder().then((h) => {
      if (!h) home = null;
      return h;
    });
    return home;
  };

  const send = (phone: string, msg: Json) => {
    phoneApi.send(phone, msg).catch(() => {});
  };

  const stateOf = (phone: string) => {
    let s = phones.get(phone);
    if (!s) phones.set(phone, (s = freshPhone()));
    return s;
  };

  const drop = (phone: string) => {
    const s = phones.get(phone);
    if (s?.timer) clearTimeout(s.timer);
    phones.delete(phone);
  };

  // ---- waiting for the assistant ----

  function ready(): Promise<void> {
    const phase = store.get().phase;
    if (phase === 'ready') return Promise.resolve();
    if (phase === 'setup') return Promise.reject(new Error('电脑上的助手还没设置好'));
    if (phase === 'stopped') void store.init();
    return new Promise((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | null = null;
      const finish = (fn: () => void) => {
        unsubscribe();
        if (timer) clearTimeout(timer);
        fn();
      };
      const unsubscribe = store.subscribe(() => {
        const p = store.get().phase;
        if (p === 'ready') finish(resolve);
        else if (p === 'setup') finish(() => reject(new Error('电脑上的助手还没设置好')));
      });
      timer = setTimeout(() => finish(() => reject(new Error('电脑上的助手一直没准备好'))), READY_WAIT_MS);
    });
  }

  const listed = (thread: string) => store.get().threads.some((t) => t.id === thread);

  // ---- the methods ----

  function hello(s: PhoneState): Json {
    const ua = options.userAgent ?? (typeof navigator === 'undefined' ? '' : navigator.userAgent);
    s.assistantSig = assistantSignature(store);
    return { app: '1.1.1', os: /Mac/.test(ua) ? 'mac' : /Windows/.test(ua) ? 'windows' : 'other', assistant: assistantInfo(store) };
  }

  function list(s: PhoneState): Json {
    const snap = store.get();
    s.listSig = listSig(snap);
    return listOf(snap);
  }

  function taskEntries(): Json[] {
    const scheduler = tasksUi().scheduler;
    if (!scheduler) return [];
    const on = store.get().tasksOn ?? false;
    const now = Date.now();
    return scheduler.tasks.map((t) => {
      const state = taskState(t, on, now, scheduler);
      const last = t.runs.length > 0 ? t.runs[t.runs.length - 1]! : null;
      return {
        id: t.id, name: t.name, schedule: scheduleText(t.schedule), enabled: t.enabled, state: state.kind, stateText: state.text, next: t.nextRunAt,
        threadId: t.threadId ?? last?.threadId ?? null, last: last ? { at: last.at, status: last.status, note: last.note, threadId: last.threadId } : null,
      };
    });
  }

  const listOf = (snap: ReturnType<AssistantStore['get']>) => ({ ...conversationList(snap), tasks: taskEntries() });
  const listSig = (snap: ReturnType<AssistantStore['get']>) => `${listSignature(snap)}\n${JSON.stringify(taskEntries())}`;

  async function loaded(thread: string): Promise<void> {
    if (store.thread(thread).items.length > 0 || !listed(thread)) return;
    await ready();
    await store.loadThread(thread);
  }

  async function file(p: Json): Promise<unknown> {
    const thread = textParam(p, 'thread');
    const href = textParam(p, 'href');
    if (!thread || !href) throw new Error('缺少文件');
    const h = await homeDir();
    await loaded(thread);
    const path = localTarget(href, store.threadCwd(thread), h);
    if (!path || !(linkedFiles(store, thread, h).has(path) || store.artifactsOf(thread).some((a) => a.path === path))) throw new Error('这个文件不在会话里');
    const offset = Math.max(0, Math.floor(Number(p.offset) || 0));
    const len = Math.min(Math.max(0, Math.floor(Number(p.len) || 0)), FILE_WINDOW);
    const version = textParam(p, 'version');
    if (!version) return phoneApi.readFile(path, offset, len);
    const key = `${path}\n${version}`;
    const known = versionFiles.get(key);
    if (known) {
      try {
        return await phoneApi.readFile(known, offset, len);
      } catch {
        versionFiles.delete(key);
      }
    }
    const copy = await versionCopy(path, version);
    versionFiles.set(key, copy);
    while (versionFiles.size > VERSION_FILES) versionFiles.delete(versionFiles.keys().next().value as string);
    return phoneApi.readFile(copy, offset, len);
  }

  // The pictures every conversation shows, worked out again only when a conversation changed.
  let shown: { states: unknown; home: string; paths: Set<string> } | null = null;
  function allShown(h: string): Set<string> {
    const states = store.get().threadStates;
    if (shown && shown.states === states && shown.home === h) return shown.paths;
    const paths = new Set<string>();
    for (const id of Object.keys(states)) for (const path of shownImages(store, id, h)) paths.add(path);
    shown = { states, home: h, paths };
    return paths;
  }

  async function imageSource(p: Json): Promise<string> {
    const expert = textParam(p, 'expert');
    if (expert) {
      const skill = (store.get().skills ?? []).find((x) => x.slug === expert);
      if (!skill?.avatar) throw new Error('这位专家没有头像');
      return assistantReadImage(skill.avatar);
    }
    const path = textParam(p, 'path');
    if (path) {
      const h = await homeDir();
      const full = expandHome(path, h);
      if (!allShown(h).has(full)) throw new Error('这张图不在会话里');
      return imageCache.read(full);
    }
    const ref = textParam(p, 'ref');
    if (ref) {
      const m = /^(.*):([^:]+):(u?)(\d+)$/.exec(ref);
      const item = m ? store.thread(m[1]!).items.find((i) => i.id === m[2]) : undefined;
      if (m && item?.type === 'userMessage' && m[3] === 'u') {
        const part = item.content[Number(m[4])] as Json | undefined;
        const url = part && (typeof part.url === 'string' ? part.url : typeof part.image_url === 'string' ? part.image_url : null);
        if (url && url.startsWith('data:')) return url;
      }
      if (m && item?.type === 'mcpToolCall' && m[3] === '') {
        const im = toolDigest(item.result ?? null).images[Number(m[4])];
        if (im) return `data:${im.mimeType || 'image/png'};base64,${im.data}`;
      }
      throw new Error('这张图已经不在了');
    }
    throw new Error('缺少图片');
  }

  async function image(p: Json): Promise<unknown> {
    const data = await imageSource(p);
    return scalePicture(data, clampSide(p.max), decode);
  }

  function needThread(p: Json): string {
    const thread = textParam(p, 'thread');
    if (!thread) throw new Error('缺少会话');
    return thread;
  }

  async function artifacts(p: Json): Promise<Json> {
    const thread = needThread(p);
    await loaded(thread);
    const list = store.artifactsOf(thread);
    if (list.length === 0) return { items: [] };
    const paths = list.map((a) => a.path);
    // Missing information or versions leave those members empty rather than failing the list.
    const [infos, versions] = await Promise.all([
      assistantFileInfo(paths).catch(() => [] as FileInfo[]),
      artifactVersions(paths).catch(() => ({}) as Record<string, ArtifactVersion[]>),
    ]);
    const infoOf = new Map(infos.map((i) => [i.path, i]));
    const marks = store.get().artifactMarks?.[thread] ?? {};
    const now = Date.now();
    return {
      items: list.map((a) => {
        const info = infoOf.get(a.path);
        const mark = marks[a.path];
        const gone = a.deleted || info?.kind === 'missing';
        return {
          path: a.path, name: a.name, kind: a.kind, file: info?.kind ?? 'file', gone,
          size: info?.size ?? null, mtime: info?.mtime ?? null, sub: statusLine(a, info, mark, now),
          unseen: !gone && unseen(mark),
          versions: (versions[a.path] ?? []).map((v) => ({ id: v.id, at: v.at, size: v.size, label: v.label, when: timeText(v.at, now) })),
        };
      }),
    };
  }

  async function artifactThumb(p: Json): Promise<Json> {
    const thread = textParam(p, 'thread');
    const path = textParam(p, 'path');
    if (!thread || !path) throw new Error('缺少文件');
    await loaded(thread);
    if (!store.artifactsOf(thread).some((a) => a.path === path)) throw new Error('这个文件不在会话的产出里');
    const max = Math.min(400, Math.max(48, Math.floor(Number(p.max) || 160)));
    const info = (await assistantFileInfo([path]).catch(() => [] as FileInfo[]))[0];
    const source = info?.kind === 'image' ? path : info?.kind === 'folder' ? info.images?.[0] : undefined;
    if (!source) return { data: null };
    try {
      return (await scalePicture(await imageCache.read(source), max, decode)) as Json;
    } catch {
      return { data: null };
    }
  }

  function task(run: boolean, p: Json): null {
    const scheduler = tasksUi().scheduler;
    const id = textParam(p, 'id');
    const problem = scheduler ? (run ? scheduler.runTaskNow(id, true) : scheduler.toggleTask(id, true)) : '定时任务还没准备好';
    if (problem) throw new Error(problem);
    return null;
  }

  function fromPhoneIds(items: Item[]): string[] {
    const marks = store.get().fromPhone;
    return items.filter((i) => marks[i.id]).map((i) => i.id);
  }

  async function open(s: PhoneState, p: Json): Promise<Json> {
    const thread = textParam(p, 'thread');
    if (!thread) throw new Error('缺少会话');
    const seq = ++s.openSeq;
    s.opening = thread;
    await ready();
    if (!listed(thread)) throw new Error('这个会话在电脑上已经不在了');
    try {
      await store.loadThread(thread);
    } catch (e) {
      if (s.openSeq === seq) s.opening = null;
      throw e;
    }
    store.markRead(thread);
    const items = store.thread(thread).items;
    if (s.openSeq === seq) {
      s.opening = null;
      s.open = thread;
      s.sent = new Map(items.map((i) => [i.id, i]));
      s.stateSig = stateSignature(store, thread);
    }
    const snap = store.get();
    const summary = snap.threads.find((t) => t.id === thread);
    return {
      thread: summary ? threadEntry(snap, summary, defaultCwdOf(snap)) : null,
      items: items.map((i) => phoneItem(thread, i)),
      fromPhone: fromPhoneIds(items),
      ...conversationState(store, thread),
    };
  }

  function close(s: PhoneState, p: Json): null {
    const thread = textParam(p, 'thread');
    if (!thread || thread === s.open || thread === s.opening) {
      s.open = null;
      s.opening = null;
      s.openSeq++;
      s.sent = new Map();
    }
    return null;
  }

  async function sendMessage(p: Json): Promise<Json> {
    await ready();
    const snap = store.get();
    const text = cutText(textParam(p, 'text'), TEXT_MAX);
    const images = (Array.isArray(p.images) ? p.images : []).slice(0, 6).map(obj);
    const sizes = images.map((im) => textParam(im, 'b64').length);
    if (sizes.some((n) => n > 3_000_000) || sizes.reduce((a, b) => a + b, 0) > 18_000_000) throw new Error('图片太大了，少发几张或者换小一点的');
    if (!text && images.length === 0) throw new Error('没有要发的内容');
    const thread = textParam(p, 'thread');
    if (thread && !listed(thread)) throw new Error('这个会话在电脑上已经不在了');
    const attachments = [];
    for (const im of images) {
      const data = textParam(im, 'b64');
      if (!data) throw new Error('图片是空的');
      const ext = textParam(im, 'ext').toLowerCase();
      const path = await assistantSaveImage(data, ['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic'].includes(ext) ? ext : 'jpg');
      attachments.push({ path, kind: 'image' as const });
    }
    const slug = textParam(p, 'expert');
    const skill = (snap.skills ?? []).find((x) => x.slug === slug);
    const cwdAsked = textParam(p, 'cwd');
    const cwd = snap.projects.includes(cwdAsked) ? cwdAsked : snap.draftCwd || defaultCwdOf(snap) || '';
    const modeAsked = textParam(p, 'mode');
    const mode = modeAsked === 'ask' || modeAsked === 'auto' || modeAsked === 'full' ? modeAsked : snap.mode;
    const modelAsked = textParam(p, 'model');
    const model = modelAsked && (snap.models.length === 0 || snap.models.includes(modelAsked)) ? modelAsked : snap.model;
    const effortAsked = textParam(p, 'effort');
    const effort = store.effortsFor(model).includes(effortAsked) ? effortAsked : snap.effort;
    const id = await store.sendTo({
      threadId: thread || null, text, attachments, skill: skill ? { slug: skill.slug, path: skill.path } : null, cwd, model, effort, mode, origin: 'phone',
    });
    return { thread: id };
  }

  function sendOnce(phone: string, p: Json): Promise<unknown> {
    const cid = textParam(p, 'cid').slice(0, 64);
    if (!cid) return sendMessage(p);
    const now = Date.now();
    for (const [k, v] of cids) if (now - v.at > CID_MS) cids.delete(k);
    const key = `${phone}\n${cid}`;
    const known = cids.get(key);
    if (known) return known.result;
    const result = sendMessage(p);
    cids.set(key, { at: now, result });
    while (cids.size > CIDS_KEPT) cids.delete(cids.keys().next().value as string);
    result.catch(() => {
      if (cids.get(key)?.result === result) cids.delete(key);
    });
    return result;
  }

  async function interrupt(p: Json): Promise<null> {
    const thread = textParam(p, 'thread');
    const t = store.thread(thread);
    if (t.busy && !t.turnId) {
      await new Promise<void>((resolve) => {
        const done = () => {
          unsubscribe();
          clearTimeout(timer);
          resolve();
        };
        const unsubscribe = store.subscribe(() => {
          const now = store.thread(thread);
          if (!now.busy || now.turnId) done();
        });
        const timer = setTimeout(done, turnWaitMs);
      });
      const now = store.thread(thread);
      if (now.busy && !now.turnId) throw new Error('这一轮还没开始，稍后再停');
    }
    await store.interruptThread(thread);
    return null;
  }

  async function answer(p: Json): Promise<null> {
    const thread = textParam(p, 'thread');
    const key = typeof p.key === 'number' ? p.key : Number(p.key);
    const ask = store.thread(thread).asks.find((a) => a.key === key);
    if (!ask) throw new Error('这个请求已经处理过了');
    const option = textParam(p, 'option');
    if (ask.method === 'mcpServer/elicitation/request' && option === 'session') {
      store.allowToolForSession(ask);
      store.answer(ask, { action: 'accept', content: {}, _meta: null });
      return null;
    }
    const response = await cardResponse(ask, option, obj(p.answers));
    if (response === null) throw new Error('不认识这个选项');
    store.answer(ask, response);
    return null;
  }

  const METHODS: Record<string, (phone: string, s: PhoneState, p: Json) => unknown> = {
    hello: (_, s) => hello(s),
    list: (_, s) => list(s),
    open: (_, s, p) => open(s, p),
    close: (_, s, p) => close(s, p),
    send: (phone, _, p) => sendOnce(phone, p),
    interrupt: (_, __, p) => interrupt(p),
    answer: (_, __, p) => answer(p),
    image: (_, __, p) => image(p),
    file: (_, __, p) => file(p),
    artifacts: (_, __, p) => artifacts(p),
    'artifacts.thumb': (_, __, p) => artifactThumb(p),
    'artifacts.seen': (_, __, p) => {
      store.markArtifactsSeen(needThread(p));
      return null;
    },
    'tasks.run': (_, __, p) => task(true, p),
    'tasks.toggle': (_, __, p) => task(false, p),
  };

  async function request(phone: string, msg: unknown) {
    const m = obj(msg);
    if (typeof m.q !== 'string' || typeof m.m !== 'string') return;
    const s = stateOf(phone);
    const method = METHODS[m.m];
    let out: Json;
    try {
      if (!method) throw new Error(`电脑上的 Virelo 不认识这个请求（${m.m}），可能需要更新`);
      out = { r: m.q, ok: (await method(phone, s, obj(m.p ?? {}))) ?? null };
    } catch (e) {
      out = { r: m.q, err: errorText(e) };
    }
    if (!stopped) send(phone, sized(out));
  }

  // ---- pushing changes ----

  function push(phone: string, s: PhoneState) {
    if (phones.get(phone) !== s) return;
    s.dirty = false;
    s.lastFlush = Date.now();
    if (s.timer) clearTimeout(s.timer);
    s.timer = null;
    const snap = store.get();
    if (s.open) {
      const thread = s.open;
      if (store.thread(thread).unread) store.markRead(thread);
      const items = store.thread(thread).items;
      const changed = items.filter((i) => s.sent.get(i.id) !== i);
      const ids = new Set(items.map((i) => i.id));
      const removed = [...s.sent.keys()].filter((id) => !ids.has(id));
      if (changed.length > 0 || removed.length > 0) {
        s.sent = new Map(items.map((i) => [i.id, i]));
        send(phone, { ev: 'items', p: { thread, items: changed.map((i) => phoneItem(thread, i)), removed, fromPhone: fromPhoneIds(changed) } });
      }
      const sig = stateSignature(store, thread);
      if (sig !== s.stateSig) {
        s.stateSig = sig;
        send(phone, { ev: 'state', p: { thread, ...conversationState(store, thread) } });
      }
    }
    const nextListSig = listSig(snap);
    if (nextListSig !== s.listSig) {
      s.listSig = nextListSig;
      send(phone, { ev: 'list', p: listOf(snap) });
    }
    const assistantSig = assistantSignature(store);
    if (assistantSig !== s.assistantSig) {
      s.assistantSig = assistantSig;
      send(phone, { ev: 'assistant', p: assistantInfo(store) });
    }
  }

  const onChange = () => {
    for (const [phone, s] of phones) {
      s.dirty = true;
      if (!s.timer) s.timer = setTimeout(() => push(phone, s), PUSH_DELAY_MS);
    }
  };

  const onTick = () => {
    const now = Date.now();
    for (const [phone, s] of phones) if (s.dirty && now - s.lastFlush >= PUSH_DELAY_MS) push(phone, s);
  };

  const keep = (p: Promise<() => void>) =>
    p.then(
      (un) => {
        if (stopped) un();
        else unlisteners.push(un);
      },
      () => {},
    );
  keep(phoneApi.onMessage(({ phone, msg }) => void request(phone, msg)));
  keep(phoneApi.onSession(({ phone, up }) => {
    drop(phone);
    if (up) phones.set(phone, freshPhone());
  }));
  keep(phoneApi.onTick(onTick));
  unlisteners.push(store.subscribe(onChange));

  return () => {
    stopped = true;
    for (const un of unlisteners.splice(0)) un();
    for (const phone of [...phones.keys()]) drop(phone);
  };
}

