// Voice input's face: what other features use of it (the composer's microphone button, panel
// and controller, the settings row), beside its native side: the six commands and five events.
import { invoke, listen, type Unlisten } from '../lib/bridge.ts';

// The views import voiceApi below from this file; neither side uses the other while the
// modules load, so the cycle is harmless.
export { LISTENING_PLACEHOLDER, MicButton, VoicePanel, useVoice, voiceController } from './views.tsx';
export type { VoiceController } from './controller.ts';
export { VoiceSettingsRow } from './VoiceSettingsRow.tsx';

export interface VoiceStatus {
  installed: boolean;
  platform: string;
  download_bytes: number;
  error: string | null;
  listening: boolean;
}

export interface VoiceProgress {
  name: string;
  index: number;
  total: number;
  done_bytes: number;
  total_bytes: number;
}

export interface VoiceEnded {
  serial: number;
  text: string;
  reason: string;
  error: string | null;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The status answer, checked member by member. */
export function readVoiceStatus(v: unknown): VoiceStatus {
  if (!isObject(v) || typeof v.installed !== 'boolean' || typeof v.download_bytes !== 'number') {
    throw new Error('语音组件状态看不懂');
  }
  return {
    installed: v.installed,
    platform: typeof v.platform === 'string' ? v.platform : '',
    download_bytes: v.download_bytes,
    error: typeof v.error === 'string' ? v.error : null,
    listening: v.listening === true,
  };
}

export const voiceApi = {
  status: async (): Promise<VoiceStatus> => readVoiceStatus(await invoke('voice_status')),
  install: (): Promise<void> => invoke<void>('voice_install'),
  remove: (): Promise<void> => invoke<void>('voice_remove'),
  start: async (): Promise<number> => {
    const serial = await invoke('voice_start');
    if (typeof serial !== 'number') throw new Error('语音输入没回编号');
    return serial;
  },
  stop: async (): Promise<string | null> => {
    const text = await invoke('voice_stop');
    return typeof text === 'string' ? text : null;
  },
  cancel: (): Promise<void> => invoke<void>('voice_cancel'),
  onText: (fn: (serial: number, text: string) => void): Promise<Unlisten> =>
    listen<unknown>('voice://text', (e) => {
      const p = e.payload;
      if (isObject(p) && typeof p.serial === 'number' && typeof p.text === 'string') fn(p.serial, p.text);
    }),
  onLevel: (fn: (serial: number, level: number) => void): Promise<Unlisten> =>
    listen<unknown>('voice://level', (e) => {
      const p = e.payload;
      if (Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number') fn(p[0], p[1]);
    }),
  onEnded: (fn: (ended: VoiceEnded) => void): Promise<Unlisten> =>
    listen<unknown>('voice://ended', (e) => {
      const p = e.payload;
      if (isObject(p) && typeof p.serial === 'number' && typeof p.reason === 'string') {
        fn({
          serial: p.serial,
          text: typeof p.text === 'string' ? p.text : '',
          reason: p.reason,
          error: typeof p.error === 'string' ? p.error : null,
        });
      }
    }),
  onMicError: (fn: (serial: number, message: string) => void): Promise<Unlisten> =>
    listen<unknown>('voice://mic-error', (e) => {
      const p = e.payload;
      if (Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'string') fn(p[0], p[1]);
    }),
  onProgress: (fn: (p: VoiceProgress) => void): Promise<Unlisten> =>
    listen<unknown>('voice://progress', (e) => {
      const p = e.payload;
      if (isObject(p) && typeof p.done_bytes === 'number' && typeof p.total_bytes === 'number') {
        fn({
          name: typeof p.name === 'string' ? p.name : '',
          index: typeof p.index === 'number' ? p.index : 0,
          total: typeof p.total === 'number' ? p.total : 1,
          done_bytes: p.done_bytes,
          total_bytes: p.total_bytes,
        });
      }
    }),
};
