#include "ipc/core_version.h"

#include <gtest/gtest.h>

namespace {

TEST(CoreVersion, ThirdWordOfTheFirstLine) {
  struct Case {
    std::string out;
    std::optional<std::string> word;
  } cases[] = {
      {"sing-box version 1.12.4\n\nEnvironment: go1.24\n", "1.12.4"},
      {"  sing-box\tversion   1.9.0-beta.1 extra\r\n", "1.9.0-beta.1"},
      {"sing-box version\n1.2.3\n", std::nullopt},  // only the first line counts
      {"sing-box", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::core_version_word(c.out), c.word) << c.out;
  EXPECT_EQ(ipc::core_version_line("a b\nc"), "a b");
}

}  // namespace
