// The remote status one window shares: loaded by the first view that shows it, replaced by
// every "remote://status" and by every command that answers a status. And the window-wide
// state of the pairing dialog: whether it is shown, and whether it was asked for with
// automatic enabling (which keeps the phone ask dialog out of its way).
import { useSyncExternalStore } from 'react';
import { remoteApi, type RemoteStatus } from './native/api.ts';

type Listener = () => void;

class Shared<T> {
  private subs = new Set<Listener>();
  constructor(public value: T) {}
  set(v: T): void {
    this.value = v;
    for (const fn of [...this.subs]) fn();
  }
  subscribe(fn: Listener, first?: () => void, last?: () => void): () => void {
    this.subs.add(fn);
    if (this.subs.size === 1) first?.();
    return () => {
      this.subs.delete(fn);
      if (this.subs.size === 0) last?.();
    };
  }
}

const status = new Shared<RemoteStatus | null>(null);
let generation = 0;
let unlisten: (() => void) | null = null;

// The first view loads the status and listens; when the last view goes, the cache empties, so
// a window that shows the screens again starts from the native side's word.
function load(): void {
  const gen = ++generation;
  let evented = false;
  remoteApi
    .onStatus((s) => {
      if (gen !== generation) return;
      evented = true;
      status.set(s);
    })
    .then(
      (un) => {
        if (gen === generation) unlisten = un;
        else un();
      },
      () => {},
    );
  remoteApi.status().then(
    (s) => {
      if (gen === generation && !evented) status.set(s);
    },
    () => {},
  );
}

function unload(): void {
  generation++;
  unlisten?.();
  unlisten = null;
  status.value = null;
}

const subscribeStatus = (fn: Listener) => status.subscribe(fn, load, unload);

/** The window's remote status; null until it is known. */
export function useRemoteStatus(): RemoteStatus | null {
  return useSyncExternalStore(subscribeStatus, () => status.value);
}

/** Runs a command that answers a status, and keeps that answer as the window's status. */
export async function applying(run: Promise<RemoteStatus>): Promise<RemoteStatus> {
  const s = await run;
  status.set(s);
  return s;
}

export interface PairingRequest {
  /** Switch remote control on once the status shows it off. */
  auto: boolean;
}

interface DialogState {
  request: PairingRequest | null;
  open: boolean;
}

const dialog = new Shared<DialogState>({ request: null, open: false });

/** Shows the pairing dialog (a second request while it shows changes nothing). */
export function openPairing(auto: boolean): void {
  if (dialog.value.request) return;
  dialog.set({ ...dialog.value, request: { auto } });
}

export function pairingShown(open: boolean): void {
  dialog.set(open ? { ...dialog.value, open } : { request: null, open: false });
}

export function usePairingDialog(): DialogState {
  return useSyncExternalStore((fn) => dialog.subscribe(fn), () => dialog.value);
}
