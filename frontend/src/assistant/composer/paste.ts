// What a paste into the composer carries: pictures are attached, and other files only when the
// clipboard is a file manager's copy (its text, if any, is nothing but the files' names).

export interface PasteParts {
  images: File[];
  files: File[];
}

export function pasteParts(files: readonly File[], text: string): PasteParts | null {
  const images = files.filter((f) => f.type.startsWith('image/'));
  const others = files.filter((f) => !f.type.startsWith('image/'));
  const names = new Set(files.map((f) => f.name));
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  const counted = lines.every((l) => names.has(l)) ? others : [];
  if (images.length === 0 && counted.length === 0) return null;
  return { images, files: counted };
}

/** Standard base64 of the bytes, built in chunks so that big files do not overflow the stack. */
export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

export async function fileBase64(file: Blob): Promise<string> {
  return toBase64(new Uint8Array(await file.arrayBuffer()));
}

/** The extension of a picture from its MIME type: its subtype, else png. */
export function imageExt(file: File): string {
  return file.type.split('/')[1] || 'png';
}
