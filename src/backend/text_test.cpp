#include "backend/text.h"

#include <gtest/gtest.h>

#include "backend/system_info.h"

#include <sys/utsname.h>

namespace {

TEST(Text, TrimUnicodeRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc \n", "abc"},
      {"\u3000\u00a0abc\u2009", "abc"},   // ideographic, no-break and thin spaces
      {"\t\r\n", ""},
      {"a b", "a b"},
      {"\xe2\x80\x8b" "abc", "\xe2\x80\x8b" "abc"},  // zero-width space is not white space
      {"abc\xff ", "abc\xff"},            // an invalid byte is kept, the blank after it goes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, Utf8LossyReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"中文", "中文"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xe4\xb8z", "a\xef\xbf\xbdz"},          // a truncated three-byte sequence is one U+FFFD
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: each byte on its own
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(backend::utf8_lossy(c.in), c.out);
  EXPECT_TRUE(backend::is_valid_utf8("中文"));
  EXPECT_FALSE(backend::is_valid_utf8("\xff"));
}

TEST(SystemInfo, UserAgentNamesThisMachine) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  std::string sys = u.sysname;
  for (char& c : sys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sys == "darwin") sys = "macos";
  std::string cpu = u.machine;
  if (cpu == "arm64") cpu = "aarch64";
  EXPECT_EQ(backend::user_agent("1.1.1"), "Virelo/1.1.1 (" + sys + "; " + cpu + ")");
  // The manifest platform is the build's: macOS's name there, this machine's processor here.
  if (sys == "macos") EXPECT_EQ(backend::kManifestPlatform, "aarch64-apple-darwin");
  else EXPECT_EQ(backend::kManifestPlatform, cpu + "-unknown-linux-gnu");
}

}  // namespace
