/*
 * Pins how last_lines treats blank lines, both line endings and invalid UTF-8.
 */
#include "proxy/text.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

TEST(LastLines, DropsBlankLinesAndKeepsTheLastN) {
  const std::string out = "a\n\n  \nb\r\nc\n";
  EXPECT_EQ(last_lines(out, 2), "b\nc");
  EXPECT_EQ(last_lines(out, 5), "a\nb\nc");
  EXPECT_EQ(last_lines("\n  \n\t\n", 3), "");
  EXPECT_EQ(last_lines("", 3), "");
}

TEST(LastLines, KeepsLinesUntrimmedAndReplacesBadBytes) {
  EXPECT_EQ(last_lines("  x  \n", 1), "  x  ");
  // The literal is split because "\xffb" would read b as another hex digit.
  EXPECT_EQ(last_lines("a\xff" "b\n", 1), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace proxy
