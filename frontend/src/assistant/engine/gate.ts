// What the engine gate above the composer says, from the engine's status, the download's
// progress and the assistant's status.

/** `assistant_engine_status`, as far as the gate reads it. */
export interface EngineStatus {
  installed: boolean;
  complete: boolean;
  available: unknown | null;
  error?: string | null;
  download_bytes?: number;
  missing?: string[];
}

/** The payload of "assistant://engine-progress". */
export interface EngineProgress {
  name: string;
  index: number;
  total: number;
  done_bytes: number;
  total_bytes: number;
}

export type GateView =
  | { kind: 'none' }
  | { kind: 'setup' }
  | { kind: 'unavailable'; text: string }
  | { kind: 'download'; label: string; detail: string; percent: number | null; button: string; busy: boolean; error: string | null };

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

export function sizeText(bytes: number): string {
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(1)} GB`;
  return `${Math.round(bytes / MiB)} MB`;
}

const USES: Record<string, string> = { node: '浏览器操控、桌面操控、生成图片' };

export function missingUses(missing: readonly string[]): string {
  const parts: string[] = [];
  for (const name of missing) {
    const use = USES[name];
    if (!use) continue;
    for (const p of use.split('、')) if (!parts.includes(p)) parts.push(p);
  }
  return parts.join('、');
}

export function progressPercent(p: EngineProgress | null): number | null {
  if (!p || !(p.total_bytes > 0)) return null;
  return Math.min(100, Math.round((p.done_bytes / p.total_bytes) * 100));
}

export interface GateInput {
  status: EngineStatus | null;
  hasKey: boolean;
  downloading: boolean;
  progress: EngineProgress | null;
  error: string | null;
}

export function gateView({ status, hasKey, downloading, progress, error }: GateInput): GateView {
  if (!status) return { kind: 'none' };
  if (status.complete) return hasKey ? { kind: 'none' } : { kind: 'setup' };
  if (status.available === null || status.available === undefined)
    return { kind: 'unavailable', text: status.error || '联系管理员确认是否已为本平台发布引擎' };
  const label = downloading ? '正在下载…' : status.installed ? '还差一个组件' : '助手还没下载';
  const size = sizeText(status.download_bytes ?? 0);
  let detail: string;
  if (downloading && progress) {
    detail = `${progress.name} · ${sizeText(progress.done_bytes)} / ${sizeText(progress.total_bytes)}`;
    if (progress.total > 1) detail += `（第 ${progress.index + 1}/${progress.total} 个）`;
  } else if (status.installed) {
    const uses = missingUses(status.missing ?? []);
    detail = `约 ${size}。${uses ? `${uses}需要它。` : ''}`;
  } else {
    detail = `约 ${size}，只需下载一次。下载完助手就能用。`;
  }
  const percent = downloading ? progressPercent(progress) : null;
  const button = downloading ? (percent !== null ? `${percent}%` : '下载中') : error ? '重试' : '下载';
  return { kind: 'download', label, detail, percent, button, busy: downloading, error };
}
