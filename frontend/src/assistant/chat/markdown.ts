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
