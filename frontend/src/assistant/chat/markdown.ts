// The agent's Markdown, turned into HTML that is safe to put into the page. The text comes from a
// model that reads web pages and files, so it is treated as hostile: raw HTML is shown as text,
// nothing is loaded from elsewhere (images become a placeholder), and every link is handled by
// the chat view's click handler rather than by the web view.
import createDOMPurify from 'dompurify';
import { Marked, type Tokens } from 'marked';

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

// Where a text may be cut so that rendering each piece alone gives the same HTML as rendering the
// whole: at a blank line outside any code fence, when the next line starts a block that cannot
// continue the one before (no indent, no list marker, no HTML that may run across blank lines).
// Reference-style link definitions reach across blocks, so a text with one is never cut.
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const NO_CUT_NEXT = /^(?:[ \t]|[-*+]|\d|<)/;
const HTML_START = /^ {0,3}</;
const LINK_DEF = /^ {0,3}\[[^\]]+\]:/m;

/**
 * The text cut into Markdown blocks whose joined renderings equal the whole text's. Every piece
 * but the last is finished: appending to the text never changes it.
 */
export function markdownBlocks(text: string): string[] {
  if (LINK_DEF.test(text)) return [text];
  const blocks: string[] = [];
  let start = 0;
  let fence: { ch: string; len: number } | null = null;
  let htmlInBlock = false;
  let pos = 0;
  let prevBlank = false;
  // Only whole lines count: the last, unfinished line may still change what it is.
  for (;;) {
    const nl = text.indexOf('\n', pos);
    const line = nl < 0 ? text.slice(pos) : text.slice(pos, nl);
    if (prevBlank && fence === null && !htmlInBlock && line !== '' && !NO_CUT_NEXT.test(line) && pos > start) {
      blocks.push(text.slice(start, pos));
      start = pos;
      htmlInBlock = false;
    }
    if (nl < 0) break;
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
  blocks.push(text.slice(start));
  return blocks;
}

/**
 * Renders a growing text block by block, keeping each finished block's HTML: a streaming answer
 * then costs one small parse a frame whatever its length.
 */
export class BlockRenderer {
  private cache: { text: string; html: string }[] = [];

  render(text: string): string[] {
    const blocks = markdownBlocks(text);
    const next = blocks.map((b, i) => {
      const old = this.cache[i];
      return old && old.text === b ? old : { text: b, html: renderMarkdown(b) };
    });
    this.cache = next;
    return next.map((b) => b.html);
  }
}
