// Names of models, efforts and approval modes as the composer and the usage line show them.
import type { IconName } from '../../lib/icons.tsx';
import type { Price, PriceTable } from '../api.ts';

const GPT = /^gpt-(\d+(?:\.\d+)?)(?:-(.*))?$/i;

function parts(id: string): { version: string; words: string } | null {
  const m = GPT.exec(id);
  if (!m) return null;
  const words = (m[2] ?? '')
    .split('-')
    .filter(Boolean)
    .map((w) => (/^[a-z]/.test(w) ? w[0]!.toUpperCase() + w.slice(1) : w))
    .join(' ');
  return { version: m[1]!, words };
}

/** "6.1 Sol" for gpt-6.1-sol, "GPT-7" for gpt-7; other ids as they are. */
export function shortModelLabel(id: string): string {
  const p = parts(id);
  if (!p) return id;
  return p.words ? `${p.version} ${p.words}` : `GPT-${p.version}`;
}

/** "GPT-6.1 Sol" for gpt-6.1-sol; other ids as they are. */
export function menuModelLabel(id: string): string {
  const p = parts(id);
  if (!p) return id;
  return p.words ? `GPT-${p.version} ${p.words}` : `GPT-${p.version}`;
}


const weight = (p: Price) => p.cached_input * 0.85 + p.input * 0.12 + p.output * 0.03;

/** "1.00x": the model's price weight against the dearest model of the table; null without one. */
export function priceMultiplier(table: PriceTable | null | undefined, model: string): string | null {
  if (!table || !table.models) return null;
  const price = table.models[model] ?? table.default_price ?? null;
  if (!price) return null;
  const max = Math.max(...Object.values(table.models).map(weight));
  if (!(max > 0)) return null;
  return `${(weight(price) / max).toFixed(2)}x`;
}

export const EFFORT_LABELS: Record<string, { label: string; hint: string }> = {
  none: { label: '无', hint: '不思考，最快' },
  minimal: { label: '最低', hint: '几乎不思考，很快' },
  low: { label: '低', hint: '想得少，快，省积分' },
  medium: { label: '中', hint: '日常的活够用' },
  high: { label: '高', hint: '想得更仔细，慢一些' },
  xhigh: { label: '极高', hint: '复杂的活用，更慢、更费积分' },
  max: { label: '最高', hint: '很慢、很费积分，难题再用' },
  ultra: { label: '极限', hint: '最慢、最费积分，只留给最难的活' },
};

export const DEFAULT_EFFORT = 'medium';

export const effortLabel = (id: string) => EFFORT_LABELS[id]?.label ?? id;
export const effortHint = (id: string) => EFFORT_LABELS[id]?.hint ?? null;

/** The efforts on the slider: the model's ones, with the current effort appended when missing. */
export function sliderEfforts(efforts: readonly string[], current: string): string[] {
  return efforts.includes(current) ? [...efforts] : [...efforts, current];
}

export type ModeId = 'ask' | 'auto' | 'full';

export const MODES: readonly { id: ModeId; label: string; hint: string; icon: IconName }[] = [
  { id: 'ask', label: '先问我', hint: '每条命令都要你点一次。注意：「这条不用再问」只对一模一样的命令有效，换一条还会问', icon: 'hand' },
  { id: 'auto', label: '帮我批准', hint: '由模型评估风险后放行，拿不准的才问你', icon: 'shield' },
  { id: 'full', label: '完全访问', hint: '不设沙箱，任何动作都不再问你。只在你清楚后果时使用', icon: 'warning' },
];

export const DEFAULT_MODE: ModeId = 'auto';

export function modeOf(id: string) {
  return MODES.find((m) => m.id === id) ?? MODES[1]!;
}

/** "{x.x} MB" from 1 MiB, "{n} KB" from 1024 bytes, else "{n} B". */
export function sizeText(bytes: number): string {
  if (bytes >= 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.floor(bytes / 1024)} KB`;
  return `${bytes} B`;
}
