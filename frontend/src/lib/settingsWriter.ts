// The one writer of `settings.json` on the front end. Several screens change settings (the
// network panel's takeover switch, the settings pages, the task editor) and so do the native
// side and the tray. A whole-object write from a stale copy would undo their changes, so every
// write re-reads the settings, applies only its own patch and sends that, one write at a time.
import { getSettings, setSettings, type Settings } from '../settings/api.ts';

export type SettingsPatch = Partial<Settings>;

export const PORT_MIN = 1024;
export const PORT_MAX = 65535;

export function validPort(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= PORT_MIN && value <= PORT_MAX;
}

/** The settings with the patch applied; a port outside 1024–65535 keeps the stored one. */
export function applyPatch(current: Settings, patch: SettingsPatch): Settings {
  const next: Settings = { ...current };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) continue;
    if (key === 'mixed_port' && !validPort(value)) continue;
    next[key] = value;
  }
  return next;
}

export interface SettingsWriter {
  /** Writes the patch over the current settings. Resolves with what was sent. */
  update(patch: SettingsPatch): Promise<Settings>;
}

export function createSettingsWriter(
  read: () => Promise<Settings> = getSettings,
  write: (settings: Settings) => Promise<unknown> = setSettings,
): SettingsWriter {
  let last: Promise<unknown> = Promise.resolve();
  return {
    update(patch) {
      const run = async () => {
        const next = applyPatch(await read(), patch);
        await write(next);
        return next;
      };
      const result = last.then(run, run);
      last = result.catch(() => undefined);
      return result;
    },
  };
}

/** The page's writer. */
export const settingsWriter = createSettingsWriter();
