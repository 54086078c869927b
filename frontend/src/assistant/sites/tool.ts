// The agent's two site tools: what they say to the agent, how their arguments are read, the
// answers they give and the line a finished publish shows in the transcript.
import { toolResult } from '../asks.ts';
import type { ToolDeclaration } from '../catalogue.ts';
import type { PublishResult } from './api.ts';

export const PUBLISH_TOOL = 'publish_web';
export const DATA_TOOL = 'web_data';

const DOMAIN_KEY = 'virelo.sites.domain';
export const DEFAULT_SITE_DOMAIN = 'sites.virelo.app';

/** The host under which the service's sites live: "https://{id}.{domain}/". */
export function siteDomain(): string {
  try {
    const v = globalThis.localStorage?.getItem(DOMAIN_KEY)?.trim().toLowerCase();
    if (v && /^[a-z0-9.-]+$/.test(v)) return v;
  } catch {
    // Storage refused: the default holds.
  }
  return DEFAULT_SITE_DOMAIN;
}

export function setSiteDomain(domain: string | null): void {
  if (domain === null || domain.trim() === '') localStorage.removeItem(DOMAIN_KEY);
  else localStorage.setItem(DOMAIN_KEY, domain.trim().toLowerCase());
}

// ---- Answers ---------------------------------------------------------------------------------

export const CANCELLED_TEXT = '用户取消了，没有发布。别再追着问，等用户自己说。';
export const STOPPED_TEXT = '这一轮停下了，没有发布。';
export const SCHEDULED_PUBLISH_TEXT =
  '定时运行的时候不能发布网页：要用户在电脑前点确认。在结果里告诉用户，回来以后说一声「发布」就行。';
export const NOTHING_TO_DELETE_TEXT = '这个会话还没有发布过网站，不用删。';
export const NO_SITE_TEXT = '这个会话还没有发布过网站。要读别的网站，给 site（网站编号或链接）。';

export const deletedText = (url: string) => `已删掉网站 ${url}（网页和收到的数据都删了）。`;
export const failedText = (message: string) => `没发布成：${message}`;

export function publishedText(r: PublishResult): string {
  const sets = r.public_sets.length > 0 ? `访客能看到的数据：${r.public_sets.join('、')}。` : '';
  return `已发布：${r.url}\n共 ${r.files} 个文件。${sets}把链接告诉用户（可以直接发给别人）；以后要看收到的数据用 web_data。`;
}

export { toolResult };

/** "{n} B", "{n} KB", "{n.n} MB", "{n.n} GB". */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export const siteUrl = (id: string, domain = siteDomain()) => `https://${id}.${domain}/`;

// ---- Declarations ----------------------------------------------------------------------------

export function publishWebTool(domain = siteDomain()): ToolDeclaration {
  return {
    type: 'function',
    name: PUBLISH_TOOL,
    description: [
      `把做好的网页发布到网上，得到一个谁都能打开的链接（https://<编号>.${domain}/）。用户说要发布、上线、部署、生成链接、发给别人看、让别人来填时用；网页做好了可以问一句要不要发布，但别没问就发。调用后对话里会出一张确认卡片，用户点了「发布」才上传；返回的是链接，或者用户取消了。同一个会话再发布还是同一个链接，内容换成新的。`,
      '用户要给别人用的网页、或者简单的前后端应用时，按能在这里运行来设计、在这里发布：文件夹里的静态文件是前端，下面的数据接口是后端；站长在 Virelo 里用 web_data 读汇总。别推荐别的托管方式（云服务器、托管服务）；这里做不到的（在线支付、访客登录、在服务器上跑代码）先说清楚，再给出能做到的办法。',
      'folder 给网页所在的文件夹（里面要有 index.html），或者要发布的那个 .html 文件。只传网页用得上的文件（html、css、js、图片、字体、音视频、pdf），单个不超过 10 MB、一共不超过 20 MB、最多 300 个；把网页单独放一个文件夹，别跟别的东西混在一起，页面之间用相对路径链接。',
      '需要收集数据（报名、留言、问卷、点赞）又没有自己的后端时，用同一个网站下的数据接口：存一条：POST /_api/data/{数据集}，body 是 JSON，或者普通表单提交到同一个地址，提交后访客回到原页面；列出：GET /_api/data/{数据集} 返回 {records: [{id, data, created_at}], next}，最新的在前，用 ?limit=50&before=<next> 翻页；访客只能列出 public_data 里的数据集；页面上用 textContent 显示，别用 innerHTML；计数：GET /_api/data/{数据集}?count 返回 {count}（点赞一次一条）。数据集名用中英文、数字、- 或 _。报名、问卷这类个人信息别放进 public_data（只有站长能看，用 web_data 读）。本地直接打开 html 时这些地址不通，发布后才能用。',
      'action=unpublish：删掉这个会话发布的网站（网页和收到的数据都删），也要用户确认。',
    ].join('\n\n'),
    inputSchema: {
      type: 'object',
      properties: {
        action: { type: 'string', enum: ['publish', 'unpublish'], description: 'publish：发布或更新（默认）；unpublish：删掉这个会话发布的网站' },
        folder: { type: 'string', description: '网页所在的文件夹（绝对路径，里面要有 index.html），或者要发布的那个 .html 文件' },
        public_data: {
          type: 'array',
          items: { type: 'string' },
          description: '访客能读列表、计数的数据集（留言墙、点赞数）。报名、问卷这类个人信息别放',
        },
        title: { type: 'string', description: '网站的名字，比如「春季报名」' },
      },
    },
  };
}

export const webDataTool: ToolDeclaration = {
  type: 'function',
  name: DATA_TOOL,
  description:
    '读用户发布的网站收到的数据（报名、留言、点赞等），只有站长看得到。不给 collection：列出有哪些数据集、各多少条；给了 collection：返回最新的若干条（limit 默认 50，最多 200）。默认读这个会话发布的网站，site 可以给别的网站（编号或链接）。读到的整理给用户看，别原样大段贴出来。',
  inputSchema: {
    type: 'object',
    properties: {
      collection: { type: 'string', description: '数据集名，比如「报名」' },
      limit: { type: 'integer', minimum: 1, maximum: 200 },
      site: { type: 'string', description: '别的网站：网站编号或者链接' },
    },
  },
};

// ---- Arguments -------------------------------------------------------------------------------

const SET_NAME = /^[\p{L}\p{N}_-]{1,40}$/u;
export const validSetName = (name: string) => SET_NAME.test(name);
const chars = (s: string) => Array.from(s);
const cutChars = (s: string, n: number) => chars(s).slice(0, n).join('');

export interface PublishArgsRead {
  action: 'publish' | 'unpublish';
  folder: string;
  publicData: string[] | null;
  title: string | null;
}

export type Read<T> = { ok: true; value: T } | { ok: false; message: string };

const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

export function readPublishArgs(raw: unknown): Read<PublishArgsRead> {
  const a = obj(raw);
  let action: 'publish' | 'unpublish';
  if (a.action === 'unpublish') action = 'unpublish';
  else if (a.action === undefined || a.action === null || a.action === 'publish') action = 'publish';
  else return { ok: false, message: 'action 只能是 publish 或 unpublish。' };
  const folder = typeof a.folder === 'string' ? cutChars(a.folder.trim(), 1000) : '';
  if (action === 'publish' && folder === '')
    return { ok: false, message: '要给 folder：网页所在的文件夹（里面要有 index.html），或者要发布的那个 .html 文件。' };
  let publicData: string[] | null = null;
  if (a.public_data !== undefined && a.public_data !== null) {
    if (!Array.isArray(a.public_data)) return { ok: false, message: 'public_data 要是数据集名的数组，比如 ["留言"]。' };
    const seen: string[] = [];
    for (const el of a.public_data) {
      if (typeof el !== 'string' || !validSetName(el))
        return { ok: false, message: `public_data 里的「${typeof el === 'string' ? el : JSON.stringify(el)}」不能当数据集名：只能用中英文、数字、- 和 _，最长 40 个字。` };
      if (!seen.includes(el)) seen.push(el);
    }
    publicData = seen.slice(0, 20);
  }
  const title = typeof a.title === 'string' && a.title.trim() !== '' ? cutChars(a.title.trim(), 60) : null;
  return { ok: true, value: { action, folder, publicData, title } };
}

export interface DataArgsRead {
  collection: string | null;
  limit: number;
  site: string | null;
}

const SITE_ID = /^[a-z0-9]{10}$/;

/** A site given as its id or its link; null when it names neither. */
export function siteIdOf(given: string, domain = siteDomain()): string | null {
  if (SITE_ID.test(given)) return given;
  try {
    const u = new URL(given);
    if (u.protocol !== 'https:' && u.protocol !== 'http:') return null;
    const host = u.hostname.toLowerCase();
    const suffix = `.${domain}`;
    if (!host.endsWith(suffix)) return null;
    const id = host.slice(0, -suffix.length);
    return SITE_ID.test(id) ? id : null;
  } catch {
    return null;
  }
}

export function readDataArgs(raw: unknown, domain = siteDomain()): Read<DataArgsRead> {
  const a = obj(raw);
  let collection: string | null = null;
  if (typeof a.collection === 'string' && a.collection.trim() !== '') {
    const c = a.collection.trim();
    if (chars(c).length > 40 || !validSetName(c)) return { ok: false, message: 'collection 不对：数据集名只能用中英文、数字、- 和 _。' };
    collection = c;
  }
  const n = typeof a.limit === 'number' ? a.limit : typeof a.limit === 'string' ? Number(a.limit) : NaN;
  const limit = Number.isInteger(n) && n > 0 ? Math.min(n, 200) : 50;
  let site: string | null = null;
  if (typeof a.site === 'string' && a.site.trim() !== '') {
    site = siteIdOf(a.site.trim(), domain);
    if (site === null)
      return { ok: false, message: `site 不对：给网站编号（10 位小写字母和数字）或者链接（https://<编号>.${domain}/）。` };
  }
  return { ok: true, value: { collection, limit, site } };
}

// ---- Result line -----------------------------------------------------------------------------

export type PublishLine =
  | { kind: 'published'; url: string; short: string }
  | { kind: 'failed'; text: string }
  | { kind: 'deleted'; short: string | null }
  | { kind: 'note'; text: string };

const escapeDots = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** The first site address in the text: "https://", the id, ".", the domain, "/" and URL characters. */
export function findSiteUrl(text: string, domain = siteDomain()): string | null {
  const m = new RegExp(`https://[a-z0-9]{10}\\.${escapeDots(domain)}/[A-Za-z0-9\\-._~%!$&'()*+,;=:@/?#]*`).exec(text);
  if (!m) return null;
  // A sentence's full stop after the address is no part of it.
  return m[0].replace(/[.,;:!?)]+$/, '');
}

/** The address without scheme and trailing slash, percent-decoded when it decodes. */
export function shortUrl(url: string): string {
  const bare = url.replace(/^https?:\/\//, '').replace(/\/$/, '');
  try {
    return decodeURIComponent(bare);
  } catch {
    return bare;
  }
}

export function publishLine(text: string, domain = siteDomain()): PublishLine | null {
  if (text.startsWith('已发布：')) {
    const url = findSiteUrl(text, domain);
    return url ? { kind: 'published', url, short: shortUrl(url) } : null;
  }
  if (text.startsWith('没发布成：')) return { kind: 'failed', text: text.slice('没发布成：'.length) };
  if (text.startsWith('已删掉网站')) {
    const url = findSiteUrl(text, domain);
    return { kind: 'deleted', short: url ? shortUrl(url) : null };
  }
  if (text === CANCELLED_TEXT) return { kind: 'note', text: '已取消' };
  if (text === STOPPED_TEXT) return { kind: 'note', text: '没有发布（这一轮停下了）' };
  if (text === SCHEDULED_PUBLISH_TEXT) return { kind: 'note', text: '定时运行时没有发布：要你在电脑前确认' };
  return null;
}
