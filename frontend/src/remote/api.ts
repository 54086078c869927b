// What other features use of remote control's screens: the sidebar button, the main head's
// pill, the dialogs the main window hosts, the settings page, and the palette's entry.
import { openPairing, useRemoteStatus } from './status.ts';
import { openRemoteSettings } from './RemoteButton.tsx';
import { paletteEntry } from './text.ts';
import './remote.css';

export { RemoteButton, RemotePill } from './RemoteButton.tsx';
export { RemoteDialogs } from './PairingDialog.tsx';
export { RemotePage } from './RemotePage.tsx';
export { openPairing, openRemoteSettings };

export interface RemoteAction {
  label: string;
  aside?: string;
  run: () => void;
}

const pairWithEnabling = () => openPairing(true);

/** The palette's remote entry: the settings page once phones are paired, else pairing. */
export function useRemoteAction(): RemoteAction {
  const s = useRemoteStatus();
  const paired = (s?.phones.length ?? 0) > 0;
  return { ...paletteEntry(s), run: paired ? openRemoteSettings : pairWithEnabling };
}
