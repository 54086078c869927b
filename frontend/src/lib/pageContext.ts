import type { Status } from '../connection/api.ts';
import type { ShowToast } from './toast.tsx';
import type { Settings, SettingsIntent, SettingsPageId } from '../settings/api.ts';
import type { SettingsPatch } from './settingsWriter.ts';

/** What the settings window hands every page it shows. */
export interface SettingsPageContext {
  status: Status;
  /** The window's copy of `get_settings`; null until it arrives (or when it failed). */
  settings: Settings | null;
  /** Writes a patch through the one settings writer; does nothing before the copy arrives. */
  update: (patch: SettingsPatch) => Promise<void>;
  /** The assistant store's status (`assistant_status`), null while it is not known. */
  assistant: Record<string, unknown> | null;
  showToast: ShowToast;
  refresh: () => Promise<void>;
  intent: SettingsIntent | null;
  goto: (page: SettingsPageId) => void;
}
