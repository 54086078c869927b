// Pictures for phones: scaled so the longest side is at most what the phone asked for.

export interface Decoded {
  width: number;
  height: number;
  /** Draws the picture at this size on white and answers a JPEG data URL, or null without a canvas. */
  drawJpeg(width: number, height: number): string | null;
}

export type Decoder = (dataUrl: string) => Promise<Decoded>;

export const SMALL_DATA_URL = 600_000;

/** The longest side a phone may ask for: 128 to 2048, 1280 unless given. */
export function clampSide(max: unknown, low = 128, high = 2048, fallback = 1280): number {
  const n = typeof max === 'number' && Number.isFinite(max) ? max : fallback;
  return Math.min(high, Math.max(low, Math.floor(n)));
}

export async function scalePicture(dataUrl: string, max: number, decode: Decoder): Promise<{ data: string; width: number; height: number }> {
  const pic = await decode(dataUrl);
  const scale = Math.min(1, max / Math.max(pic.width, pic.height, 1));
  if (scale === 1 && dataUrl.length < SMALL_DATA_URL) return { data: dataUrl, width: pic.width, height: pic.height };
  const width = Math.max(1, Math.round(pic.width * scale));
  const height = Math.max(1, Math.round(pic.height * scale));
  const data = pic.drawJpeg(width, height);
  if (!data) throw new Error('缩图失败');
  return { data, width, height };
}

/** The page's own decoder: an image element and a canvas. */
export const domDecoder: Decoder = (dataUrl) =>
  new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () =>
      resolve({
        width: img.naturalWidth,
        height: img.naturalHeight,
        drawJpeg(width, height) {
          const canvas = document.createElement('canvas');
          canvas.width = width;
          canvas.height = height;
          const ctx = canvas.getContext('2d');
          if (!ctx) return null;
          ctx.fillStyle = '#fff';
          ctx.fillRect(0, 0, width, height);
          ctx.drawImage(img, 0, 0, width, height);
          return canvas.toDataURL('image/jpeg', 0.82);
        },
      });
    img.onerror = () => reject(new Error('缩图失败'));
    img.src = dataUrl;
  });
