// What a tool call's result holds for the transcript: its texts, its pictures (inline data or
// saved image files) and whether it failed.

export interface ToolDigest {
  texts: string[];
  images: { data: string; mimeType: string }[];
  paths: string[];
  isError: boolean;
}

const obj = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

const EXT = '\\.(?:png|jpe?g|webp|gif|bmp)';
const SAVED = new RegExp(`已生成并保存：\\s*(\\S.*?${EXT})\\s*$`, 'gimu');
const PATH = `(?:\\/|~\\/|[A-Za-z]:[\\\\/])[^\\s"'“”‘’()（）]*?${EXT}`;
const ANY_PATH = new RegExp(`(?:^|(?<=[\\s：“"'‘（(]))(${PATH})(?=$|[\\s"'”’）)])`, 'gimu');

function walk(result: unknown, depth: number, out: ToolDigest): void {
  const r = obj(result);
  if (!r || depth > 3) return;
  if (r.isError === true) out.isError = true;
  const structured = obj(r.structuredContent);
  if (structured && typeof structured.path === 'string') out.paths.push(structured.path);
  const content = Array.isArray(r.content) ? r.content : [];
  for (const c of content) {
    const el = obj(c);
    if (!el) continue;
    if (el.type === 'image' && typeof el.data === 'string') {
      out.images.push({ data: el.data, mimeType: typeof el.mimeType === 'string' ? el.mimeType : 'image/png' });
    } else if (el.type === 'text' && typeof el.text === 'string') {
      const trimmed = el.text.trim();
      let inner: Record<string, unknown> | null = null;
      if (trimmed.startsWith('{')) {
        try {
          inner = obj(JSON.parse(trimmed));
        } catch {
          inner = null;
        }
      }
      if (inner && Array.isArray(inner.content)) walk(inner, depth + 1, out);
      else out.texts.push(el.text);
    }
  }
}

export function toolDigest(result: unknown): ToolDigest {
  const out: ToolDigest = { texts: [], images: [], paths: [], isError: false };
  walk(result, 1, out);
  const seen = new Set(out.paths);
  const add = (p: string) => {
    if (!seen.has(p)) {
      seen.add(p);
      out.paths.push(p);
    }
  };
  for (const text of out.texts) {
    for (const m of text.matchAll(SAVED)) add(m[1]!.trim());
    for (const m of text.matchAll(ANY_PATH)) add(m[1]!);
  }
  return out;
}

/** Only picture types become data addresses: the data comes from a tool, the type too. */
export function inlinePictures(digest: ToolDigest): { data: string; mimeType: string }[] {
  return digest.images.filter((im) => /^image\/(png|jpeg|gif|webp|bmp)$/.test(im.mimeType));
}

/** The image files a result names, each with the result's inline copy at the same place, if any. */
export function savedPictures(result: unknown): { path: string; inline: string | null }[] {
  const digest = toolDigest(result);
  const inline = inlinePictures(digest);
  return digest.paths.map((path, i) => ({ path, inline: inline[i] ? `data:${inline[i]!.mimeType};base64,${inline[i]!.data}` : null }));
}
