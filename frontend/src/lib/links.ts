// Links open in the user's browser through the native side; every screen that shows one uses this.
import { invoke } from './bridge.ts';

export const openUrl = (url: string) => invoke<null>('open_url', { url });
