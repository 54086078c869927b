// Text helpers shared by every part of the system: strict UTF-8 checks, the one lossy decoding
// rule, trimming, ASCII case and hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when none starts there.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view bytes);
// The bytes as UTF-8, each maximal invalid subpart (the longest prefix of a sequence that
// could still have been valid, or else one byte) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first `n` characters (Unicode scalar values) of UTF-8 text, the whole text when shorter;
// a byte that starts no valid sequence counts as one character.
std::string utf8_prefix(std::string_view text, std::size_t n);
// The number of characters of valid UTF-8 text (the bytes that continue no sequence).
std::size_t utf8_length(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool unicode_white_space(std::uint32_t cp);
// Removes Unicode White_Space from both ends; bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode(std::string_view text);
// The runs of characters between Unicode White_Space characters, in order. The text is read as
// whole UTF-8 characters, so a continuation byte (0x85 or 0xA0 inside "à") never splits it;
// a byte that starts no valid sequence belongs to the word around it.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// Removes ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab).
std::string_view trim_ascii(std::string_view text);
// Drops every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);
// The last n non-blank lines of a process output (line ends "\n" or "\r\n" removed, the kept
// lines untrimmed, invalid UTF-8 replaced), joined with "\n".
std::string last_lines(std::string_view bytes, std::size_t n);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of one hex digit (either case), or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// "%XX" becomes its byte; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);
// Pairs of hex digits (either case) as bytes; none for an odd length or any other character.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace kit
