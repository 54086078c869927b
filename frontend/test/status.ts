import { PLACEHOLDER_STATUS, type ProfileMeta, type ReachReport, type Status } from '../src/connection/api.ts';

export function profile(over: Partial<ProfileMeta> = {}): ProfileMeta {
  return {
    name: 'Virelo',
    user_id: 'u1',
    expires_at: null,
    last_sync: null,
    update_interval: 3600,
    endpoints: [],
    node_count: 3,
    blocked_reason: null,
    latest_version: null,
    min_version: null,
    download_url: null,
    ...over,
  };
}

/** A status with a profile, idle, overridden by `over` (a `profile` member is merged). */
export function status(over: Omit<Partial<Status>, 'profile'> & { profile?: Partial<ProfileMeta> | null } = {}): Status {
  const { profile: p, ...rest } = over;
  return {
    ...PLACEHOLDER_STATUS,
    has_profile: true,
    app_version: '1.1.1',
    mixed_port: 17890,
    ...rest,
    profile: p === null ? null : profile(p ?? {}),
  };
}

type Item = { id: string; ok: boolean; ms?: number | null; error?: string | null };

/** A probe reply: `ok` lists the sites that opened, every other site failed. */
export function report(via: 'line' | 'direct', ok: string[], at = Math.floor(Date.now() / 1000)): ReachReport {
  const ids = ['baidu', 'google', 'youtube', 'chatgpt', 'whatsapp', 'instagram', 'tiktok'];
  const items: Item[] = ids.map((id, i) =>
    ok.includes(id) ? { id, ok: true, ms: 100 + i * 10, error: null } : { id, ok: false, ms: null, error: '连接超时' },
  );
  return { via, at, items };
}

export const FOREIGN = ['google', 'youtube', 'chatgpt', 'whatsapp', 'instagram', 'tiktok'];
