// The cleaner of automatic titles: the model's answer becomes a short plain name, or nothing
// when it is too short or reads like a refusal.

const WIDE = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const BASE = /[\p{Script=Han}\p{Script=Latin}\p{Nd}\s\-+&/·.#%'’@]/u;
const BORROWED =
  /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Cyrillic}\p{Script=Greek}\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Thai}\p{Script=Devanagari}]/u;
const EDGE = /^[\s\-+&/·.#%'’@]+|[\s\-+&/·.#%'’@]+$/gu;
const MAX_WIDTH = 48;

const REFUSAL = [
  /^(抱歉|对不起|很抱歉)/,
  /^(sorry|i['’]?m sorry|i can['’]?t|i cannot|as an ai)/i,
  /^我?(无法|不能)(为你|为您|帮你|帮您|替你|给你|给您|提供|生成|回答|完成|协助)/,
];

function trimEdges(s: string): string {
  return s.replace(EDGE, '');
}

/** The title in the model's answer for a conversation that began with `userText`, or null. */
export function cleanTitle(answer: string, userText: string): string | null {
  const line = answer
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l !== '');
  if (line === undefined) return null;
  const bare = line.replace(/^(标题|title)\s*[:：]\s*/i, '');
  const userChars = new Set(Array.from(userText));
  let kept = '';
  for (const ch of bare) {
    if (BASE.test(ch) || (BORROWED.test(ch) && userChars.has(ch))) kept += ch;
  }
  let text = trimEdges(kept.replace(/\s+/gu, ' '));
  const chars = Array.from(text);
  let width = 0;
  let cut = chars.length;
  for (let i = 0; i < chars.length; i++) {
    const w = WIDE.test(chars[i]!) ? 2 : 1;
    if (width + w > MAX_WIDTH) {
      cut = i;
      break;
    }
    width += w;
  }
  if (cut < chars.length) {
    let part = chars.slice(0, cut).join('');
    const next = chars[cut]!;
    const insideWord = !WIDE.test(next) && !/\s/u.test(next);
    if (insideWord && part.includes(' ')) part = part.slice(0, part.lastIndexOf(' '));
    text = trimEdges(part);
  }
  if (Array.from(text).length < 2) return null;
  if (REFUSAL.some((r) => r.test(text))) return null;
  return text;
}

/** Cuts to at most `max` UTF-16 units without splitting a surrogate pair. */
export function cutUtf16(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = max;
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return text.slice(0, end);
}
