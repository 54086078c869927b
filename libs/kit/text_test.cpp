/*
 * Pins down the edge cases of the kit's text helpers with GoogleTest, mostly through tables of
 * inputs and expected outputs whose loops print the failing case. Malformed bytes are written as
 * hex escapes, and a literal is split in two where the next letter would otherwise be read as a
 * further hex digit. The tests share only constants and a pure helper, so they can run in any
 * order.
 */
#include "kit/text.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// Repeats the replacement character, so that a table row states how many invalid subparts it
// expects.
std::string r(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  // Rows that differ in one byte show where a subpart ends: F1 80 80 is a valid start cut short
  // and gives one replacement, while E0 80 80 fails at its second byte and gives three.
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"plain ASCII", "plain", "plain"},
      {"valid multi-byte text", "中文 ok \xF0\x9F\x98\x80", "中文 ok \xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"a lone invalid byte", "a\xFF" "b", "a" + r(1) + "b"},
      {"a lone continuation byte", "\x80", r(1)},
      {"two continuation bytes", "\x80\xBF", r(2)},
      {"a truncated three-byte sequence at the end", "\xE4\xB8", r(1)},
      {"a truncated three-byte sequence before ASCII", "a\xE4\xB8z", "a" + r(1) + "z"},
      {"a truncated four-byte sequence", "\xF1\x80\x80", r(1)},
      {"a truncated sequence before a valid one", "\xE4\xB8中", r(1) + "中"},
      {"overlong two-byte form: each byte", "\xC0\xAF", r(2)},
      {"overlong NUL", "\xC0\x80", r(2)},
      {"overlong three-byte form: E0 needs A0..BF next", "\xE0\x80\x80", r(3)},
      {"surrogate: ED needs 80..9F next", "\xED\xA0\x80", r(3)},
      {"above U+10FFFF: F4 needs 80..8F next", "\xF4\x90\x80\x80", r(4)},
      {"F5 and above never start a sequence", "\xF5\x80", r(2)},
      {"the example of the Unicode standard", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::utf8_lossy(c.in), c.out) << c.what;
    // Lossy decoding changes only invalid input, so the same row also tells validity: output equal
    // to input means valid.
    EXPECT_EQ(kit::valid_utf8(c.in), c.in == c.out) << c.what;
  }
}

TEST(Utf8Sequence, LengthOfTheWellFormedSequenceOrZero) {
  EXPECT_EQ(kit::utf8_sequence("a", 0), 1u);
  // Starts at offset 1, so the index must be applied to every byte read, not just the first.
  EXPECT_EQ(kit::utf8_sequence("x中", 1), 3u);
  EXPECT_EQ(kit::utf8_sequence("\xE4\xB8", 0), 0u);
  EXPECT_EQ(kit::utf8_sequence("\xC0\xAF", 0), 0u);
  // An index equal to the size is accepted and gives 0.
  EXPECT_EQ(kit::utf8_sequence("a", 1), 0u);
}

// The limit counts characters, not bytes: two characters of "a周b" take four bytes. In the row with
// FF FE each bad byte uses up one of the two, so nothing of the character after them is kept.
TEST(Utf8Prefix, CutsAtCharacterBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"周报整理", 2, "周报"},
      {"a周b", 2, "a周"},
      {"\xff\xfe周", 2, "\xff\xfe"},
      {"周报", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::utf8_prefix(c.text, c.n), c.want) << c.text << " " << c.n;
  // Two Chinese characters, one space and six letters make 9, although the text has 13 bytes.
  EXPECT_EQ(kit::utf8_length("周报 weekly"), 9u);
  EXPECT_EQ(kit::utf8_length(""), 0u);
}

TEST(Trim, UnicodeAndAsciiWhiteSpace) {
  // Each input carries two expectations because the trimmers differ: U+3000 goes with trim_unicode
  // but stays with trim_ascii, which looks at single bytes.
  struct Case {
    std::string in, unicode, ascii;
  } cases[] = {
      {"  abc \n", "abc", "abc"},
      {" \t\r\n\f\v", "", ""},
      {"a b", "a b", "a b"},
      {"", "", ""},
      {"\u3000\u00a0abc\u2009", "abc", "\u3000\u00a0abc\u2009"},  // ideographic, no-break, thin
      {"\u0085x\u2028", "x", "\u0085x\u2028"},
      {"\xe2\x80\x8b" "abc", "\xe2\x80\x8b" "abc", "\xe2\x80\x8b" "abc"},  // zero width is not white space
      {"abc\xff ", "abc\xff", "abc\xff"},  // an invalid byte is kept, the blank after it goes
      {" \xa0", "\xa0", "\xa0"},           // a stray continuation byte is not a no-break space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::trim_unicode(c.in), c.unicode) << c.in;
    EXPECT_EQ(kit::trim_ascii(c.in), c.ascii) << c.in;
  }
}

TEST(Split, OnWholeWhiteSpaceCharacters) {
  using V = std::vector<std::string_view>;
  // The expected views point at string literals and the actual ones into c.in, so both stay alive
  // through the comparison.
  struct Case {
    std::string in;
    V words;
  } cases[] = {
      {"codex-cli 0.1.2\n", {"codex-cli", "0.1.2"}},
      {"", {}},
      {" \u3000\u00a0\u2028 ", {}},
      {"a\u00a0b\u3000c\u0085d", {"a", "b", "c", "d"}},
      {"1.0-\u00e0 2.0-\u00c5", {"1.0-\u00e0", "2.0-\u00c5"}},  // the second bytes are 0xA0 and 0x85
      {"x\xa0y \x85", {"x\xa0y", "\x85"}},                     // stray continuation bytes are no blanks
      {"\xff \xe3\x80", {"\xff", "\xe3\x80"}},                // nor are invalid or cut sequences
  };
  for (const auto& c : cases) EXPECT_EQ(kit::split_unicode_white_space(c.in), c.words) << c.in;
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  // "Ä" is the bytes C3 84, both outside A to Z, so it passes unchanged.
  EXPECT_EQ(kit::ascii_lower("Content-Type: ÄB"), "content-type: Äb");
  EXPECT_EQ(kit::ascii_upper("chunked ä"), "CHUNKED ä");
  EXPECT_TRUE(kit::ascii_iequals("Transfer-Encoding", "transfer-ENCODING"));
  // Both sides are two bytes long, so the result comes from the byte comparison and not from the
  // length check.
  EXPECT_FALSE(kit::ascii_iequals("Ä", "ä"));
  EXPECT_FALSE(kit::ascii_iequals("ab", "abc"));
}

TEST(Hex, DigitsAndPairs) {
  EXPECT_EQ(kit::hex_value('0'), 0);
  EXPECT_EQ(kit::hex_value('f'), 15);
  EXPECT_EQ(kit::hex_value('F'), 15);
  EXPECT_EQ(kit::hex_value('g'), -1);
  // The explicit length 4 is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(kit::hex_decode("00ff41Aa"), std::optional<std::string>(std::string("\x00\xff\x41\xaa", 4)));
  // Empty input succeeds with an empty string, which differs from the nullopt of a failure.
  EXPECT_EQ(kit::hex_decode(""), std::optional<std::string>(""));
  EXPECT_FALSE(kit::hex_decode("abc"));
  EXPECT_FALSE(kit::hex_decode("zz"));
  // No "0x" prefix is understood: the length is even, but "x" is not a digit.
  EXPECT_FALSE(kit::hex_decode("0x"));
}

TEST(PercentDecode, EscapesBecomeBytesAndBrokenOnesStay) {
  // The "%00" row builds its expectation by count, since a literal would stop at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},        {"%E4%B8%AD", "中"}, {"%2f%2F", "//"}, {"100%", "100%"},
      {"%4", "%4"},            {"%zz1", "%zz1"},    {"%%41", "%A"},   {"", ""},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::percent_decode(c.in), c.out) << c.in;
}

TEST(LastLines, DropsBlankLinesAndKeepsTheLastN) {
  // Holds an empty line, a line of spaces and one "\r\n" end; only a, b and c count towards n.
  const std::string out = "a\n\n  \nb\r\nc\n";
  EXPECT_EQ(kit::last_lines(out, 2), "b\nc");
  EXPECT_EQ(kit::last_lines(out, 5), "a\nb\nc");
  EXPECT_EQ(kit::last_lines("\n  \n\t\n", 3), "");
  EXPECT_EQ(kit::last_lines("", 3), "");
}

TEST(LastLines, KeepsLinesUntrimmedAndReplacesBadBytes) {
  EXPECT_EQ(kit::last_lines("  x  \n", 1), "  x  ");
  EXPECT_EQ(kit::last_lines("a\xff" "b\n", 1), "a\xEF\xBF\xBD" "b");
}

TEST(TrimTrailingSlashes, DropsEverySlashAtTheEndOnly) {
  // Removal stops at the first other character from the end, so the slashes after the scheme stay.
  EXPECT_EQ(kit::trim_trailing_slashes("https://a.example//"), "https://a.example");
  EXPECT_EQ(kit::trim_trailing_slashes("/a/b"), "/a/b");
  EXPECT_EQ(kit::trim_trailing_slashes("///"), "");
}

}  // namespace
