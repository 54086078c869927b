// The settings window's commands: the settings themselves, and the diagnosis, logs and about
// pages it holds.
import type { Mode, UpdateStatus } from '../connection/api.ts';
import { invoke } from '../lib/bridge.ts';

export type { SettingsIntent, SettingsPageId } from './catalogue.ts';

/** `settings.json` as `get_settings` answers it and `set_settings` takes it (all fields). */
export interface Settings {
  autostart: boolean;
  auto_connect: boolean;
  mode: Mode;
  mixed_port: number;
  tun: boolean;
  assistant: Record<string, unknown>;
  computer: Record<string, unknown>;
  [key: string]: unknown;
}

export const getSettings = () => invoke<Settings>('get_settings');
export const setSettings = (settings: Settings) => invoke<null>('set_settings', { settings });
export const getLogs = () => invoke('get_logs');
export const revealLogs = () => invoke<null>('reveal_logs');
export const runDiagnostics = () => invoke('run_diagnostics');
export const checkUpdate = () => invoke<UpdateStatus>('check_update');
export const installUpdate = () => invoke('install_update');
