// The exit path's wake-up cancel, on a headless shell.
#include <gtest/gtest.h>

#include "app/events.h"
#include "app/test_log_capture.h"
#include "app_context.h"
#include "assistant/assistant.h"
#include "kit/testing/testing.h"
#include "shell/shell.h"

namespace {

TEST(Exit, APendingWakeIsCancelledOnceAndAFailedCancelWarns) {
  auto app = shell::Builder().build_headless(context::app_context());
  // The service was uninstalled since the wake-up was asked for: its directory is empty.
  kit::testing::TempDir service_dir;
  ::setenv("VIRELO_SERVICE_DIR", service_dir.path().c_str(), 1);
  auto& log = app::testing::CaptureLogger::get();
  log.clear();
  auto warnings = [&] {
    int n = 0;
    for (const auto& l : log.lines())
      if (l.starts_with("WARN virelo_desktop_lib::tasks 退出时撤唤醒没成功：系统服务未安装或未启动")) ++n;
    return n;
  };

  assistant::wake_pending.store(true);
  app::on_run_event(*app, shell::RunEvent{shell::RunEvent::Kind::exit});
  EXPECT_FALSE(assistant::wake_pending.load());
  EXPECT_EQ(warnings(), 1);

  // Nothing pending: the exit sends nothing, so it has nothing to warn about.
  app::on_run_event(*app, shell::RunEvent{shell::RunEvent::Kind::exit});
  EXPECT_EQ(warnings(), 1);
  ::unsetenv("VIRELO_SERVICE_DIR");
}

}  // namespace
