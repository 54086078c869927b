#include <gtest/gtest.h>

#include "app_context.h"
#include "shell/shell.h"
#include "shell/display.h"

namespace shell {
namespace {

struct Counter {
  int n = 0;
};

TEST(HeadlessApp, ManagedStates) {
  auto app = Builder().build_headless(context::app_context());
  EXPECT_EQ(app->try_state<Counter>(), nullptr);
  EXPECT_TRUE(app->manage(std::make_shared<Counter>(Counter{3})));
  EXPECT_FALSE(app->manage(std::make_shared<Counter>(Counter{4})));  // the first stays
  EXPECT_EQ(app->state<Counter>().n, 3);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's threads are running
  EXPECT_DEATH(app->state<std::string>(), "not managed");
}

TEST(HeadlessApp, WindowsAndTheirEvents) {
  std::vector<std::pair<std::string, WindowEventKind>> seen;
  auto app = Builder()
                 .on_window_event([&](const Window& w, const WindowEvent& e) {
                   seen.emplace_back(w.label(), e.kind);
                   if (e.kind == WindowEventKind::close_requested && w.label() == "keep") e.prevent_close();
                 })
                 .build_headless(context::app_context());
  WindowOptions o = window_options_from(context::app_context().config.windows.at(0));
  kit::Status made = kit::fail("not called");
  app->create_window(o, [&](kit::Status s) { made = s; });
  ASSERT_TRUE(made);
  auto main = app->window("main");
  ASSERT_TRUE(main);
  auto info = main->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 1120);
  EXPECT_EQ(info->height, 760);
  EXPECT_EQ(info->min_width, 860);
  EXPECT_EQ(info->url, "virelo-app://localhost/index.html");
  app->create_window(o, [&](kit::Status s) { made = s; });
  EXPECT_FALSE(made);  // label in use

  o.label = "keep";
  app->create_window(o);
  app->window("keep")->close();
  EXPECT_TRUE(app->window("keep"));
  app->window("main")->close();
  EXPECT_FALSE(app->window("main"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(std::string("keep"), WindowEventKind::close_requested));
  EXPECT_EQ(seen[1], std::pair(std::string("main"), WindowEventKind::close_requested));
  EXPECT_EQ(seen[2], std::pair(std::string("main"), WindowEventKind::destroyed));

  app->window("keep")->hide();
  EXPECT_FALSE(app->window("keep")->info()->visible);
  app->window("keep")->set_title("T");
  EXPECT_EQ(app->window("keep")->info()->title, "T");
  EXPECT_FALSE(app->window("keep")->set_icon_png(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(HeadlessApp, WindowsTakeAnAbsolutePositionAndThereIsNoScreen) {
  auto app = Builder().build_headless(context::app_context());
  EXPECT_EQ(app->main_display(), std::nullopt);
  WindowOptions o;
  o.label = "session-a";
  o.position = std::pair(156, 96);
  app->create_window(o);
  o.label = "session-b";
  o.position.reset();
  app->create_window(o);
  EXPECT_EQ(app->window("session-a")->info()->position, std::optional(std::pair(156, 96)));
  EXPECT_EQ(app->window("session-b")->info()->position, std::nullopt);
}

TEST(HeadlessApp, EventsReachTheObserverInOrder) {
  auto app = Builder().build_headless(context::app_context());
  std::vector<EmittedEvent> got;
  app->set_event_observer([&](const EmittedEvent& e) { got.push_back(e); });
  ASSERT_TRUE(app->emit("assistant://tick"));
  ASSERT_TRUE(app->emit_to("main", "session://closed", "session-abc"));
  EXPECT_FALSE(app->emit("bad name"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "assistant://tick");
  EXPECT_FALSE(got[0].target);
  EXPECT_EQ(got[1].target, "main");
  EXPECT_EQ(got[1].payload, "\"session-abc\"");
}

// A payload that is JSON text already is delivered byte for byte (member order kept); text that
// is not one whole JSON document never reaches a page's script.
TEST(HeadlessApp, TextPayloadsGoAsTheyStand) {
  auto app = Builder().build_headless(context::app_context());
  std::vector<EmittedEvent> got;
  app->set_event_observer([&](const EmittedEvent& e) { got.push_back(e); });
  ASSERT_TRUE(app->emit_text("status://x", JsonText{R"({"z":1,"a":{"y":2,"b":3}})"}));
  ASSERT_TRUE(app->emit_text_to("main", "status://x", JsonText{"null"}));
  for (std::string bad : {std::string(""), std::string("1);alert(2"), std::string("{\"a\":1}});x({"),
                          std::string("{}\0", 3)}) {
    auto refused = app->emit_text("status://x", JsonText{bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "the payload of event status://x is not JSON");
    EXPECT_FALSE(app->emit_text_to("main", "status://x", JsonText{bad})) << bad;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(got[1].payload, "null");
}

TEST(HeadlessApp, TrayIsARecordingHost) {
  auto app = Builder().build_headless(context::app_context());
  TrayOptions o;
  o.id = "main";
  o.menu.items.push_back(MenuItem::plain("quit", "退出"));
  ASSERT_TRUE(app->tray().create(o));
  auto* recording = dynamic_cast<RecordingTrayHost*>(&app->tray());
  ASSERT_NE(recording, nullptr);
  EXPECT_EQ(recording->menu("main")->items.size(), 1u);
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// A second launch that carries links of our scheme is the system opening them; any other goes
// to the second-instance handler.
TEST(HeadlessApp, SecondLaunchesAreRoutedByTheirArguments) {
  std::vector<std::vector<std::string>> seconds;
  std::vector<std::vector<std::string>> opened;
  auto app = Builder()
                 .single_instance([&](Shell&, std::vector<std::string> args, std::string) { seconds.push_back(args); })
                 .build_headless(context::app_context());
  app->internal().on_run = [&](Shell&, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::opened) opened.push_back(e.urls);
  };
  app->internal().second_launch(Handover{{"prog", "--session", "abc"}, "/"});
  app->internal().second_launch(Handover{{"prog", "virelo-desktop://session/abc", "x", "VIRELO-DESKTOP://session/d"}, "/"});
  app->internal().second_launch(Handover{{"virelo-desktop://session/prog-path-only"}, "/"});
  ASSERT_EQ(seconds.size(), 2u);
  EXPECT_EQ(seconds[0], (std::vector<std::string>{"prog", "--session", "abc"}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (std::vector<std::string>{"virelo-desktop://session/abc", "VIRELO-DESKTOP://session/d"}));
}

}  // namespace
}  // namespace shell
