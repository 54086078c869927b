import { deferred } from '../lib/deferred.tsx';

/** The workspace and the assistant store (see workspaceParts.ts). */
export const workspaceModule = deferred(() => import('./workspaceParts.ts'));
