// Local pictures as data URLs, read once through the shell and shared by every view that shows
// them. The cache keeps the most recently used ones within a count and a size.
import { assistantReadImage } from '../api.ts';

export const IMAGE_CACHE_ENTRIES = 40;
export const IMAGE_CACHE_CHARS = 150_000_000;

type Reader = (path: string) => Promise<string>;

export class ImageCache {
  // Insertion order is use order: a hit moves its entry to the end.
  private readonly entries = new Map<string, { promise: Promise<string>; size: number }>();
  private total = 0;

  constructor(
    private readonly reader: Reader = assistantReadImage,
    private readonly maxEntries = IMAGE_CACHE_ENTRIES,
    private readonly maxChars = IMAGE_CACHE_CHARS,
  ) {}

  static key(path: string, mtime?: number | null): string {
    return mtime === undefined || mtime === null ? path : `${path}\n${mtime}`;
  }

  read(path: string, mtime?: number | null): Promise<string> {
    const key = ImageCache.key(path, mtime);
    const hit = this.entries.get(key);
    if (hit) {
      this.entries.delete(key);
      this.entries.set(key, hit);
      return hit.promise;
    }
    const entry = { promise: Promise.resolve(''), size: 0 };
    entry.promise = this.reader(path).then(
      (url) => {
        if (typeof url !== 'string' || !url.startsWith('data:')) throw new Error('不是图片数据');
        if (this.entries.get(key) === entry) {
          entry.size = url.length;
          this.total += url.length;
          this.trim();
        }
        return url;
      },
      (err: unknown) => {
        if (this.entries.get(key) === entry) this.entries.delete(key);
        throw err;
      },
    );
    this.entries.set(key, entry);
    this.trim();
    return entry.promise;
  }

  /** Drops the least recently used entries until both limits hold. */
  private trim(): void {
    for (const [key, e] of this.entries) {
      if (this.entries.size <= this.maxEntries && this.total <= this.maxChars) break;
      this.entries.delete(key);
      this.total -= e.size;
    }
  }

  get size(): number {
    return this.entries.size;
  }
  get chars(): number {
    return this.total;
  }
  has(path: string, mtime?: number | null): boolean {
    return this.entries.has(ImageCache.key(path, mtime));
  }
}

export const imageCache = new ImageCache();
