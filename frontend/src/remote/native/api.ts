// Remote control's native side as the pairing screens use it: the status, the commands that
// change it and the event that carries it. Every answer is checked before a view uses it.
import { invoke, listen, type Unlisten } from '../../lib/bridge.ts';

export type RelayState = 'off' | 'connecting' | 'online' | 'error';

export interface RemotePhone {
  id: string;
  name: string;
  paired_at: number;
  last_seen: number;
  online: boolean;
  connected: boolean;
}

export interface PairingOffer {
  qr: string;
  expires: number;
}

export interface PhoneAsk {
  id: string;
  name: string;
  code: string;
  expires: number;
}

export interface RemoteStatus {
  enabled: boolean;
  state: RelayState;
  error: string | null;
  name: string;
  keep_awake: boolean;
  phones: RemotePhone[];
  pairing: PairingOffer | null;
  asking: PhoneAsk[];
}

const STATES: readonly string[] = ['off', 'connecting', 'online', 'error'];
const BAD = '手机远程的状态看不懂';

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The offer {qr, expires}, or null when it is not one. */
export function readOffer(v: unknown): PairingOffer | null {
  if (!isObject(v) || typeof v.qr !== 'string' || v.qr === '' || typeof v.expires !== 'number') return null;
  return { qr: v.qr, expires: v.expires };
}

/** The status object, checked member by member; phones and asks without an id are left out. */
export function readRemoteStatus(v: unknown): RemoteStatus {
  if (!isObject(v) || typeof v.enabled !== 'boolean' || !Array.isArray(v.phones)) throw new Error(BAD);
  const phones = v.phones.filter(isObject).filter((p) => typeof p.id === 'string' && p.id !== '').map<RemotePhone>((p) => ({
    id: p.id as string,
    name: text(p.name) || '手机',
    paired_at: num(p.paired_at),
    last_seen: num(p.last_seen),
    online: p.online === true,
    connected: p.connected === true,
  }));
  const asking = (Array.isArray(v.asking) ? v.asking : []).filter(isObject).filter((a) => typeof a.id === 'string' && a.id !== '').map<PhoneAsk>((a) => ({
    id: a.id as string,
    name: text(a.name) || '手机',
    code: text(a.code),
    expires: num(a.expires),
  }));
  return {
    enabled: v.enabled,
    state: STATES.includes(v.state as string) ? (v.state as RelayState) : 'off',
    error: typeof v.error === 'string' && v.error !== '' ? v.error : null,
    name: text(v.name),
    keep_awake: v.keep_awake === true,
    phones,
    pairing: readOffer(v.pairing),
    asking,
  };
}

const status = async (answer: Promise<unknown>): Promise<RemoteStatus> => readRemoteStatus(await answer);

export const remoteApi = {
  status: (): Promise<RemoteStatus> => status(invoke('remote_status')),
  setEnabled: (on: boolean): Promise<RemoteStatus> => status(invoke('remote_set_enabled', { on })),
  setKeepAwake: (on: boolean): Promise<RemoteStatus> => status(invoke('remote_set_keep_awake', { on })),
  setName: (name: string): Promise<RemoteStatus> => status(invoke('remote_set_name', { name })),
  decide: (phone: string, allow: boolean): Promise<RemoteStatus> => status(invoke('remote_pair_decide', { phone, allow })),
  revoke: (phone: string): Promise<RemoteStatus> => status(invoke('remote_revoke', { phone })),
  pairBegin: async (): Promise<PairingOffer> => {
    const offer = readOffer(await invoke('remote_pair_begin'));
    if (!offer) throw new Error('二维码没生成出来');
    return offer;
  },
  pairCancel: (): Promise<void> => invoke<void>('remote_pair_cancel'),
  /** Every "remote://status"; a payload that is not a status is skipped. */
  onStatus: (fn: (s: RemoteStatus) => void): Promise<Unlisten> =>
    listen<unknown>('remote://status', (e) => {
      let s: RemoteStatus;
      try {
        s = readRemoteStatus(e.payload);
      } catch {
        return;
      }
      fn(s);
    }),
};

export interface PhoneMessage {
  phone: string;
  msg: unknown;
}

export interface PhoneSession {
  phone: string;
  up: boolean;
}

/** What the phone request handler uses: its three events and the two commands it calls. */
export const phoneApi = {
  /** Queues a message for one phone; the delivery is not confirmed. */
  send: (phone: string, msg: unknown): Promise<void> => invoke<void>('remote_send', { phone, msg }),
  readFile: (path: string, offset: number, len: number): Promise<unknown> => invoke('remote_read_file', { path, offset, len }),
  onMessage: (fn: (m: PhoneMessage) => void): Promise<Unlisten> =>
    listen<unknown>('remote://message', (e) => {
      const p = e.payload as Record<string, unknown> | null;
      if (p && typeof p === 'object' && typeof p.phone === 'string') fn({ phone: p.phone, msg: p.msg });
    }),
  onSession: (fn: (s: PhoneSession) => void): Promise<Unlisten> =>
    listen<unknown>('remote://session', (e) => {
      const p = e.payload as Record<string, unknown> | null;
      if (p && typeof p === 'object' && typeof p.phone === 'string') fn({ phone: p.phone, up: p.up === true });
    }),
  onTick: (fn: () => void): Promise<Unlisten> => listen('remote://tick', () => fn()),
};

/** The user's home folder as the shell's path service gives it; "" when it cannot. */
export function homeFolder(): Promise<string> {
  return invoke<unknown>('plugin:path|resolve_directory', { directory: 'home' }).then(
    (v) => (typeof v === 'string' ? v : ''),
    () => '',
  );
}

/** A copy of one version of a produced file, for reading it. */
export const versionCopy = (path: string, id: string): Promise<string> => invoke<string>('artifact_version_path', { path, id });
