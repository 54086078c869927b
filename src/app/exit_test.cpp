// The exit path's wake-up cancel, on the application's handle.
#include <fstream>

#include <gtest/gtest.h>

#include "app/events.h"
#include "kit/testing/log_capture.h"
#include "kit/testing/testing.h"
#include "shell/shell.h"
#include "test_app.h"

namespace {

TEST(Exit, APendingWakeIsCancelledOnceAndAFailedCancelWarns) {
  // The service is installed (its token is there) but does not answer: the wake-up asked for
  // fails and stays pending, and so does the cancel at exit.
  kit::testing::TempDir service_dir;
  std::ofstream(service_dir.path() / "token") << "token";
  ::setenv("VIRELO_SERVICE_DIR", service_dir.path().c_str(), 1);
  app::testing::TestApp t;
  auto& log = kit::testing::CaptureLogger::get();
  log.clear();
  auto warnings = [&] {
    int n = 0;
    for (const auto& l : log.lines())
      if (l.starts_with("WARN virelo_desktop_lib::tasks 退出时撤唤醒没成功：")) ++n;
    return n;
  };

  auto asked = t.call("assistant_wake_at", {{"at", kit::unix_now() + 3600}});
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(kit::Json::parse(asked->text)["ok"], false);
  app::run_exit_steps(&t.handle);
  EXPECT_EQ(warnings(), 1);

  // Nothing pending: the exit sends nothing, so it has nothing to warn about.
  app::run_exit_steps(&t.handle);
  EXPECT_EQ(warnings(), 1);
  ::unsetenv("VIRELO_SERVICE_DIR");
}

}  // namespace
