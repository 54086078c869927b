#include "app/json_write.h"

#include <gtest/gtest.h>

#include "kit/json.h"

namespace app {
namespace {

std::string str(std::string_view s) {
  std::string out;
  json_write::string(out, s);
  return out;
}

TEST(JsonWrite, EscapesAsJsonRequires) {
  EXPECT_EQ(str("plain"), "\"plain\"");
  EXPECT_EQ(str("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(str("\n\r\t\b\f"), R"("\n\r\t\b\f")");
  EXPECT_EQ(str(std::string_view("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
  EXPECT_EQ(str("/</script>"), "\"/</script>\"");
  EXPECT_EQ(str("节点 🚀"), "\"节点 🚀\"") << "UTF-8 kept as it is";
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xe4\xb8", "\"\xEF\xBF\xBD\""},                          // cut short: one for the subpart
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // overlong
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const auto& c : cases) {
    auto got = str(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_FALSE(kit::Json::parse(got, nullptr, false).is_discarded());
  }
}

TEST(JsonWrite, AgreesWithTheGeneralWriter) {
  for (std::string s : {"", "x", "中文\"\\\x7f", "tab\tand\x02"}) {
    EXPECT_EQ(kit::Json::parse(str(s)).get<std::string>(), s);
    EXPECT_EQ(str(s), kit::Json(s).dump());
  }
  std::string n;
  json_write::u64(n, UINT64_MAX);
  EXPECT_EQ(n, "18446744073709551615");
}

}  // namespace
}  // namespace app
