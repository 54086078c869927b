/*
 * Checks, decodes, trims, splits and case-folds byte strings with no locale and no shared state.
 * Validation, lossy decoding, prefixes and the Unicode trimming and splitting rest on scan, which
 * either accepts a whole sequence or tells how many bytes of a broken one to skip. utf8_sequence
 * turns that into a length or 0, and decode may run only after a non-zero length. A returned
 * string_view points into the caller's bytes, which must outlive it; a returned std::string is an
 * independent copy.
 */
#include "kit/text.h"

#include <vector>

namespace kit {

namespace {

// The sequence at s[i]: its full length when well-formed (valid = true), otherwise the length
// of its maximal subpart, at least 1 (valid = false).
std::size_t scan(std::string_view s, std::size_t i, bool& valid) {
  // Plain char may be signed, so bytes pass through unsigned char before the range comparisons.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  valid = false;
  if (c < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t len;
  // The second byte alone can have a narrower range: E0 80 would be an overlong form, ED A0 a
  // surrogate and F4 90 a value above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else return 1;
  // On a mismatch k counts only the bytes accepted so far, so the offending byte is scanned again
  // as a possible start: E4 B8 'z' gives 2, and 'z' survives.
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return k;
    unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return k;
  }
  valid = true;
  return len;
}

// Needs n to be a non-zero result of utf8_sequence at i, since nothing is checked here. E4 B8 AD
// gives 0x4, then 0x138, then 0x4E2D.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

constexpr bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  bool valid = false;
  std::size_t n = scan(s, i, valid);
  return valid ? n : 0;
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    i += scan(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // A bad byte advances by one, not by its maximal subpart: a cut E4 B8 counts as two characters
  // here but becomes one U+FFFD in utf8_lossy.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    std::size_t len = utf8_sequence(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte grows to three, so the output can outgrow it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    std::size_t n = scan(bytes, i, valid);
    if (valid) out.append(bytes.substr(i, n));
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

bool unicode_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view t) {
  std::size_t begin = 0;
  while (begin < t.size()) {
    std::size_t n = utf8_sequence(t, begin);
    if (n == 0 || !unicode_white_space(decode(t, begin, n))) break;
    begin += n;
  }
  std::size_t end = t.size();
  while (end > begin) {
    // Step back to the first byte of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    // The sequence must end exactly at end. In U+3000 followed by a stray 0x80, stepping back
    // reaches E3, but its length of 3 falls one byte short, so trimming stops.
    std::size_t n = utf8_sequence(t, start);
    if (n == 0 || start + n != end || !unicode_white_space(decode(t, start, n))) break;
    end = start;
  }
  return t.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view t) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < t.size()) {
    std::size_t n = utf8_sequence(t, i);
    if (n != 0 && unicode_white_space(decode(t, i, n))) {
      // Adjacent blanks leave i equal to start, which keeps empty words out.
      if (i > start) words.push_back(t.substr(start, i - start));
      i += n;
      start = i;
    } else {
      i += n == 0 ? 1 : n;
    }
  }
  if (i > start) words.push_back(t.substr(start, i - start));
  return words;
}

std::string_view trim_ascii(std::string_view t) {
  while (!t.empty() && ascii_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && ascii_space(t.back())) t.remove_suffix(1);
  return t;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// The size check comes first because the loop indexes both views by the length of a.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. In "%%41" the first "%" fails the digit test and is
    // copied alone, then "%41" becomes "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // Evenness is also what keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The collected lines are views into the local lossy copy, so they are joined into a new string
// before it goes away.
std::string last_lines(std::string_view bytes, std::size_t n) {
  std::string text = utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming serves only the blank test; the line is stored with its spaces.
    if (!trim_ascii(line).empty()) lines.push_back(line);
  }
  // The comparison avoids unsigned wrap-around when there are fewer than n lines; n = 0 starts
  // past the last line and yields an empty string.
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kit
