#include "app/events.h"

#include <gtest/gtest.h>

#include "app_context.h"
#include "shell/shell.h"

namespace app {
namespace {

TEST(SessionArgs, FirstSessionArgumentCounts) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> value;
  } cases[] = {
      {{"prog"}, std::nullopt},
      {{"prog", "--session", "abc_DEF-123"}, "abc_DEF-123"},
      {{"prog", "--session=abc_DEF-123"}, "abc_DEF-123"},
      {{"prog", "--session"}, std::nullopt},
      {{"prog", "--session="}, std::nullopt},
      {{"prog", "--session", ""}, std::nullopt},
      {{"prog", "--session", "--minimized"}, "--minimized"},
      {{"prog", "--sessionx", "--session", "ok"}, "ok"},
      {{"prog", "--session=a.b", "--session", "ok"}, "a.b"},  // only the first counts
      {{"--session", "p"}, "p"},                              // the walk includes the program path
  };
  for (const auto& c : cases) EXPECT_EQ(session_arg_value(c.args), c.value) << testing::PrintToString(c.args);
}

TEST(SessionLinks, SchemeHostAndId) {
  struct Case {
    const char* url;
    std::optional<std::string> id;
  } cases[] = {
      {"virelo-desktop://session/abc", "abc"},
      {"virelo-desktop://session/abc/", "abc"},
      {"virelo-desktop://session//abc//", "abc"},
      {"VIRELO-DESKTOP://session/abc", "abc"},
      {"virelo-desktop://session/a/b", std::nullopt},
      {"virelo-desktop://other/abc", std::nullopt},
      {"virelo-desktop://Session/abc", std::nullopt},
      {"other://session/abc", std::nullopt},
      {"virelo-desktop://session/", std::nullopt},
      {"virelo-desktop://session", std::nullopt},
      {"virelo-desktop://session/abc?x=1", "abc"},
      {"virelo-desktop://session/a%2Fb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_link(c.url), c.id) << c.url;
}

struct Fixture : testing::Test {
  std::vector<shell::EmittedEvent> events;
  std::unique_ptr<shell::Shell> app;
  void SetUp() override {
    app = shell::Builder().on_window_event(on_window_event).build_headless(context::app_context());
    app->set_event_observer([this](const shell::EmittedEvent& e) { events.push_back(e); });
    app->create_window(shell::window_options_from(context::app_context().config.windows.at(0)));
  }
  void open(const std::string& label) {
    shell::WindowOptions o;
    o.label = label;
    app->create_window(o);
  }
  bool main_visible() { return app->window("main")->info()->visible; }
};

TEST_F(Fixture, ClosingMainOnlyHidesIt) {
  app->window("main")->close();
  ASSERT_TRUE(app->window("main"));
  EXPECT_FALSE(main_visible());
  EXPECT_TRUE(events.empty());
}

TEST_F(Fixture, DestroyedSessionWindowIsAnnouncedToMainOnce) {
  open("session-abc");
  app->window("session-abc")->close();
  EXPECT_FALSE(app->window("session-abc"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "session://closed");
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, "\"session-abc\"");
}

TEST_F(Fixture, OtherWindowsCloseSilently) {
  open("helper");
  app->window("helper")->close();
  EXPECT_FALSE(app->window("helper"));
  app->window("main")->destroy();
  EXPECT_TRUE(events.empty());  // a destroyed main window announces nothing
}

TEST_F(Fixture, SecondLaunchShowsMain) {
  app->window("main")->hide();
  on_second_instance(*app, {"prog"}, "/");
  EXPECT_TRUE(main_visible());
  app->window("main")->hide();
  // A session id that cannot open (no such conversation yet) falls back to the main window.
  on_second_instance(*app, {"prog", "--session", "abc"}, "/");
  EXPECT_TRUE(main_visible());
  app->window("main")->hide();
  on_second_instance(*app, {"prog", "--session", std::string(65, 'a')}, "/");
  EXPECT_TRUE(main_visible());
}

TEST_F(Fixture, ReopenAndOpenedShowMain) {
  app->window("main")->hide();
  on_run_event(*app, shell::RunEvent{shell::RunEvent::Kind::reopen});
  EXPECT_TRUE(main_visible());
  app->window("main")->hide();
  shell::RunEvent opened{shell::RunEvent::Kind::opened};
  opened.urls = {"virelo-desktop://other/abc"};
  on_run_event(*app, opened);
  EXPECT_FALSE(main_visible());  // not a session link: skipped silently
  opened.urls = {"virelo-desktop://session/abc"};
  on_run_event(*app, opened);
  EXPECT_TRUE(main_visible());
}

}  // namespace
}  // namespace app
