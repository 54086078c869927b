// Models, efforts and costs: the order of the model picker, the effort that follows a model
// switch, the cost of a usage report in thousandths of a credit, and the stored usage records.
import type { PriceTable } from './api.ts';
import { KEYS, readJson, writeJson } from './prefs.ts';
import type { UsageRecord } from './types.ts';

export const DEFAULT_MODEL = 'gpt-6.1-sol';
export const DEFAULT_EFFORT = 'medium';
export const DEFAULT_EFFORTS = ['low', 'medium', 'high', 'xhigh'];
export const USAGE_CAP = 300;

interface Version {
  major: number;
  minor: number;
  word: string | null;
}

function version(id: string): Version | null {
  const m = /^gpt-(\d+)(?:\.(\d+))?(?:-(.*))?$/i.exec(id);
  if (!m) return null;
  const rest = m[3];
  const word = rest === undefined || rest === '' ? null : (rest.split(/[^a-z0-9]/i)[0] ?? '').toLowerCase();
  return { major: Number(m[1]), minor: m[2] === undefined ? 0 : Number(m[2]), word };
}

const WORDS = ['sol', 'astra', 'terra', 'luna'];

function wordRank(word: string | null): number {
  if (word === null) return -1;
  const at = WORDS.indexOf(word);
  return at < 0 ? WORDS.length : at;
}

function textOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The picker's comparison: newer versions first, then by the word after the version. */
export function compareModels(a: string, b: string): number {
  const va = version(a);
  const vb = version(b);
  if (va && vb) {
    if (va.major !== vb.major) return vb.major - va.major;
    if (va.minor !== vb.minor) return vb.minor - va.minor;
    const wa = wordRank(va.word);
    const wb = wordRank(vb.word);
    if (wa !== wb) return wa - wb;
    return textOrder(a, b);
  }
  if (va) return -1;
  if (vb) return 1;
  return textOrder(a, b);
}

function newer(a: Version, b: Version): boolean {
  return a.major !== b.major ? a.major > b.major : a.minor > b.minor;
}

function usable(ids: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const id of ids) {
    if (seen.has(id) || /auto-review/i.test(id)) continue;
    seen.add(id);
    out.push(id);
  }
  return out;
}

/**
 * Orders the models of the endpoint: models newer than any the agent lists, then the agent's
 * own in its order, then the rest. The first two groups are featured.
 */
export function orderModels(ids: readonly string[], agentIds: readonly string[]): { models: string[]; featured: number } {
  const all = usable(ids);
  const present = new Set(all);
  const listed = usable(agentIds).filter((id) => present.has(id));
  const listedSet = new Set(listed);
  let reference: Version | null = null;
  for (const id of listed) {
    const v = version(id);
    if (v && (reference === null || newer(v, reference))) reference = v;
  }
  const fresh: string[] = [];
  const rest: string[] = [];
  for (const id of all) {
    if (listedSet.has(id)) continue;
    const v = version(id);
    if (reference !== null && v !== null && newer(v, reference)) fresh.push(id);
    else rest.push(id);
  }
  fresh.sort(compareModels);
  rest.sort(compareModels);
  return { models: [...fresh, ...listed, ...rest], featured: fresh.length + listed.length };
}

export function effortsFor(model: string, options: Record<string, string[]>): string[] {
  return options[model] ?? DEFAULT_EFFORTS;
}

/** The effort after switching to `model`: kept when the model offers it (or lists nothing). */
export function effortAfterSwitch(model: string, effort: string, options: Record<string, string[]>): string {
  const offered = options[model];
  if (!offered || offered.length === 0 || offered.includes(effort)) return effort;
  return offered.includes(DEFAULT_EFFORT) ? DEFAULT_EFFORT : offered[0]!;
}

/** The efforts per model that model/list reports. */
export function effortOptionsOf(data: unknown): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  if (!Array.isArray(data)) return out;
  for (const entry of data as { id?: unknown; supportedReasoningEfforts?: unknown }[]) {
    if (typeof entry?.id !== 'string' || !Array.isArray(entry.supportedReasoningEfforts)) continue;
    const efforts = (entry.supportedReasoningEfforts as { reasoningEffort?: unknown }[])
      .map((e) => e?.reasoningEffort)
      .filter((e): e is string => typeof e === 'string');
    if (efforts.length > 0) out[entry.id] = efforts;
  }
  return out;
}

export function modelIdsOf(data: unknown): string[] {
  if (!Array.isArray(data)) return [];
  return (data as { id?: unknown }[]).map((e) => e?.id).filter((id): id is string => typeof id === 'string');
}

/** A price table as `assistant_pricing` answers it, or null when it lacks markup or models. */
export function acceptPricing(value: unknown): PriceTable | null {
  if (value === null || typeof value !== 'object') return null;
  const t = value as { markup?: unknown; models?: unknown };
  if (typeof t.markup !== 'number' || !Number.isFinite(t.markup)) return null;
  if (t.models === null || typeof t.models !== 'object' || Array.isArray(t.models)) return null;
  return value as PriceTable;
}

export interface UsageReport {
  inputTokens?: number;
  cachedInputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
}

function count(n: unknown): number {
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
}

/**
 * The cost of one report in thousandths of a credit: credits × 1000 rounded up to a multiple
 * of 10. The small tolerance keeps floating-point noise (1.1 × 100 = 110.00000000000001) from
 * rounding a whole step up.
 */
export function costMilli(report: UsageReport, model: string, pricing: PriceTable | null): number {
  if (!pricing) return 0;
  const price = pricing.models[model] ?? pricing.default_price;
  if (!price) return 0;
  const input = count(report.inputTokens);
  const cached = Math.min(input, count(report.cachedInputTokens));
  const output = count(report.outputTokens);
  const credits = ((input - cached) * price.input + cached * price.cached_input + output * price.output) / 1000 * pricing.markup;
  return creditsToMilli(credits);
}

export function creditsToMilli(credits: number): number {
  if (!(credits > 0)) return 0;
  return Math.max(0, Math.ceil(credits * 100 - 1e-9)) * 10;
}

/** Tokens a report adds: its total, or input plus output when the total is missing or 0. */
export function reportTokens(report: UsageReport): number {
  const total = count(report.totalTokens);
  return total > 0 ? total : count(report.inputTokens) + count(report.outputTokens);
}

// ---- Stored lists ----------------------------------------------------------------------------

export function savedModelList(base: string): string[] {
  const saved = readJson(KEYS.models) as { base?: unknown; models?: unknown } | null;
  if (!saved || saved.base !== base || !Array.isArray(saved.models)) return [];
  return saved.models.filter((m): m is string => typeof m === 'string');
}

export function saveModelList(base: string, models: string[]): void {
  writeJson(KEYS.models, { base, models });
}

function isRecord(v: unknown): v is UsageRecord {
  if (v === null || typeof v !== 'object') return false;
  const r = v as Record<string, unknown>;
  return typeof r.milli === 'number' && typeof r.at === 'number';
}

export function usageRecords(): Record<string, UsageRecord> {
  const stored = readJson(KEYS.usage);
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return {};
  const out: Record<string, UsageRecord> = {};
  for (const [k, v] of Object.entries(stored as Record<string, unknown>)) if (isRecord(v)) out[k] = v;
  return out;
}

/** Stores a turn's record, keeping the newest `USAGE_CAP` by `at`. */
export function saveUsageRecord(turnId: string, record: UsageRecord): void {
  const all = { ...usageRecords(), [turnId]: record };
  const entries = Object.entries(all);
  if (entries.length > USAGE_CAP) entries.sort((a, b) => b[1].at - a[1].at).splice(USAGE_CAP);
  writeJson(KEYS.usage, Object.fromEntries(entries));
}
