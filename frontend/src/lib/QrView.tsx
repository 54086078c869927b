// A QR code drawn as SVG from the text it carries: payment codes and the pairing code use it.
// The encoder runs here in the page, so nothing is fetched to draw a code.
import QRCode from 'qrcode';
import { useMemo } from 'react';

export interface QrMatrix {
  size: number;
  dark: (row: number, col: number) => boolean;
}

/** The modules of the text's code at error correction level M, the version chosen to fit. */
export function qrMatrix(text: string): QrMatrix {
  const modules = QRCode.create(text, { errorCorrectionLevel: 'M' }).modules;
  return { size: modules.size, dark: (row, col) => Boolean(modules.get(row, col)) };
}

/** One path of 1×1 squares for the dark modules, shifted by the quiet zone. */
export function qrPath(m: QrMatrix, quiet = 4): string {
  const parts: string[] = [];
  for (let row = 0; row < m.size; row++) {
    for (let col = 0; col < m.size; col++) {
      if (m.dark(row, col)) parts.push(`M${col + quiet} ${row + quiet}h1v1h-1z`);
    }
  }
  return parts.join('');
}

export interface QrViewProps {
  text: string;
  /** The square's side in pixels. */
  size?: number;
  label?: string;
  className?: string;
}

export function QrView({ text, size = 220, label = '二维码', className }: QrViewProps) {
  const drawn = useMemo(() => {
    try {
      const m = qrMatrix(text);
      return { units: m.size + 8, path: qrPath(m) };
    } catch {
      // Text too long for any version: no code rather than a broken page.
      return null;
    }
  }, [text]);
  if (!drawn) return null;
  return (
    <svg
      className={className ? `qr-view ${className}` : 'qr-view'}
      width={size}
      height={size}
      viewBox={`0 0 ${drawn.units} ${drawn.units}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label={label}
    >
      <rect width={drawn.units} height={drawn.units} fill="#fff" />
      <path d={drawn.path} fill="#111" />
    </svg>
  );
}
