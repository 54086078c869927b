// The connection's commands and the status reply. Every feature folder keeps its commands in
// its own `api.ts` like this one: thin wrappers over the bridge's `invoke`, each returning the
// command's promise unchanged (it resolves with the JSON result and rejects with the error text),
// beside the shapes of their replies. Other features read these shapes from here; only
// lib/bridge.ts knows the shell.
import { invoke } from '../lib/bridge.ts';

export type Phase = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'error';
export type Mode = 'rule' | 'global';

export interface ProfileMeta {
  name: string;
  user_id: string;
  expires_at: string | null;
  last_sync: number | null;
  update_interval: number;
  endpoints: string[];
  node_count: number;
  blocked_reason: string | null;
  latest_version: string | null;
  min_version: string | null;
  download_url: string | null;
}

export interface NodeEntry {
  name: string;
  delay: number | null;
}

export interface ServiceStatus {
  installed: boolean;
  running: boolean;
  version: string | null;
  core_running: boolean;
  needs_update: boolean;
}

/** The update member of the status; `check_update` answers the same shape. */
export interface UpdateStatus {
  available: boolean;
  version: string | null;
  notes: string | null;
  date: string | null;
  installing: boolean;
  stage?: string | null;
  downloaded?: number;
  total?: number | null;
  error: string | null;
}

/** The reply of `get_status`: the connection, with the profile, service and update beside it. */
export interface Status {
  phase: Phase;
  error: string | null;
  mode: Mode;
  has_profile: boolean;
  profile: ProfileMeta | null;
  node: string | null;
  auto_now: string | null;
  nodes: NodeEntry[];
  up_speed: number;
  down_speed: number;
  up_total: number;
  down_total: number;
  mixed_port: number;
  sysproxy: boolean;
  core_version: string | null;
  app_version: string;
  syncing: boolean;
  tun: boolean;
  tun_active: boolean;
  service: ServiceStatus;
  update: UpdateStatus;
  outdated: boolean;
}

/** What the main window shows before the first status reply: no profile, nothing running. */
export const PLACEHOLDER_STATUS: Status = Object.freeze({
  phase: 'idle',
  error: null,
  mode: 'rule',
  has_profile: false,
  profile: null,
  node: null,
  auto_now: null,
  nodes: [],
  up_speed: 0,
  down_speed: 0,
  up_total: 0,
  down_total: 0,
  mixed_port: 0,
  sysproxy: false,
  core_version: null,
  app_version: '',
  syncing: false,
  tun: false,
  tun_active: false,
  service: { installed: false, running: false, version: null, core_running: false, needs_update: false },
  update: { available: false, version: null, notes: null, date: null, installing: false, error: null },
  outdated: false,
}) as Status;

export type ProbeSiteId = 'baidu' | 'google' | 'youtube' | 'chatgpt' | 'whatsapp' | 'instagram' | 'tiktok';

export interface ReachItem {
  id: string;
  ok: boolean;
  ms?: number | null;
  error?: string | null;
}

/** The reply of `probe_reach`. */
export interface ReachReport {
  via: 'line' | 'direct';
  at: number;
  items: ReachItem[];
}

/** The reply of `sync_now`. */
export interface SyncResult {
  meta: ProfileMeta;
  changed: boolean;
}

export const getStatus = () => invoke<Status>('get_status');
export const connect = () => invoke<null>('connect');
export const disconnect = () => invoke<null>('disconnect');
export const setMode = (mode: Mode) => invoke<null>('set_mode', { mode });
export const selectNode = (name: string) => invoke<null>('select_node', { name });
export const testLatency = () => invoke<Record<string, number>>('test_latency');
export const syncNow = () => invoke<SyncResult>('sync_now');
export const probeReach = () => invoke<ReachReport>('probe_reach');
export const installService = () => invoke<ServiceStatus>('install_service');
export const uninstallService = () => invoke<null>('uninstall_service');
