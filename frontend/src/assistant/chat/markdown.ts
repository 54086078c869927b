// The agent's Markdown, turned into HTML that is safe to put into the page. The text comes from a
// model that reads web pages and files, so it is treated as hostile: raw HTML is shown as text,
// nothing is loaded from elsewhere (images become a placeholder), and every link is handled by
// the chat view's click handler rather than by the web view.
//
// The renderer itself (marked and DOMPurify, a sixth of the page's script) is in markdownRender.ts,
// which the page fetches after its first paint; until it is in, an answer shows as plain text.

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]!);
}

/** Whether a link target opens in the user's browser: only http and https addresses do. */
export function isWebUrl(href: string): boolean {
  return /^https?:\/\/[^\s]/i.test(href.trim());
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

/** An answer as plain text, paragraphs and line breaks kept: what shows until the renderer is in. */
export function plainBlocks(text: string): RenderedBlock[] {
  return [{ html: text === '' ? '' : `<p class="md-plain">${escapeHtml(text)}</p>`, list: null }];
}
