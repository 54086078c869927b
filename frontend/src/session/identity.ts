// What names a session window and its launcher: the title, the lead expert, the window name and
// the session icon, and the two actions that open and pin a conversation.
import { invoke } from '../lib/bridge.ts';
import { errorText } from '../lib/errors.ts';
import { isMacUserAgent } from '../lib/platform.ts';
import type { ShowToast } from '../lib/toast.tsx';
import { assistantReadImage } from '../assistant/api.ts';
import type { PersonalSkill } from '../assistant/experts/api.ts';
import { displayName as expertName, threadSkills } from '../assistant/experts/model.ts';
import { roundRect } from '../assistant/experts/poster.ts';
import type { AssistantSnapshot } from '../assistant/types.ts';
import { displayName } from '../assistant/useAssistant.ts';

export interface SessionNames {
  title: string;
  lead: PersonalSkill | null;
  windowName: string;
}

export function sessionNames(snap: AssistantSnapshot, tid: string): SessionNames {
  const summary = snap.threads.find((t) => t.id === tid);
  const title = summary ? displayName(summary) : '会话';
  const lead = threadSkills(snap.skills ?? [], snap.skillUse ?? {}, tid)[0] ?? null;
  return { title, lead, windowName: lead ? `${expertName(lead)} · ${title}` : title };
}

const SIDE = 1024;
const FONTS = '-apple-system, "PingFang SC", "Segoe UI", "Microsoft YaHei", sans-serif';
const APP_MARK =
  'data:image/svg+xml;utf8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32"><rect x="1" y="1" width="30" height="30" rx="8" fill="#2f6bff"/><path d="M9.5 10l6.5 13 6.5-13" fill="none" stroke="#fff" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  );

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('图读不出来'));
    img.src = src;
  });
}

/** The 1024-pixel session icon as a PNG data URL: the lead expert's avatar or a letter, with the app's badge. */
export async function drawSessionIcon(names: SessionNames, mac = isMacUserAgent()): Promise<string> {
  const canvas = document.createElement('canvas');
  canvas.width = SIDE;
  canvas.height = SIDE;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('画不了图标');
  const margin = mac ? 100 : 36;
  const side = SIDE - 2 * margin;
  const radius = mac ? 185 : 190;
  ctx.save();
  roundRect(ctx, margin, margin, side, side, radius);
  ctx.clip();
  let avatar: HTMLImageElement | null = null;
  if (names.lead?.avatar) {
    try {
      avatar = await loadImage(await assistantReadImage(names.lead.avatar));
    } catch {
      avatar = null;
    }
  }
  if (avatar) {
    const scale = Math.max(side / avatar.width, side / avatar.height);
    const w = avatar.width * scale;
    const h = avatar.height * scale;
    ctx.drawImage(avatar, margin + (side - w) / 2, margin + (side - h) / 2, w, h);
  } else {
    const gradient = ctx.createLinearGradient(margin, margin, margin + side, margin + side);
    gradient.addColorStop(0, '#4f7cff');
    gradient.addColorStop(1, '#2f4fd8');
    ctx.fillStyle = gradient;
    ctx.fillRect(margin, margin, side, side);
    const source = (names.lead ? expertName(names.lead) : names.title).trim();
    ctx.fillStyle = '#ffffff';
    ctx.font = `600 ${Math.round(side * 0.52)}px ${FONTS}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText([...source][0] ?? '✦', SIDE / 2, SIDE / 2 + side * 0.03);
  }
  ctx.restore();
  const mark = await loadImage(APP_MARK);
  const x = Math.round(side * 0.3);
  const corner = margin + side - x + Math.round(x * 0.12);
  const j = Math.round(x * 0.07);
  ctx.fillStyle = '#ffffff';
  roundRect(ctx, corner - j, corner - j, x + 2 * j, x + 2 * j, (x + 2 * j) * 0.24);
  ctx.fill();
  ctx.save();
  roundRect(ctx, corner, corner, x, x, x * 0.22);
  ctx.clip();
  ctx.drawImage(mark, corner, corner, x, x);
  ctx.restore();
  return canvas.toDataURL('image/png');
}

/** Opens the conversation in its own window; a failure is shown as "没打开：…". */
export function openInWindow(threadId: string, showToast: ShowToast): Promise<void> {
  return invoke<null>('session_open', { threadId }).then(
    () => {},
    (err: unknown) => showToast(`没打开：${errorText(err)}`),
  );
}

/** The toast after pinning, from the launcher's path: a macOS bundle or another system's shortcut. */
export function pinnedText(path: string): string {
  const last = path.split(/[\\/]/).filter(Boolean).pop() ?? path;
  if (last.toLowerCase().endsWith('.lnk')) {
    return `已放到桌面：${last.slice(0, -4)}。双击打开后，在任务栏上右键还能「固定到任务栏」`;
  }
  const name = last.endsWith('.app') ? last.slice(0, -4) : last;
  return `已放到桌面：${name}。双击就打开这个会话，也可以拖进程序坞`;
}

/** Puts a launcher of the conversation on the Desktop and says where it went, or why not. */
export async function pinToDesktop(
  snap: AssistantSnapshot,
  threadId: string,
  showToast: ShowToast,
  draw: (names: SessionNames) => Promise<string> = drawSessionIcon,
): Promise<void> {
  try {
    const names = sessionNames(snap, threadId);
    const png = await draw(names);
    const path = await invoke<string>('session_pin', { threadId, name: names.windowName, png });
    showToast(pinnedText(path));
  } catch (err) {
    showToast(`没放成：${errorText(err)}`);
  }
}
