import { deferred } from '../../lib/deferred.tsx';

/** The Markdown renderer's module, fetched after the first paint (see markdown.ts). */
export const markdownRenderer = deferred(() => import('./markdownRender.ts'));
