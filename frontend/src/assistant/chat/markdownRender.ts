// Markdown to safe HTML: marked renders, DOMPurify sanitises (see markdown.ts for the rules).
import createDOMPurify from 'dompurify';
import { Marked, type Token, type Tokens } from 'marked';
import { escapeHtml, isWebUrl, markdownPieces, type RenderedBlock } from './markdown.ts';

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

// A piece that ends in a blank line makes its list loose.
const BLANK_END = /\n[ \t]*\n[ \t]*$/;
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

/** A link of a Markdown text: its target and its text. */
export interface MarkdownLink {
  href: string;
  text: string;
}

/** Every link and every picture target of a Markdown text, in order, as the lexer reads them. */
export function markdownLinks(text: string): { links: MarkdownLink[]; images: string[] } {
  const links: MarkdownLink[] = [];
  const images: string[] = [];
  const tokens = marked.lexer(text);
  marked.walkTokens(tokens, (t) => {
    if (t.type === 'link') links.push({ href: (t as Tokens.Link).href, text: (t as Tokens.Link).text });
    else if (t.type === 'image') images.push((t as Tokens.Image).href);
  });
  return { links, images };
}
