// The keep-awake child against the stand-in caffeinate, and the owners of the process activity.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "assistant/keep_awake.h"
#include "assistant/test_env.h"
#include "kit/testing/testing.h"
#include "standin_root.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The argument vector of a running process, or empty when it is gone (or a zombie).
std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string word;
  while (std::getline(in, word, '\0')) out.push_back(word);
  return out;
}

// Our own children that run the stand-in's caffeinate.
std::vector<pid_t> caffeinate_children(const fs::path& tool) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid() || state == 'Z') continue;
    auto argv = cmdline(std::stoi(name));
    if (!argv.empty() && argv[0] == tool.string()) out.push_back(std::stoi(name));
  }
  return out;
}

struct KeepAwakeTest : ::testing::Test {
  void SetUp() override { ::setenv("VIRELO_MACOS_ROOT", root.dir().c_str(), 1); }
  void TearDown() override { ::unsetenv("VIRELO_MACOS_ROOT"); }
  fs::path tool() const { return root.path("/usr/bin/caffeinate"); }
  standin::testing::PrivateRoot root;
};

TEST_F(KeepAwakeTest, OnTwiceStartsOneChildWatchingUsAndOffLeavesNone) {
  testing::TestEnv app;
  ASSERT_TRUE(app.call("assistant_keep_awake", {{"on", true}}));
  ASSERT_TRUE(app.call("assistant_keep_awake", {{"on", true}}));
  auto children = caffeinate_children(tool());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(cmdline(children[0]),
            (std::vector<std::string>{tool().string(), "-i", "-s", "-w", std::to_string(::getpid())}));
  // It holds on by itself: still there a moment later.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(caffeinate_children(tool()), children);
  EXPECT_EQ(root.calls("caffeinate").size(), 1u);

  ASSERT_TRUE(app.call("assistant_keep_awake", {{"on", false}}));
  EXPECT_TRUE(caffeinate_children(tool()).empty());
  EXPECT_NE(::kill(children[0], 0), 0) << "reaped, not left a zombie";
  // Off with none running does nothing.
  EXPECT_TRUE(app.call("assistant_keep_awake", {{"on", false}}));
  // And on again starts a fresh one.
  ASSERT_TRUE(app.call("assistant_keep_awake", {{"on", true}}));
  EXPECT_EQ(caffeinate_children(tool()).size(), 1u);
  end_keep_awake(*app.env);
  EXPECT_TRUE(caffeinate_children(tool()).empty());
}

TEST_F(KeepAwakeTest, AChildThatEndedByItselfIsStillReleasedCleanly) {
  KeepAwake state;
  ASSERT_TRUE(assistant_keep_awake(state, true));
  pid_t pid = state.child->pid();
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(kit::testing::poll_until([&] { return !state.child->running(); }, 5s));
  EXPECT_TRUE(assistant_keep_awake(state, false));
  EXPECT_FALSE(state.child);
}

TEST_F(KeepAwakeTest, AFailedStartKeepsNoChildSoTheNextCallTriesAgain) {
  const fs::path away = tool().string() + ".away";
  fs::rename(tool(), away);
  KeepAwake state;
  auto r = assistant_keep_awake(state, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("caffeinate：")) << r.error().chain();
  EXPECT_FALSE(state.child);
  fs::rename(away, tool());
  EXPECT_TRUE(assistant_keep_awake(state, true));
  EXPECT_TRUE(state.child);
  release_keep_awake(take_keep_awake(state));
}

TEST(Activity, OwnersTable) {
  struct Step {
    const char* owner;
    bool on;
    bool held;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two owners share one activity",
       {{"tasks", true, true}, {"remote", true, true}, {"tasks", false, true}, {"remote", false, false}}},
      {"owners are not counted", {{"tasks", true, true}, {"tasks", true, true}, {"tasks", false, false}}},
      {"off without on changes nothing", {{"remote", false, false}, {"tasks", true, true}, {"remote", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int begun = 0, ended = 0;
    ActivityRegistry registry(ActivityBackend{[&] {
                                                ++begun;
                                                return static_cast<void*>(&begun);
                                              },
                                              [&](void* token) {
                                                EXPECT_EQ(token, &begun);
                                                ++ended;
                                              }});
    for (const auto& s : c.steps) {
      registry.hold(s.owner, s.on);
      EXPECT_EQ(registry.held(), s.held) << s.owner << (s.on ? " on" : " off");
      // The invariant: a token exactly while the set is not empty, and one begin per hold.
      EXPECT_EQ(registry.held(), !registry.owners().empty());
      EXPECT_EQ(begun - ended, registry.held() ? 1 : 0);
    }
  }
}

TEST(Activity, TheCommandHoldsTheTasksOwner) {
  testing::TestEnv app;
  ASSERT_TRUE(app.call("assistant_tasks_active", {{"on", true}}));
  EXPECT_TRUE(app.tasks().activity.owners().contains("tasks"));
  EXPECT_TRUE(app.tasks().activity.held());
  ASSERT_TRUE(app.call("assistant_tasks_active", {{"on", false}}));
  EXPECT_FALSE(app.tasks().activity.owners().contains("tasks"));
  EXPECT_FALSE(app.call("assistant_tasks_active", {{"on", "yes"}}));
}

// The service installation behind the wake-up switch answers the whole error chain, as the
// front end reads it (it looks for "取消" of a cancelled prompt anywhere in it). The real
// installation through proxy control is the application's proxy link test.
TEST(WakeInstall, AnswersTheWholeChain) {
  testing::TestEnv app;
  EXPECT_EQ(app.call("assistant_wake_install"), app::reply_null());
  app.ensure_service = [] { return kit::Status(kit::fail(kit::Error("用户取消了授权").context("安装系统服务"))); };
  auto cancelled = app.call("assistant_wake_install");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "安装系统服务: 用户取消了授权");
}

}  // namespace
}  // namespace assistant
