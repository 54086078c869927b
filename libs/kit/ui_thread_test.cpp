#include "kit/ui_thread.h"

#include <thread>

#include <gtest/gtest.h>

#include "kit/fs.h"
#include "kit/process.h"
#include "kit/testing/testing.h"

namespace kit {
namespace {

TEST(UiThread, MarkIsPerThread) {
  EXPECT_FALSE(on_ui_thread());
  std::thread([] {
    mark_ui_thread();
    EXPECT_TRUE(on_ui_thread());
    mark_ui_thread(false);
    EXPECT_FALSE(on_ui_thread());
  }).join();
  mark_ui_thread();
  bool other = true;
  std::thread([&] { other = on_ui_thread(); }).join();
  EXPECT_FALSE(other) << "a worker is never the window's thread";
  mark_ui_thread(false);
}

// Test builds end the process when a blocking helper runs on the window's thread; elsewhere
// the same calls run. The death statements never reach the disk, and the threadsafe style reruns
// the whole test body in each child, so the body makes no folder a dying child would leave behind.
TEST(UiThreadDeathTest, BlockingHelpersRefuseTheWindowsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path file = "/nonexistent/virelo-ui-thread/state.json";
  EXPECT_DEATH(
      {
        mark_ui_thread();
        (void)write_atomic(file, "{}");
      },
      "write_atomic called on the window's thread");
  EXPECT_DEATH(
      {
        mark_ui_thread();
        (void)run_process(ProcessOptions{.program = "/bin/true"}, std::chrono::seconds{5});
      },
      "run_process called on the window's thread");
}

TEST(UiThread, BlockingHelpersRunOffTheWindowsThread) {
  testing::TempDir dir;
  ASSERT_TRUE(write_atomic(dir.path() / "state.json", "{}"));
  ASSERT_TRUE(run_process(ProcessOptions{.program = "/bin/true"}, std::chrono::seconds{5}));
}

}  // namespace
}  // namespace kit
