// What the service keeps: each site with its published files, the upload it is receiving and
// its data sets. Everything in memory; the run ends, the sites go.
import crypto from 'node:crypto';

export const MAX_FILES = 300;
export const MAX_FILE_BYTES = 10 * 1024 * 1024;
export const MAX_TOTAL_BYTES = 20 * 1024 * 1024;
export const MAX_PATH_BYTES = 200;
export const MAX_RECORD_BYTES = 64 * 1024;
export const MAX_PAGE = 200;
export const DEFAULT_PAGE = 50;

const ID_CHARS = 'abcdefghijklmnopqrstuvwxyz0123456789';

// Ten lower-case letters and digits: site ids and versions alike.
export function newId() {
  const bytes = crypto.randomBytes(10);
  let out = '';
  for (const b of bytes) out += ID_CHARS[b % ID_CHARS.length];
  return out;
}

export const isId = (s) => typeof s === 'string' && /^[a-z0-9]{10}$/.test(s);
// A data set: 1 to 40 letters or digits of any script, "_" or "-".
export const isSetName = (s) => typeof s === 'string' && /^[\p{L}\p{N}_-]{1,40}$/u.test(s);

// A relative path a site may hold: "/"-separated, no empty, "." or ".." part, no backslash or
// control character, at most 200 bytes.
export function pathProblem(p) {
  if (typeof p !== 'string' || p.length === 0) return 'a file path must be a non-empty string';
  if (Buffer.byteLength(p) > MAX_PATH_BYTES) return `path longer than ${MAX_PATH_BYTES} bytes: ${p}`;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f\\]/.test(p)) return `bad character in path: ${JSON.stringify(p)}`;
  if (p.split('/').some((part) => part === '' || part === '.' || part === '..')) return `bad path: ${p}`;
  return null;
}

export class Store {
  constructor(domain) {
    this.domain = domain;
    this.sites = new Map();
    this.recordSeq = 0;
  }

  urlOf(id) {
    return `https://${id}.${this.domain}/`;
  }

  // The site of this owner, or null (another owner's site is as good as none).
  siteOf(owner, id) {
    const site = this.sites.get(id);
    return site && site.owner === owner ? site : null;
  }

  // A conversation has one site: creating again for the same owner and thread gives it back.
  create(owner, { thread, title }) {
    if (typeof thread === 'string' && thread !== '') {
      for (const site of this.sites.values()) {
        if (site.owner === owner && site.thread === thread) {
          if (typeof title === 'string') site.title = title;
          return { site, created: false };
        }
      }
    }
    let id;
    do id = newId(); while (this.sites.has(id));
    const now = Date.now();
    const site = {
      id,
      owner,
      thread: typeof thread === 'string' && thread !== '' ? thread : null,
      title: typeof title === 'string' ? title : null,
      created_at: now,
      updated_at: now,
      version: null,
      public_sets: [],
      disabled: false,
      files: new Map(),
      upload: null,
      data: new Map(),
    };
    this.sites.set(id, site);
    return { site, created: true };
  }

  // Starts an upload: the manifest is checked whole, and replaces any upload not yet published.
  startUpload(site, { files, public: publicSets, title }) {
    if (!Array.isArray(files) || files.length === 0) return { error: 'files must be a non-empty array' };
    if (files.length > MAX_FILES) return { error: `too many files (${files.length}, at most ${MAX_FILES})` };
    const manifest = new Map();
    let total = 0;
    for (const f of files) {
      if (f === null || typeof f !== 'object') return { error: 'each file must be an object with path and size' };
      const problem = pathProblem(f.path);
      if (problem) return { error: problem };
      if (!Number.isInteger(f.size) || f.size < 0) return { error: `bad size for ${f.path}` };
      if (f.size > MAX_FILE_BYTES) return { error: `${f.path} is over 10 MB` };
      if (manifest.has(f.path)) return { error: `${f.path} is listed twice` };
      manifest.set(f.path, f.size);
      total += f.size;
    }
    if (total > MAX_TOTAL_BYTES) return { error: `${total} bytes in all, over 20 MB` };
    if (!manifest.has('index.html')) return { error: 'index.html is missing' };
    if (publicSets !== null && publicSets !== undefined) {
      if (!Array.isArray(publicSets)) return { error: 'public must be an array of data set names or null' };
      const bad = publicSets.find((s) => !isSetName(s));
      if (bad !== undefined) return { error: `not a data set name: ${JSON.stringify(bad)}` };
    }
    if (title !== null && title !== undefined && typeof title !== 'string') return { error: 'title must be a string or null' };
    site.upload = {
      version: newId(),
      manifest,
      received: new Map(),
      public: publicSets === undefined ? null : publicSets,
      title: title ?? null,
      bytes: total,
    };
    return { upload: site.upload };
  }

  // One file of the upload named by its version.
  putFile(site, version, path, bytes) {
    const up = site.upload;
    if (!up || up.version !== version) return { status: 409, error: 'no upload with this version' };
    if (!up.manifest.has(path)) return { status: 400, error: `${path} is not in the upload` };
    if (up.manifest.get(path) !== bytes.length) return { status: 400, error: `${path}: ${bytes.length} bytes, ${up.manifest.get(path)} announced` };
    up.received.set(path, bytes);
    return {};
  }

  // The upload becomes the site's content once every announced file is in.
  publish(site, version) {
    const up = site.upload;
    if (!up || up.version !== version) return { status: 409, error: 'no upload with this version' };
    const missing = [...up.manifest.keys()].filter((p) => !up.received.has(p));
    if (missing.length) return { status: 409, error: `files not uploaded: ${missing.slice(0, 5).join(', ')}` };
    site.files = up.received;
    site.version = up.version;
    if (up.public !== null) site.public_sets = [...new Set(up.public)];
    if (up.title !== null) site.title = up.title;
    site.bytes = up.bytes;
    site.updated_at = Date.now();
    site.upload = null;
    return {};
  }

  remove(site) {
    this.sites.delete(site.id);
  }

  addRecord(site, set, data) {
    const record = { id: ++this.recordSeq, data, created_at: Date.now() };
    if (!site.data.has(set)) site.data.set(set, []);
    site.data.get(set).push(record);
    return record;
  }

  // Newest first; `before` is a record id (the `next` of the previous page).
  records(site, set, { limit, before }) {
    const all = site.data.get(set) || [];
    const older = before === null ? all : all.filter((r) => r.id < before);
    const page = older.slice(-limit).reverse();
    const next = older.length > limit ? page[page.length - 1].id : null;
    return { records: page, next };
  }

  count(site, set) {
    return (site.data.get(set) || []).length;
  }

  // The service's view of a site: what `site_list` hands to the front end.
  view(site) {
    return {
      id: site.id,
      url: this.urlOf(site.id),
      thread: site.thread,
      title: site.title,
      version: site.version,
      public_sets: site.public_sets,
      disabled: site.disabled,
      files: site.files.size,
      bytes: site.bytes ?? 0,
      sets: [...site.data.entries()].map(([name, list]) => ({ name, count: list.length, public: site.public_sets.includes(name) })),
      created_at: site.created_at,
      updated_at: site.updated_at,
    };
  }
}

// Page size of a list: absent 50, else clamped to 1..200; a text that is no number is 50.
export function pageLimit(text) {
  if (text === null || text === '') return DEFAULT_PAGE;
  const n = Number(text);
  if (!Number.isFinite(n)) return DEFAULT_PAGE;
  return Math.min(MAX_PAGE, Math.max(1, Math.floor(n)));
}

// A `before` cursor: a positive whole number, else none.
export function cursor(text) {
  if (text === null || !/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 ? n : null;
}
