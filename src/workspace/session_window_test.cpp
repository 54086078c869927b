// Session windows over a recording window system: the limit, bringing an open one forward,
// the cascade on the main display, ids, and the rollout file that the checked path looks for.
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/testing/testing.h"
#include "workspace/session_window.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using testing::Commands;
using testing::write;
namespace fs = std::filesystem;

// Replaces the window system with a recorder and checks what opening a session asks of it. attach
// puts callbacks on the env that capture this object, so the code under test reads labels, display
// and refuse from here and leaves its effects in made and calls. The fixture joins env, runtime
// and recorder before a test body runs. Tests then open sessions by command or by direct call and
// compare the recorded specs, the returned errors and the rollout path found.
struct FakeWindows {
  std::mutex mu;
  // The main window is listed from the start, so twelve open sessions make thirteen labels and the
  // limit has to leave it out.
  std::vector<std::string> labels{"main"};
  std::vector<std::string> calls;
  std::vector<SessionWindowSpec> made;
  std::optional<DisplayArea> display;
  bool refuse = false;

  void attach(WorkspaceEnv& env) {
    env.windows.labels = [this] {
      std::lock_guard l(mu);
      return labels;
    };
    env.windows.bring_forward = [this](std::string_view label) {
      std::lock_guard l(mu);
      calls.push_back("forward " + std::string(label));
    };
    env.windows.create = [this](const SessionWindowSpec& spec) -> kit::Status {
      std::lock_guard l(mu);
      // A refusal returns before anything is recorded, so a failed creation leaves labels and made
      // as they were.
      if (refuse) return kit::fail("no display");
      labels.push_back(spec.label);
      made.push_back(spec);
      return {};
    };
    env.windows.main_display = [this] { return display; };
    env.windows.show_main = [this] {
      std::lock_guard l(mu);
      calls.push_back("show main");
    };
  }
};

class SessionWindows : public ::testing::Test {
 protected:
  SessionWindows() {
    env->runtime = &rt;
    windows.attach(*env);
  }
  kit::testing::TempDir tmp{"virelo-session"};
  kit::Runtime rt{2, 2};
  std::shared_ptr<WorkspaceEnv> env = make_workspace_env(tmp.path());
  FakeWindows windows;
  Commands commands{env};
};

TEST_F(SessionWindows, LimitAndFocus) {
  for (int i = 0; i < 12; ++i) EXPECT_EQ(commands.value("session_open", {{"threadId", fmt::format("t{}", i)}}), nullptr);
  EXPECT_EQ(windows.made.size(), 12u);
  windows.calls.clear();
  // t3 is already open, so this succeeds with all twelve places taken: bringing a window forward
  // comes before the limit check.
  EXPECT_EQ(commands.value("session_open", {{"threadId", "t3"}}), nullptr);
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"forward session-t3"}));
  EXPECT_EQ(commands.error("session_open", {{"threadId", "t12"}}), "会话窗口开得太多了（12 个），先关掉几个");
  EXPECT_EQ(windows.made.size(), 12u);
  const auto& first = windows.made.front();
  EXPECT_EQ(first.label, "session-t0");
  EXPECT_EQ(first.title, "Virelo");
  EXPECT_EQ(first.page, "index.html");
  EXPECT_EQ(std::make_pair(first.width, first.height), std::make_pair(560, 800));
  EXPECT_EQ(std::make_pair(first.min_width, first.min_height), std::make_pair(420, 520));
  EXPECT_EQ(first.position, std::nullopt);  // no main display: centred
}

TEST_F(SessionWindows, Positions) {
  struct Case {
    DisplayArea display;
    std::size_t open;
    std::pair<int, int> at;
  };
  // Sizes and origin are divided by the scale first. Then (1920 - 560) / 2 = 680 and (1080 - 800)
  // / 2 = 140, plus 28 per open window: two give 736, 196. The fourth adds its origin, 1920 + 680
  // + 28 = 2628. The last becomes 500 × 700 at 100, 200, too small to centre, so only the 28 is
  // added.
  const Case cases[] = {
      {{1.0, 0, 0, 1920, 1080}, 0, {680, 140}},
      {{1.0, 0, 0, 1920, 1080}, 2, {736, 196}},
      {{2.0, 0, 0, 3840, 2160}, 0, {680, 140}},
      {{1.0, 1920, 100, 1920, 1080}, 1, {2628, 268}},
      {{1.0, 0, 0, 500, 700}, 0, {0, 0}},
      {{2.0, 200, 400, 1000, 1400}, 1, {128, 228}},
  };
  for (const auto& c : cases) EXPECT_EQ(session_window_position(c.display, c.open), c.at);
  windows.display = DisplayArea{1.0, 0, 0, 1920, 1080};
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(open_session_window(*env, id));
  EXPECT_EQ(windows.made[2].position, (std::optional<std::pair<int, int>>(std::make_pair(736, 196))));
  windows.refuse = true;
  EXPECT_EQ(commands.error("session_open", {{"threadId", "d"}}), "开不了会话窗口: no display");
}

TEST_F(SessionWindows, IdsAndScript) {
  EXPECT_EQ(session_init_script("abc"), "window.__VIRELO_SESSION__ = \"abc\";");
  EXPECT_TRUE(open_session_window(*env, std::string(64, 'a')));
  EXPECT_EQ(windows.made.back().init_script, "window.__VIRELO_SESSION__ = \"" + std::string(64, 'a') + "\";");
  // 64 characters are still accepted; one more, none, a lone dot or a slash is refused, with a
  // different message from each function.
  for (std::string id : {std::string(65, 'a'), std::string(), std::string("."), std::string("a/b")}) {
    EXPECT_EQ(open_session_window(*env, id).error().message(), "会话 id 不对") << id;
    EXPECT_EQ(find_session_rollout(tmp / "sessions", id).error().message(), "没有这个会话") << id;
  }
}

TEST_F(SessionWindows, Rollouts) {
  const fs::path sessions = tmp / "codex" / "sessions";
  const std::string id = "0199-abc";
  const std::string middle(19, 'x');
  struct Case {
    fs::path file;
    bool found;
  };
  // In turn: one folder too few, one too many, 18 characters where 19 are needed, the wrong
  // extension, and a match whose folder names and middle are not dates.
  const Case cases[] = {
      {sessions / "2026" / "12" / ("rollout-" + middle + "-" + id + ".jsonl"), false},
      {sessions / "2026" / "12" / "27" / "x" / ("rollout-" + middle + "-" + id + ".jsonl"), false},
      {sessions / "a" / "b" / "c" / ("rollout-" + std::string(18, 'x') + "-" + id + ".jsonl"), false},
      {sessions / "a" / "b" / "c" / ("rollout-" + middle + "-" + id + ".json"), false},
      {sessions / "any" / "names" / "here" / ("rollout-" + middle + "-" + id + ".jsonl"), true},
  };
  for (const auto& c : cases) {
    write(c.file, "{}\n");
    auto found = find_session_rollout(sessions, id);
    EXPECT_EQ(found.has_value(), c.found) << c.file;
    if (c.found) {
      EXPECT_EQ(*found, c.file);
    }
    // Removed so that a file from one case can't be found in the next.
    fs::remove(c.file);
  }
}

TEST_F(SessionWindows, CheckedPath) {
  const fs::path sessions = tmp / "codex" / "sessions";
  write(sessions / "2026" / "12" / "27" / ("rollout-2026-12-27T10-00-00-abc.jsonl"), "{}\n");
  open_session_window_checked(env, "abc");
  open_session_window_checked(env, "missing");
  // The outcome shows only in the recorder, so the test waits until one window was made, for abc,
  // and the main window was shown, for missing.
  ASSERT_TRUE(kit::testing::poll_until([&] {
    std::lock_guard l(windows.mu);
    return windows.made.size() == 1 && !windows.calls.empty() &&
           std::find(windows.calls.begin(), windows.calls.end(), "show main") != windows.calls.end();
  }));
  EXPECT_EQ(windows.made[0].label, "session-abc");
}

}  // namespace
}  // namespace workspace
