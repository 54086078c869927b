#include "service/service_log.h"

#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "service/test_util.h"

namespace {

// "YYYY-MM-DD HH:MM:SS " followed by the message.
bool stamped(std::string_view line, std::string_view message) {
  const std::string_view shape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() != shape.size() + message.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return line.substr(shape.size()) == message;
}

TEST(ServiceLog, EachLineGoesToStandardOutputAndIsAppendedToTheFile) {
  service::testing::ServiceDirFixture fx;
  ::testing::internal::CaptureStdout();
  service::log_line("first");
  service::log_line("zweite Zeile 第二行");
  std::string out = ::testing::internal::GetCapturedStdout();
  auto lf = out.find('\n');
  ASSERT_NE(lf, std::string::npos) << out;
  EXPECT_TRUE(stamped(out.substr(0, lf), "first")) << out;
  EXPECT_TRUE(stamped(out.substr(lf + 1, out.size() - lf - 2), "zweite Zeile 第二行")) << out;
  EXPECT_TRUE(out.ends_with('\n'));
  EXPECT_EQ(fx.log(), out);
  struct stat st {};
  ASSERT_EQ(::stat((fx.dir() / "service.log").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(ServiceLog, AMissingDirectoryLosesOnlyTheFileCopy) {
  kit::testing::TempDir tmp;
  ::setenv("VIRELO_SERVICE_DIR", (tmp / "missing").c_str(), 1);
  ::testing::internal::CaptureStdout();
  service::log_line("still here");
  std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("VIRELO_SERVICE_DIR");
  EXPECT_TRUE(out.ends_with(" still here\n")) << out;
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

// Root appends to service.log only in a directory that is its own, and never through a link:
// each case leaves the file out (the line still reaches standard output) and the other
// account's file as it was.
TEST(ServiceLog, RootWritesOnlyIntoItsOwnDirectoryAndNeverThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  namespace fs = std::filesystem;
  kit::testing::TempDir tmp;  // 0700, root's
  const fs::path victim = tmp / "victim";
  std::ofstream(victim) << "theirs\n";
  ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the service directory
  };
  const Case cases[] = {
      {"directory owned by nobody",
       [&] {
         fs::create_directory(tmp / "theirs");
         EXPECT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
         return tmp / "theirs";
       }},
      {"root's directory writable by others",
       [&] {
         fs::create_directory(tmp / "open");
         ::chmod((tmp / "open").c_str(), 0777);
         return tmp / "open";
       }},
      {"root's sticky directory writable by others",
       [&] {
         fs::create_directory(tmp / "sticky");
         ::chmod((tmp / "sticky").c_str(), 01777);
         return tmp / "sticky";
       }},
      {"root's directory inside nobody's",
       [&] {
         fs::create_directories(tmp / "outer" / "inner");
         EXPECT_EQ(::chown((tmp / "outer").c_str(), 65534, 65534), 0);
         return tmp / "outer" / "inner";
       }},
      {"the directory a link to root's own",
       [&] {
         fs::create_directory(tmp / "real");
         fs::create_directory_symlink(tmp / "real", tmp / "dirlink");
         return tmp / "dirlink";
       }},
      {"service.log a link to nobody's file",
       [&] {
         fs::create_directory(tmp / "mine");
         fs::create_symlink(victim, tmp / "mine" / "service.log");
         return tmp / "mine";
       }},
  };
  for (const auto& c : cases) {
    fs::path dir = c.make();
    ::setenv("VIRELO_SERVICE_DIR", dir.c_str(), 1);
    ::testing::internal::CaptureStdout();
    service::log_line("refused here");
    std::string out = ::testing::internal::GetCapturedStdout();
    ::unsetenv("VIRELO_SERVICE_DIR");
    EXPECT_TRUE(out.ends_with(" refused here\n")) << c.what << ": " << out;
    struct stat st {};
    EXPECT_TRUE(::lstat((dir / "service.log").c_str(), &st) != 0 || S_ISLNK(st.st_mode)) << c.what;
    EXPECT_EQ(kit::testing::slurp(victim), "theirs\n") << c.what;
  }
  EXPECT_FALSE(fs::exists(tmp / "real" / "service.log"));
}

}  // namespace
