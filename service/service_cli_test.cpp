// The command line of the real program, for the commands that need neither the port nor
// launchd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/test_util.h"

namespace {

using service::testing::run_cli;

TEST(Cli, VersionWorksForAnyUser) {
  for (bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    auto r = run_cli({"version"}, nobody);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "virelo-service 1.1.1 (protocol 2)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, FailuresGoToStandardErrorAndTheLog) {
  service::testing::ServiceDirFixture fx;
  const struct {
    std::vector<std::string> args;
    bool nobody;
    std::string message;
  } cases[] = {
      {{"foo"}, false, "未知命令 foo"},
      {{"install"}, false, "用法：virelo-service install <sing-box 路径>"},
      {{"install"}, true, "用法：virelo-service install <sing-box 路径>"},  // looked at before the root check
      {{"install", "/x/sing-box"}, true, "需要以管理员身份运行"},
      {{"uninstall"}, true, "需要以管理员身份运行"},
  };
  for (const auto& c : cases) {
    if (c.nobody && ::geteuid() != 0) continue;
    auto r = run_cli(c.args, c.nobody);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "错误：" + c.message + "\n");
    EXPECT_NE(r.out.find(c.args[0] + " failed: " + c.message), std::string::npos) << r.out;
    if (!c.nobody) {
      EXPECT_NE(fx.log().find(c.args[0] + " failed: " + c.message), std::string::npos) << fx.log();
    }
  }
}

TEST(Cli, RunRefusesAServiceDirectoryOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
  kit::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  ::setenv("VIRELO_SERVICE_DIR", (tmp / "service").c_str(), 1);
  auto r = run_cli({"run"});
  ::unsetenv("VIRELO_SERVICE_DIR");
  EXPECT_EQ(r.status, 0) << "run logs a failed start and exits normally";
  EXPECT_NE(r.out.find("fatal: 服务目录不安全：" + (tmp / "service").string()), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(tmp / "service"));
}

// The directory itself, not only its ancestors: root writes nothing into one that another
// account owns or may write to, not even the log line that says why it stopped.
TEST(Cli, RunRefusesAServiceDirectoryThatIsNotRootsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"owned by nobody", 65534, 0755},
      {"writable by its group", 0, 0775},
      {"writable by everyone, sticky", 0, 01777},
  };
  for (const auto& c : cases) {
    kit::testing::TempDir tmp;
    const fs::path dir = tmp / "service";
    fs::create_directories(dir / "work");
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ::setenv("VIRELO_SERVICE_DIR", dir.c_str(), 1);
    auto r = run_cli({"run"});
    ::unsetenv("VIRELO_SERVICE_DIR");
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_NE(r.out.find("fatal: 服务目录不安全：" + dir.string() + ": " + dir.string()), std::string::npos)
        << c.what << ": " << r.out;
    for (const char* name : {"service.log", "token", "token.tmp"})
      EXPECT_FALSE(fs::exists(dir / name)) << c.what << ": " << name;
  }
}

}  // namespace
