import { useEffect, useRef } from 'react';
import { isComposing } from '../lib/composition.ts';
import type { ShowToast } from '../lib/toast.tsx';
import type { Status } from '../connection/api.ts';
import { settingsEntry, type SettingsIntent, type SettingsPageId } from './catalogue.ts';
import './settings.css';

export interface SettingsWindowProps {
  status: Status;
  initial: SettingsPageId;
  intent: SettingsIntent | null;
  onClose: () => void;
  showToast: ShowToast;
  refresh: () => Promise<void>;
}

/**
 * The settings window over the main window: the frame that opens at a page and closes on
 * Escape or a click on the backdrop. The navigation and the pages themselves fill it later.
 */
export function SettingsWindow({ initial, intent, onClose }: SettingsWindowProps) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    // Bubble phase: a dialog opened over the settings window takes Escape first.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !isComposing(e)) closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const entry = settingsEntry(initial);
  return (
    <div
      className="settings-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeRef.current();
      }}
    >
      <div
        className="settings-window"
        role="dialog"
        aria-label="设置"
        data-page={entry.id}
        data-intent={intent ?? undefined}
      >
        <nav className="settings-nav" aria-label="设置页面" />
        <section className="settings-body">
          <h2 className="settings-heading">{entry.label}</h2>
        </section>
      </div>
    </div>
  );
}
