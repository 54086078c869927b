// The share poster: a 1080 × 1440 PNG drawn on a canvas in the page, with the expert's picture,
// name, summary and trigger words, and a card with the share code and a QR code of the link.
import { qrMatrix } from '../../lib/QrView.tsx';
import { monthDay, showCode } from './model.ts';

export const POSTER_W = 1080;
export const POSTER_H = 1440;
const SANS = '"PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif';
const MONO = '"SF Mono", Menlo, Consolas, "Roboto Mono", monospace';

export interface PosterInput {
  name: string;
  title: string;
  /** The skill has a person's name: the title shows beneath it. */
  person: boolean;
  summary: string;
  triggers: string[];
  code: string;
  url: string;
  expires: string;
  /** The avatar as a data URL, or null. */
  avatar: string | null;
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('图片读不出来'));
    img.src = src;
  });
}

/** Lines of at most `width` pixels, at most `max` lines, the last one cut with "…". */
export function wrapText(ctx: Pick<CanvasRenderingContext2D, 'measureText'>, text: string, width: number, max: number): string[] {
  const lines: string[] = [];
  let line = '';
  const chars = Array.from(text.replace(/\s+/g, ' ').trim());
  for (let i = 0; i < chars.length; i++) {
    const next = line + chars[i];
    if (ctx.measureText(next).width > width && line !== '') {
      lines.push(line);
      line = chars[i]!;
      if (lines.length === max) {
        let last = lines[max - 1]!;
        while (last !== '' && ctx.measureText(`${last}…`).width > width) last = Array.from(last).slice(0, -1).join('');
        lines[max - 1] = `${last}…`;
        return lines;
      }
    } else line = next;
  }
  if (line !== '') lines.push(line);
  return lines;
}

/** Traces a rectangle with rounded corners of radius `r`. */
export function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function appIcon(ctx: CanvasRenderingContext2D, x: number, y: number, size: number): void {
  ctx.save();
  roundRect(ctx, x, y, size, size, 12);
  ctx.fillStyle = '#2f6bff';
  ctx.fill();
  // The application's mark, as the page draws it elsewhere.
  const k = size / 32;
  ctx.beginPath();
  ctx.moveTo(x + 9.5 * k, y + 10 * k);
  ctx.lineTo(x + 16 * k, y + 23 * k);
  ctx.lineTo(x + 22.5 * k, y + 10 * k);
  ctx.strokeStyle = '#fff';
  ctx.lineWidth = 3.2 * k;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.stroke();
  ctx.restore();
}

function site(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

/** Draws the poster; answers its PNG data URL. */
export async function drawPoster(p: PosterInput): Promise<string> {
  const canvas = document.createElement('canvas');
  canvas.width = POSTER_W;
  canvas.height = POSTER_H;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('画布不可用');

  const bg = ctx.createLinearGradient(0, 0, 0, POSTER_H * 0.55);
  bg.addColorStop(0, '#eaf0ff');
  bg.addColorStop(1, '#ffffff');
  ctx.fillStyle = bg;
  ctx.fillRect(0, 0, POSTER_W, POSTER_H);

  appIcon(ctx, 72, 64, 52);
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'left';
  ctx.fillStyle = '#1a1c20';
  ctx.font = `bold 30px ${SANS}`;
  ctx.fillText('Virelo', 140, 82 + 10);
  ctx.fillStyle = '#6b7280';
  ctx.font = `22px ${SANS}`;
  ctx.fillText('我的专家 · 分享给你', 140, 112 + 8);

  // Avatar on a white disc with a blue glow.
  ctx.save();
  ctx.shadowColor = 'rgba(47, 107, 255, 0.22)';
  ctx.shadowBlur = 40;
  ctx.fillStyle = '#ffffff';
  ctx.beginPath();
  ctx.arc(540, 300, 150, 0, Math.PI * 2);
  ctx.fill();
  ctx.restore();
  let drawn = false;
  if (p.avatar) {
    try {
      const img = await loadImage(p.avatar);
      ctx.save();
      ctx.beginPath();
      ctx.arc(540, 300, 140, 0, Math.PI * 2);
      ctx.clip();
      ctx.drawImage(img, 400, 160, 280, 280);
      ctx.restore();
      drawn = true;
    } catch {
      drawn = false;
    }
  }
  if (!drawn) {
    ctx.fillStyle = '#e0e8ff';
    ctx.beginPath();
    ctx.arc(540, 300, 140, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = '#2f6bff';
    ctx.font = `120px ${SANS}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(Array.from(p.name || p.title || '专')[0] ?? '专', 540, 306);
    ctx.textBaseline = 'alphabetic';
  }

  ctx.textAlign = 'center';
  ctx.fillStyle = '#1a1c20';
  ctx.font = `bold 76px ${SANS}`;
  ctx.fillText(p.name, 540, 540);
  let y = 540;
  if (p.person && p.title) {
    ctx.fillStyle = '#6b7280';
    ctx.font = `38px ${SANS}`;
    ctx.fillText(p.title, 540, 600);
    y = 600;
  }
  ctx.fillStyle = '#30343b';
  ctx.font = `36px ${SANS}`;
  const lines = p.summary ? wrapText(ctx, p.summary, 880, 3) : [];
  let lineY = y + 76;
  for (const line of lines) {
    ctx.fillText(line, 540, lineY);
    lineY += 54;
  }
  const lastText = lines.length > 0 ? lineY - 54 : y;

  // Trigger chips, centred; a chip that would come closer than 80 px to the edge is left out.
  ctx.font = `28px ${SANS}`;
  const chips: { text: string; w: number }[] = [];
  let total = 0;
  for (const t of p.triggers.slice(0, 5)) {
    const w = ctx.measureText(t).width + 44;
    const next = total + (chips.length > 0 ? 14 : 0) + w;
    if ((POSTER_W - next) / 2 + next > POSTER_W - 80) break;
    chips.push({ text: t, w });
    total = next;
  }
  let x = (POSTER_W - total) / 2;
  const chipTop = lastText + 50 - 10;
  for (const c of chips) {
    roundRect(ctx, x, chipTop, c.w, 50, 25);
    ctx.fillStyle = '#f1f4fa';
    ctx.fill();
    ctx.fillStyle = '#4b5563';
    ctx.textBaseline = 'middle';
    ctx.fillText(c.text, x + c.w / 2, chipTop + 26);
    ctx.textBaseline = 'alphabetic';
    x += c.w + 14;
  }

  // The code card.
  ctx.save();
  ctx.shadowColor = 'rgba(16, 24, 40, 0.10)';
  ctx.shadowBlur = 30;
  ctx.shadowOffsetY = 8;
  roundRect(ctx, 72, 930, 936, 420, 36);
  ctx.fillStyle = '#ffffff';
  ctx.fill();
  ctx.restore();
  ctx.save();
  roundRect(ctx, 72, 930, 936, 420, 36);
  ctx.setLineDash([12, 10]);
  ctx.lineWidth = 3;
  ctx.strokeStyle = 'rgba(47, 107, 255, 0.45)';
  ctx.stroke();
  ctx.restore();

  const m = qrMatrix(p.url);
  const units = m.size + 4;
  const unit = 300 / units;
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(658, 990, 300, 300);
  ctx.fillStyle = '#1a1c20';
  for (let r = 0; r < m.size; r++)
    for (let c = 0; c < m.size; c++) if (m.dark(r, c)) ctx.fillRect(658 + (c + 2) * unit, 990 + (r + 2) * unit, Math.ceil(unit), Math.ceil(unit));
  ctx.fillStyle = '#6b7280';
  ctx.font = `24px ${SANS}`;
  ctx.textAlign = 'center';
  ctx.fillText('扫码查看', 808, 990 + 300 + 24 + 10);

  ctx.textAlign = 'left';
  ctx.fillStyle = '#6b7280';
  ctx.font = `28px ${SANS}`;
  ctx.fillText('分享码', 128, 1022);
  ctx.fillStyle = '#1a1c20';
  ctx.font = `bold 92px ${MONO}`;
  ctx.fillText(showCode(p.code), 124, 1130);
  ctx.fillStyle = '#30343b';
  ctx.font = `28px ${SANS}`;
  ctx.fillText('打开 Virelo →「我的专家」', 128, 1202);
  ctx.fillText('点「导入」，输入分享码', 128, 1246);
  ctx.fillStyle = '#6b7280';
  ctx.font = `24px ${SANS}`;
  ctx.fillText(`${monthDay(p.expires)}前有效`, 128, 1294);

  ctx.textAlign = 'center';
  ctx.fillStyle = '#9aa3b2';
  ctx.font = `24px ${SANS}`;
  ctx.fillText(`维洛通Virelo · 你的全能 AI 搭档 · ${site(p.url)}`, 540, 1396);
  return canvas.toDataURL('image/png');
}
