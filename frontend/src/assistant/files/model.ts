// What the file views say about a file: its size, its extension label, whether it is text, and
// which links of an answer name files.
import type { FileInfo } from '../api.ts';
import { resolveTarget } from './resolve.ts';

const TEXT_TYPES = new Set(
  'md txt text log csv tsv json jsonl yaml yml toml ini conf xml html htm css js mjs cjs ts tsx jsx py sh zsh rb go rs java kt swift c h cpp hpp sql srt vtt'.split(' '),
);

function extension(path: string): string {
  const name = path.split(/[/\\]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1) : '';
}

export function isTextType(path: string): boolean {
  return TEXT_TYPES.has(extension(path).toLowerCase());
}

/** The extension of 1 to 5 letters or digits, upper-cased, or nothing. */
export function extLabel(path: string): string {
  const ext = extension(path);
  return /^[A-Za-z0-9]{1,5}$/.test(ext) ? ext.toUpperCase() : '';
}

export function kindLabel(info: FileInfo): string {
  if (info.kind === 'folder') return '文件夹';
  if (info.kind === 'image') return '图片';
  if (info.kind === 'pdf') return 'PDF';
  return extLabel(info.path) || '文件';
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function sizeText(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  if (bytes >= KIB) return `${Math.round(bytes / KIB)} KB`;
  return `${bytes} B`;
}

export function baseName(path: string): string {
  return path.replace(/[/\\]+$/, '').split(/[/\\]/).pop() || path;
}

/** The links and pictures the Markdown lexer found in a text. */
export interface LexedLinks {
  links: { href: string; text: string }[];
  images: string[];
}

/** Whether a text may hold a Markdown link at all (inline, reference or its definition). */
export function mayLink(text: string): boolean {
  return /\](\(|\[|:)/.test(text);
}

const NOT_A_FILE = /^(https?:|data:|mailto:|tel:|#|\/\/)/i;

/**
 * The links of an answer that name files, in order: not web, data, mail, telephone, anchor or
 * network addresses, not also a picture's target, each target once.
 */
export function fileLinks(lexed: LexedLinks): { target: string; text: string }[] {
  const images = new Set(lexed.images.map((h) => h.trim()));
  const seen = new Set<string>();
  const out: { target: string; text: string }[] = [];
  for (const link of lexed.links) {
    const target = link.href.trim();
    if (target === '' || NOT_A_FILE.test(target) || seen.has(target) || images.has(target)) continue;
    seen.add(target);
    out.push({ target, text: link.text });
  }
  return out;
}

/** The files an answer links, resolved against the folder; the first of equal paths is kept. */
export function linkedPaths(lexed: LexedLinks, folder: string | null): { path: string; text: string }[] {
  const seen = new Set<string>();
  const out: { path: string; text: string }[] = [];
  for (const { target, text } of fileLinks(lexed)) {
    const path = resolveTarget(target, folder);
    if (path === null || seen.has(path)) continue;
    seen.add(path);
    out.push({ path, text });
  }
  return out;
}
