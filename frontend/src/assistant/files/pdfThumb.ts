// The first page of a PDF drawn by pdf.js, for files Quick Look gives no picture of. This module
// travels in a script file of its own and is fetched only when the first PDF needs it; pdf.js's
// worker, character maps and decoders are the front end's own files under "pdfjs/".
import { GlobalWorkerOptions, getDocument } from 'pdfjs-dist';

function asset(path: string): string {
  return new URL(path, document.baseURI).href;
}

GlobalWorkerOptions.workerSrc = asset('pdfjs/pdf.worker.min.mjs');

function bytesOf(base64: string): Uint8Array {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/** A JPEG data URL of page 1, `width` pixels wide (at most three times its size), and the page count. */
export async function pdfFirstPage(base64: string, width = 520): Promise<{ url: string; pages: number }> {
  const task = getDocument({
    data: bytesOf(base64),
    cMapUrl: asset('pdfjs/cmaps/'),
    cMapPacked: true,
    wasmUrl: asset('pdfjs/wasm/'),
  });
  try {
    const doc = await task.promise;
    const page = await doc.getPage(1);
    const scale = Math.min(3, width / page.getViewport({ scale: 1 }).width);
    const viewport = page.getViewport({ scale });
    const canvas = document.createElement('canvas');
    canvas.width = Math.ceil(viewport.width);
    canvas.height = Math.ceil(viewport.height);
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('画不出 PDF');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    await page.render({ canvas, canvasContext: ctx, viewport }).promise;
    return { url: canvas.toDataURL('image/jpeg', 0.86), pages: doc.numPages };
  } finally {
    task.destroy().catch(() => {});
  }
}
