// The remote screens' texts, drawn from the status and the time.
import type { RemotePhone, RemoteStatus } from './native/api.ts';

/** Phones with a live encrypted session, and only while remote control is on. */
export function connectedPhones(s: RemoteStatus | null): RemotePhone[] {
  return s && s.enabled ? s.phones.filter((p) => p.connected) : [];
}

const names = (phones: RemotePhone[]) => phones.map((p) => p.name).join('、');

/** "m:ss" until `expires` (Unix seconds), never below 0:00. */
export function countdown(expires: number, nowMs: number): string {
  const s = Math.max(0, Math.floor(expires - Math.floor(nowMs / 1000)));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function lastSeenText(t: number, nowMs: number): string {
  if (!t) return '从没连过';
  const age = Math.floor(nowMs / 1000) - t;
  if (age < 60) return '刚刚';
  if (age < 3600) return `${Math.floor(age / 60)} 分钟前`;
  if (age < 86400) return `${Math.floor(age / 3600)} 小时前`;
  return `${Math.floor(age / 86400)} 天前`;
}

export function phoneLine(p: RemotePhone, nowMs: number): string {
  if (p.connected) return '正连着这台电脑';
  if (p.online) return '在线，正在建立加密连接…';
  return `上次连接：${lastSeenText(p.last_seen, nowMs)} · ${new Date(p.paired_at * 1000).toLocaleDateString('zh-CN')} 配对`;
}

export type ButtonState = 'off' | 'live' | 'ask' | 'error' | 'idle';

export function buttonState(s: RemoteStatus | null): ButtonState {
  if (!s || !s.enabled) return 'off';
  if (connectedPhones(s).length > 0) return 'live';
  if (s.asking.length > 0) return 'ask';
  if (s.state === 'error') return 'error';
  return 'idle';
}

export function buttonTitle(s: RemoteStatus | null): string {
  const state = buttonState(s);
  if (state === 'live') return `${names(connectedPhones(s))} 正连着这台电脑（手机远程）`;
  if (state === 'ask') return '有手机扫了码，在等你同意配对';
  if (state === 'error') return `手机远程连不上：${s?.error || '中继连不上'}`;
  if (s && s.phones.length > 0) return state === 'idle' ? `手机远程已打开，${names(s.phones)} 现在没连着` : '手机远程关着（点开看看）';
  return '连接手机：显示二维码，用 iPhone 上的 Virelo 扫一下，就能在手机上用这台电脑的助手';
}

export function menuHeading(s: RemoteStatus): string {
  if (!s.enabled) return '手机远程 · 关着';
  if (s.state === 'online') {
    const n = connectedPhones(s).length;
    return n > 0 ? `手机远程 · ${n} 台手机连着` : '手机远程 · 已就绪';
  }
  if (s.state === 'error') return '手机远程 · 暂时连不上中继';
  return '手机远程 · 正在连接…';
}

export function pillText(connected: RemotePhone[]): string {
  return connected.length === 1 ? `${connected[0]!.name} 已连接` : `${connected.length} 台手机已连接`;
}

export const pillTitle = (connected: RemotePhone[]) => `${names(connected)} 正连着这台电脑（手机远程）`;

/** The settings switch's description. */
export function enabledDesc(s: RemoteStatus): string {
  if (!s.enabled) return '关着：手机连不上这台电脑';
  if (s.state === 'online') {
    const n = connectedPhones(s).length;
    if (n > 0) return `已就绪 · ${n} 台手机正连着`;
    return s.phones.length > 0 ? '已就绪，手机打开 Virelo 就能连上' : '已就绪，可以配对手机了';
  }
  if (s.state === 'error') return `暂时连不上中继，会自动重试（${s.error || '未知原因'}）`;
  return '正在连接中继…';
}

export function pairRowDesc(s: RemoteStatus): string {
  if (!s.enabled) return '先打开上面的「允许手机远程操作」';
  if (s.state !== 'online') return '连上中继以后才能配对';
  return '在电脑上显示一个二维码，用手机上的 Virelo 扫一下';
}

/** The command palette's remote entry: its label and side note. */
export function paletteEntry(s: RemoteStatus | null): { label: string; aside?: string } {
  const paired = (s?.phones.length ?? 0) > 0;
  const label = paired ? '手机远程' : '连接手机（扫码配对）';
  const connected = connectedPhones(s);
  if (connected.length > 0) return { label, aside: `${names(connected)} 已连接` };
  if (s?.enabled) return { label, aside: '已打开' };
  return { label };
}
