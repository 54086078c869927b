import { deferred } from '../../lib/deferred.tsx';

/** The expert dialogs' module: the page's start skips it; it is fetched after the first paint. */
export const expertDialogs = deferred(() => import('./dialogs.ts'));
