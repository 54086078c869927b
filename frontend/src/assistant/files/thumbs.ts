// Thumbnails of files: Quick Look's picture from the native side, read through the image cache,
// or for a PDF without one its first page drawn here by pdf.js. Results are shared per file state.
import { assistantReadPdf, assistantThumbnail, type FileInfo } from '../api.ts';
import { deferred } from '../../lib/deferred.tsx';
import { imageCache } from './imageCache.ts';

export interface Thumb {
  url: string;
  /** The page count, for a PDF drawn here. */
  pages?: number;
}

export const THUMB_CACHE_ENTRIES = 200;

/** The separately loaded module that draws a PDF's first page. */
export const pdfThumb = deferred(() => import('./pdfThumb.ts'));

export class ThumbSource {
  private readonly entries = new Map<string, Promise<Thumb | null>>();

  constructor(private readonly maxEntries = THUMB_CACHE_ENTRIES) {}

  static key(info: FileInfo): string {
    return `${info.path}\n${info.size ?? 0}\n${info.mtime ?? 0}`;
  }

  get(info: FileInfo): Promise<Thumb | null> {
    const key = ThumbSource.key(info);
    const hit = this.entries.get(key);
    if (hit) return hit;
    const made = this.make(info);
    this.entries.set(key, made);
    // Beyond the limit the oldest goes.
    while (this.entries.size > this.maxEntries) this.entries.delete(this.entries.keys().next().value!);
    return made;
  }

  private async make(info: FileInfo): Promise<Thumb | null> {
    try {
      const png = await assistantThumbnail(info.path);
      return { url: await imageCache.read(png) };
    } catch {
      if (info.kind !== 'pdf') return null;
    }
    try {
      const [module, data] = await Promise.all([pdfThumb.load(), assistantReadPdf(info.path)]);
      return await module.pdfFirstPage(data);
    } catch {
      return null;
    }
  }

  get size(): number {
    return this.entries.size;
  }
}

export const thumbSource = new ThumbSource();
