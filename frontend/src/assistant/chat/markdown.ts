// The agent's Markdown, turned into HTML that is safe to put into the page. The text comes from a
// model that reads web pages and files, so it is treated as hostile: raw HTML is shown as text,
// nothing is loaded from elsewhere (images become a placeholder), and every link is handled by
// the chat view's click handler rather than by the web view.
import createDOMPurify from 'dompurify';
import { Marked, type Token, type Tokens } from 'marked';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]!);
}

/** Whether a link target opens in the user's browser: only http and https addresses do. */
export function isWebUrl(href: string): boolean {
  return /^https?:\/\/[^\s]/i.test(href.trim());
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag): string {
      return escapeHtml(token.raw);
    },
    image(token: Tokens.Image): string {
      // Every picture starts as its placeholder, so the page never fetches anything a model
      // chose. A local one carries its path: the chat view reads it through the image cache.
      const local = !/^(https?:|data:)/i.test(token.href.trim()) && token.href.trim() !== '';
      const path = local ? ` data-path="${escapeHtml(token.href.trim())}"` : '';
      return `<span class="md-img md-img-ph"${path}>🖼 ${escapeHtml(token.text)}</span>`;
    },
    link(this: { parser: { parseInline(tokens: Tokens.Link['tokens']): string } }, token: Tokens.Link): string {
      const inner = this.parser.parseInline(token.tokens);
      const title = token.title ? ` title="${escapeHtml(token.title)}"` : '';
      // The target rides along as data only; the click handler decides what it does.
      const web = isWebUrl(token.href) ? ' data-web="1"' : '';
      return `<a class="md-link" data-href="${escapeHtml(token.href)}"${web}${title}>${inner}</a>`;
    },
  },
});

let purifier: ReturnType<typeof createDOMPurify> | null = null;

function purify(): ReturnType<typeof createDOMPurify> {
  if (purifier) return purifier;
  const p = createDOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    if (!(node instanceof Element)) return;
    const tag = node.tagName;
    if ((tag === 'TD' || tag === 'TH') && node.hasAttribute('align')) {
      const align = node.getAttribute('align');
      node.removeAttribute('align');
      if (align === 'left' || align === 'center' || align === 'right') node.classList.add(`al-${align}`);
    }
    // No target may survive: a link is only data for the click handler.
    if (tag === 'A') {
      node.removeAttribute('href');
      node.removeAttribute('target');
    }
  });
  purifier = p;
  return p;
}

const SANITIZE = {
  FORBID_TAGS: ['img', 'style', 'script', 'iframe', 'object', 'embed', 'form', 'video', 'audio', 'source', 'picture', 'svg', 'math'],
  FORBID_ATTR: ['style', 'src', 'srcset', 'href', 'action', 'formaction', 'xlink:href'],
  ALLOW_DATA_ATTR: true,
};

/** The HTML of a Markdown text: GitHub-flavoured, single line breaks kept, sanitised. */
export function renderMarkdown(text: string): string {
  const html = marked.parse(text, { async: false }) as string;
  // Tables scroll inside a block of their own. Raw HTML was escaped above, so every table tag
  // here came from the Markdown renderer itself.
  const wrapped = html.replace(/<table>/g, '<div class="md-table"><table>').replace(/<\/table>/g, '</table></div>');
  return purify().sanitize(wrapped, SANITIZE) as string;
}

/** The sanitised HTML of already lexed tokens, as `renderMarkdown` makes it. */
function renderTokens(tokens: Token[]): string {
  const html = marked.parser(tokens);
  const wrapped = html.replace(/<table>/g, '<div class="md-table"><table>').replace(/<\/table>/g, '</table></div>');
  return purify().sanitize(wrapped, SANITIZE) as string;
}

// Where a text may be cut so that rendering each piece alone gives the same HTML as rendering the
// whole: at a blank line outside any code fence, when the next line starts a block that cannot
// continue the one before (no indent, no list marker, no HTML that may run across blank lines);
// before a list that follows plain paragraphs; and between the items of such a list, since a
// long answer is often one long list. Reference-style link definitions reach across blocks, so a
// text with one is never cut.
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const NO_CUT_NEXT = /^(?:[ \t]|[-*+]|\d|<)/;
const HTML_START = /^ {0,3}</;
const LINK_DEF = /\[[^\]\n]*\]:/;
// A line that can only be paragraph text: nothing at its start opens another kind of block.
const PLAIN_START = /^[^\s\-*+#>|<`~=_]/;
const ORDERED_START = /^\d{1,9}[.)](?:[ \t]|$)/;
const ITEM = /^(?:([-*+])|(\d{1,9})([.)])) /;
const BLANK_END = /\n[ \t]*\n[ \t]*$/;

function plainLine(line: string): boolean {
  return PLAIN_START.test(line) && !ORDERED_START.test(line);
}

interface ItemLine {
  /** The bullet, or the delimiter of a number: items of one list share it. */
  kind: string;
  /** Where the item's text starts, the indent its continuation lines need. */
  width: number;
  /** The number of an ordered item. */
  number: string | null;
}

// A list item at the start of the line whose text is plain, so that nothing but the item itself
// (no rule, heading, fence or nested item on its first line) can come of it.
function itemLine(line: string): ItemLine | null {
  const m = ITEM.exec(line);
  if (!m || !plainLine(line.slice(m[0].length))) return null;
  return { kind: m[1] ?? m[3]!, width: m[0].length, number: m[2] ?? null };
}

// Whether a line inside an item of the list keeps the list going for certain: blank, a lazy
// continuation of the item's text, or plain text or a nested item indented into the item.
// Anything else may end the list, and then no later item may join it.
function staysInItem(line: string, width: number, prevBlank: boolean): boolean {
  if (line.trim() === '') return true;
  const indent = /^ */.exec(line)![0].length;
  const rest = line.slice(indent);
  if (indent === 0) return !prevBlank && plainLine(line);
  if (indent >= width) return plainLine(rest) || itemLine(rest) !== null;
  return !prevBlank && plainLine(rest);
}

/** A piece of a Markdown text; `list` marks an item (or run of items) of a list. */
export interface MarkdownPiece {
  text: string;
  list: { group: number; kind: string } | null;
}

/**
 * The text cut into pieces whose renderings, joined (the items of one list inside one list
 * element), equal the whole text's. Every piece but the last is finished: appending to the text
 * never changes it.
 */
export function markdownPieces(text: string): MarkdownPiece[] {
  if (LINK_DEF.test(text)) return [{ text, list: null }];
  const pieces: MarkdownPiece[] = [];
  let start = 0;
  let fence: { ch: string; len: number } | null = null;
  let htmlInBlock = false;
  let pos = 0;
  let prevBlank = false;
  // Every line of the current piece so far is paragraph text or blank.
  let plainPiece = true;
  // The list whose items are being cut, with the indent of the current item's text.
  let list: { group: number; kind: string; width: number } | null = null;
  let mark: MarkdownPiece['list'] = null;
  let groups = 0;
  const cut = (next: MarkdownPiece['list']) => {
    if (pos > start) pieces.push({ text: text.slice(start, pos), list: mark });
    start = pos;
    htmlInBlock = false;
    plainPiece = true;
    mark = next;
  };
  // Only whole lines change the state: the last, unfinished line may still change what it is.
  for (;;) {
    const nl = text.indexOf('\n', pos);
    const line = nl < 0 ? text.slice(pos) : text.slice(pos, nl);
    const item = fence === null && !htmlInBlock ? itemLine(line) : null;
    let opened = false;
    if (list && item && item.kind === list.kind) {
      cut(mark);
      list.width = item.width;
      opened = true;
    } else if (!list && item && plainPiece && (pos === start || prevBlank || item.kind !== '.' && item.kind !== ')' || item.number === '1')) {
      // A list after paragraphs (a numbered one breaks into a paragraph only when it starts at 1).
      list = { group: groups++, kind: item.kind, width: item.width };
      cut({ group: list.group, kind: item.kind });
      opened = true;
    } else if (prevBlank && fence === null && !htmlInBlock && line !== '' && !NO_CUT_NEXT.test(line) && pos > start) {
      cut(null);
      list = null;
    }
    if (nl < 0) break;
    if (list && !opened && !staysInItem(line, list.width, prevBlank)) list = null;
    if (line.trim() !== '' && !plainLine(line)) plainPiece = false;
    const open = FENCE.exec(line);
    if (fence === null) {
      if (open && !(open[1]![0] === '`' && open[2]!.includes('`'))) fence = { ch: open[1]![0]!, len: open[1]!.length };
      else if (HTML_START.test(line)) htmlInBlock = true;
    } else if (open && open[1]![0] === fence.ch && open[1]!.length >= fence.len && open[2]!.trim() === '') {
      fence = null;
    }
    // Some HTML blocks run across blank lines, so a piece that holds HTML is never cut again.
    prevBlank = fence === null && line.trim() === '';
    pos = nl + 1;
  }
  pos = text.length;
  cut(null);
  if (pieces.length === 0) pieces.push({ text: '', list: null });
  return pieces;
}

/** The texts of `markdownPieces`. */
export function markdownBlocks(text: string): string[] {
  return markdownPieces(text).map((p) => p.text);
}

/** A rendered piece; a list item's `html` holds only its <li> elements. */
export interface RenderedBlock {
  html: string;
  list: {
    group: number;
    /** The opening and closing tags of the list element the group's items share. */
    open: string;
    close: string;
    /** What follows the list inside the same piece, when the list ended there. */
    after: string;
  } | null;
}

/** The HTML of rendered pieces, as one string: the same as `renderMarkdown` of the whole text. */
export function joinBlocks(blocks: RenderedBlock[]): string {
  let out = '';
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i]!;
    const prev = blocks[i - 1]?.list;
    const next = blocks[i + 1]?.list;
    if (!b.list) {
      out += b.html;
      continue;
    }
    if (prev?.group !== b.list.group) out += b.list.open;
    out += b.html;
    if (next?.group !== b.list.group) out += b.list.close + b.list.after;
  }
  return out;
}

const LIST_HTML = /^(<[ou]l(?: start="-?\d+")?>\n)([\s\S]*)(<\/[ou]l>\n)$/;

interface ItemHtml {
  /** Whether the item alone makes its list loose. */
  loose: boolean;
  open: string;
  items: string;
  close: string;
  after: string;
}

// The pieces of one list item's rendering, or null when the text is not a list item after all.
function renderItem(text: string, kind: string, loose: boolean): ItemHtml | null {
  // A loose list shows every item's text as paragraphs; an item before it, separated by a blank
  // line, makes marked treat this one the same, and is taken out again before rendering.
  const lead = loose ? `${kind === '.' || kind === ')' ? '1' : ''}${kind} x\n\n` : '';
  const tokens = marked.lexer(lead + text);
  const first = tokens[0];
  if (first?.type !== 'list') return null;
  const list = first as Tokens.List;
  if (loose) {
    if (!list.loose || list.items.length < 2) return null;
    list.items.shift();
  }
  const m = LIST_HTML.exec(renderTokens([list]));
  if (!m) return null;
  return { loose: list.loose, open: m[1]!, items: m[2]!, close: m[3]!, after: renderTokens(tokens.slice(1)) };
}

interface CachedPiece {
  text: string;
  kind: string | null;
  html: string;
  /** For an item: its renderings as part of a tight and of a loose list. */
  tight: ItemHtml | null;
  loose: ItemHtml | null;
}

/**
 * Renders a growing text piece by piece, keeping each finished piece's HTML: a streaming answer
 * then costs one small parse a frame whatever its length.
 */
export class BlockRenderer {
  private cache: CachedPiece[] = [];

  render(text: string): RenderedBlock[] {
    const pieces = markdownPieces(text);
    const next = pieces.map((p, i): CachedPiece => {
      const old = this.cache[i];
      const kind = p.list?.kind ?? null;
      if (old && old.text === p.text && old.kind === kind) return old;
      if (kind === null) return { text: p.text, kind, html: renderMarkdown(p.text), tight: null, loose: null };
      return { text: p.text, kind, html: '', tight: renderItem(p.text, kind, false), loose: null };
    });
    this.cache = next;
    const out: RenderedBlock[] = [];
    let i = 0;
    while (i < pieces.length) {
      const group = pieces[i]!.list?.group;
      if (group === undefined) {
        out.push({ html: next[i]!.html, list: null });
        i++;
        continue;
      }
      let end = i;
      while (end < pieces.length && pieces[end]!.list?.group === group) end++;
      out.push(...this.renderList(next, i, end, group));
      i = end;
    }
    return out;
  }

  // The items of one list, all tight or all loose as the whole list is; a list any of whose
  // items will not render on its own is rendered whole instead.
  private renderList(cache: CachedPiece[], from: number, to: number, group: number): RenderedBlock[] {
    const whole = (): RenderedBlock[] => [{ html: renderMarkdown(cache.slice(from, to).map((x) => x.text).join('')), list: null }];
    let loose = false;
    for (let i = from; i < to; i++) {
      const c = cache[i]!;
      if (!c.tight) return whole();
      if (c.tight.loose || (i < to - 1 && BLANK_END.test(c.text))) loose = true;
    }
    const shown: ItemHtml[] = [];
    for (let i = from; i < to; i++) {
      const c = cache[i]!;
      if (loose) c.loose ??= renderItem(c.text, c.kind!, true);
      const h = loose ? c.loose : c.tight;
      // Only the last item may hold what follows the list.
      if (!h || (i < to - 1 && h.after !== '')) return whole();
      shown.push(h);
    }
    // The first item's own rendering carries the list's start number.
    const { open, close } = cache[from]!.tight!;
    return shown.map((h) => ({ html: h.items, list: { group, open, close, after: h.after } }));
  }
}
