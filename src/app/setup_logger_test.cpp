// Setup with the real file logger (the process's one logger, so this binary has no other).
#include <fstream>

#include <gtest/gtest.h>

#include "app/memory_credentials.h"
#include "app/setup.h"
#include "fake_shell.h"
#include "kit/testing/testing.h"

namespace app {
namespace {

TEST(SetupLogger, StartLineReachesTheRingAndAppLog) {
  kit::testing::TempDir dir;
  testing::FakeShell shell;
  kit::Runtime runtime(1, 1);
  kit::FakeClock clock;
  context::AppContext ctx;
  ctx.config.identifier = "com.virelo.desktop";
  ctx.package.version = "1.1.1";
  SetupInputs in{shell, runtime, ctx};
  in.args = {"/opt/virelo-desktop"};
  in.credentials = std::make_shared<MemoryCredentialStore>();
  in.data_dir = dir.path() / "data";
  in.clock = &clock;
  auto r = setup(std::move(in));
  ASSERT_TRUE(r) << r.error().chain();

  auto lines = r->app->state->logs->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with(" INFO  Virelo 1.1.1 starting, data dir " + (dir.path() / "data").string())) << lines[0];
  std::ifstream in_log(dir.path() / "data" / "app.log");
  std::string file{std::istreambuf_iterator<char>(in_log), {}};
  EXPECT_NE(file.find("INFO  Virelo 1.1.1 starting"), std::string::npos);
  EXPECT_EQ(kit::log::max_level(), kit::log::Level::info);

  r->assistant_tick->request_stop();
  runtime.shutdown();
}

}  // namespace
}  // namespace app
