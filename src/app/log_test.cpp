#include "app/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/testing/testing.h"

namespace app {
namespace {

using kit::log::Level;
using kit::log::Record;

using kit::testing::slurp;

// 09:05:03 on 7 March 2024, local time.
std::chrono::system_clock::time_point sample_time() {
  std::tm t{};
  t.tm_isdst = -1;
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(LogFormat, RingAndFileLines) {
  auto t = sample_time();
  EXPECT_EQ(ring_line(t, Level::error, "boom"), "09:05:03 ERROR boom");
  EXPECT_EQ(ring_line(t, Level::warn, "careful"), "09:05:03 WARN  careful");
  EXPECT_EQ(ring_line(t, Level::info, "hello"), "09:05:03 INFO  hello");
  EXPECT_EQ(file_line(t, "09:05:03 WARN  x"), "2024-03-07 09:05:03 WARN  x\n");
}

TEST(LogFilter, LevelsAndTargets) {
  FileLogger logger(std::make_shared<LogRing>(), -1);
  struct Case {
    Level level;
    const char* target;
    bool kept;
  } cases[] = {
      {Level::error, "virelo_desktop_lib", true},
      {Level::warn, "virelo_desktop_lib::remote", true},
      {Level::info, "virelo", true},
      {Level::info, "virel", false},          // shorter than 6 characters
      {Level::info, "hyper::client", false},  // a library's target
      {Level::info, "Virelo_desktop_lib", false},
      {Level::debug, "virelo_desktop_lib", false},
      {Level::trace, "virelo_desktop_lib", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logger.enabled(c.level, c.target), c.kept) << c.target << " " << kit::log::level_name(c.level);
}

TEST(FileLogger, KeptRecordGoesToRingAndFile) {
  kit::testing::TempDir dir;
  auto ring = std::make_shared<LogRing>();
  FileLogger logger(ring, open_app_log(dir.path() / "app.log"));
  ASSERT_TRUE(logger.has_file());
  logger.log(Record{Level::warn, "virelo_desktop_lib::remote", "previous run left the system proxy on"});
  logger.log(Record{Level::warn, "other::module", "dropped"});
  logger.log(Record{Level::debug, "virelo_desktop_lib", "dropped too"});

  auto lines = ring->lines();
  ASSERT_EQ(lines.size(), 1u);
  // "HH:MM:SS WARN  message"
  ASSERT_EQ(lines[0].size(), 8 + 1 + 5 + 1 + std::string("previous run left the system proxy on").size());
  EXPECT_EQ(lines[0].substr(8), " WARN  previous run left the system proxy on");

  std::string file = slurp(dir.path() / "app.log");
  // "YYYY-MM-DD " + ring line + "\n"
  EXPECT_EQ(file.size(), 11 + lines[0].size() + 1);
  EXPECT_EQ(file.substr(11), lines[0] + "\n");
}

TEST(FileLogger, RingKeepsNewestThousandFileKeepsAll) {
  kit::testing::TempDir dir;
  auto ring = std::make_shared<LogRing>();
  FileLogger logger(ring, open_app_log(dir.path() / "app.log"));
  for (int i = 1; i <= 1001; ++i) logger.log(Record{Level::info, "virelo_desktop_lib", "line " + std::to_string(i)});
  auto lines = ring->lines();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_TRUE(lines.front().ends_with(" line 2"));
  EXPECT_TRUE(lines.back().ends_with(" line 1001"));
  std::string file = slurp(dir.path() / "app.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1001);
  EXPECT_NE(file.find(" INFO  line 1\n"), std::string::npos);
}

TEST(FileLogger, CoreLinesEnterTheRingOnly) {
  auto ring = std::make_shared<LogRing>();
  push_log_line(*ring, "[core] started");
  EXPECT_EQ(ring->lines(), std::vector<std::string>{"[core] started"});
}

TEST(FileLogger, UnopenableLogStillFeedsTheRing) {
  kit::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "app.log");  // a directory where the file should be
  int fd = open_app_log(dir.path() / "app.log");
  EXPECT_EQ(fd, -1);
  auto ring = std::make_shared<LogRing>();
  FileLogger logger(ring, fd);
  EXPECT_FALSE(logger.has_file());
  logger.log(Record{Level::error, "virelo_desktop_lib", "still here"});
  ASSERT_EQ(ring->size(), 1u);
  EXPECT_TRUE(ring->lines()[0].ends_with(" ERROR still here"));
}

void write_bytes(const std::filesystem::path& p, std::size_t n, char c) {
  std::ofstream out(p, std::ios::binary);
  std::string block(64 * 1024, c);
  while (n > 0) {
    std::size_t k = std::min(n, block.size());
    out.write(block.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

TEST(LogRotation, AtExactlyFiveMebibytesNoRotation) {
  kit::testing::TempDir dir;
  auto log = dir.path() / "app.log";
  write_bytes(log, 5'242'880, 'a');
  write_bytes(dir.path() / "app.log.1", 10, 'o');
  int fd = open_app_log(log);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(log), 5'242'880u);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "app.log.1"), 10u);
}

TEST(LogRotation, OneByteMoreRotatesReplacingTheOldGeneration) {
  kit::testing::TempDir dir;
  auto log = dir.path() / "app.log";
  write_bytes(log, 5'242'881, 'a');
  write_bytes(dir.path() / "app.log.1", 10, 'o');
  int fd = open_app_log(log);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x\n", 2), 2);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "app.log.1"), 5'242'881u);
  EXPECT_EQ(slurp(log), "x\n");
}

TEST(LogRotation, MissingLogIsCreated) {
  kit::testing::TempDir dir;
  int fd = open_app_log(dir.path() / "app.log");
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.log.1"));
}

// Runs in its own process under ctest, so the process-wide logger is ours.
TEST(InstallFileLogger, InstallsWithInfoMaximum) {
  // The process has one logger for good; a repeated run in one process finds it taken.
  if (kit::log::enabled(Level::error, "virelo_desktop_lib")) GTEST_SKIP() << "a logger is installed already";
  kit::testing::TempDir dir;
  auto ring = std::make_shared<LogRing>();
  install_file_logger(dir.path(), ring);
  EXPECT_EQ(kit::log::max_level(), Level::info);
  VLOG_INFO("virelo_desktop_lib", "Virelo {} starting", "1.1.1");
  VLOG_DEBUG("virelo_desktop_lib", "never formatted {}", 1);
  ASSERT_GE(ring->size(), 1u);
  EXPECT_TRUE(ring->lines().back().ends_with(" INFO  Virelo 1.1.1 starting"));
  EXPECT_NE(slurp(dir.path() / "app.log").find("Virelo 1.1.1 starting"), std::string::npos);
}

}  // namespace
}  // namespace app
