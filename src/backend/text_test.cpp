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

// What uname says of a machine, and the names it goes by in the User-Agent.
struct MachineCase {
  const char* sysname;
  const char* machine;
  backend::MachineNames names;
};
const MachineCase kMachines[] = {
    {"Darwin", "arm64", {"macos", "aarch64"}},
    {"Darwin", "x86_64", {"macos", "x86_64"}},
    {"Linux", "x86_64", {"linux", "x86_64"}},
    {"Linux", "aarch64", {"linux", "aarch64"}},
    {"FreeBSD", "amd64", {"freebsd", "amd64"}},
};

TEST(SystemInfo, MachineNamesFromUname) {
  for (const auto& c : kMachines) EXPECT_EQ(backend::machine_names(c.sysname, c.machine), c.names) << c.sysname << " " << c.machine;
}

TEST(SystemInfo, UserAgentNamesThisMachine) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const MachineCase* row = nullptr;
  for (const auto& c : kMachines)
    if (std::string_view(u.sysname) == c.sysname && std::string_view(u.machine) == c.machine) row = &c;
  ASSERT_NE(row, nullptr) << "add " << u.sysname << " " << u.machine << " to the table";
  EXPECT_EQ(backend::user_agent("1.1.1"), "Virelo/1.1.1 (" + row->names.system + "; " + row->names.processor + ")");
  EXPECT_EQ(backend::kManifestPlatform, "aarch64-apple-darwin");
}

}  // namespace
