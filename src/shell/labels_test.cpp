#include "shell/shell.h"

#include <string>

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(Labels, SessionIds) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abc_DEF-123", true}, {"a", true},       {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {"", false},           {"a.b", false},    {"a/b", false},               {"a b", false},
      {"é", false},          {"abc\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;
}

TEST(Labels, CommandWindows) {
  struct Case {
    std::string label;
    bool session, command;
  } cases[] = {
      {"main", false, true},         {"session-abc", true, true},  {"session-", false, false},
      {"sessionabc", false, false},  {"mainx", false, false},      {"Main", false, false},
      {"session-a/b", false, false}, {"automation", false, false}, {"session-" + std::string(64, 'z'), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_session_window_label(c.label), c.session) << c.label;
    EXPECT_EQ(is_command_window_label(c.label), c.command) << c.label;
  }
}

}  // namespace
}  // namespace shell
