// Link and image targets in the agent's Markdown, resolved against the conversation's folder.

/** The local path a target names, or null for a network share (never opened from a link). */
export function resolveTarget(target: string, folder: string | null | undefined): string | null {
  let t = target.trim();
  if (/^file:\/\//i.test(t)) {
    t = t.slice(7);
    if (t.toLowerCase().startsWith('localhost/')) t = t.slice(9);
    try {
      t = decodeURIComponent(t);
    } catch {
      // Kept as written when the escapes are broken.
    }
    t = t.replace(/^\/+(?=[A-Za-z]:[\\/])/, '');
  }
  if (/^(\/\/|\\\\)/.test(t)) return null;
  if (t.startsWith('/') || t.startsWith('~/') || /^[A-Za-z]:[\\/]/.test(t)) return t;
  if (!folder) return t;
  const base = folder.replace(/[\\/]+$/, '');
  return `${base}/${t.replace(/^\.\//, '')}`;
}

/** Web, data and mail addresses and anchors stay links; everything else names a file. */
export function isFileTarget(target: string): boolean {
  const t = target.trim();
  return !(/^(https?:|data:|mailto:)/i.test(t) || t.startsWith('#'));
}
