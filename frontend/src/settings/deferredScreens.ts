import { deferred } from '../lib/deferred.tsx';

/** The settings window's module: the first window never shows it, so the page's start skips it. */
export const settingsScreens = deferred(() => import('./screens.ts'));
