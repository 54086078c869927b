#include "proxy/core_process.h"

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fs.h"
#include "kit/testing/testing.h"
#include "proxy/testing/logs.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small shell script standing in for the core where a test needs exact output or exit codes.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

using kit::testing::poll_until;

TEST(LogRing, HoldsAtMostAThousandLines) {
  MemoryLogRing ring;
  for (int i = 0; i < 1000; ++i) push_log_line(ring, std::to_string(i));
  EXPECT_EQ(ring.size(), 1000u);
  push_log_line(ring, "new");
  EXPECT_EQ(ring.size(), 1000u);
  auto last = ring.last(2);
  EXPECT_EQ(last, (std::vector<std::string>{"999", "new"}));
  EXPECT_EQ(ring.last(1001).front(), "1");
}

TEST(CoreBinary, MissingCoreNamesThePath) {
  testing::TempDir d;
  auto r = core_binary_in(d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("内核文件缺失：{}（请重新安装）", (d.path() / "sing-box").string()));
  std::ofstream(d.path() / "sing-box") << "x";
  EXPECT_EQ(*core_binary_in(d.path()), d.path() / "sing-box");
  EXPECT_EQ(core_binary_in("").error().message(), "无法定位程序目录");
}

TEST(ReadCoreVersion, ThirdWordOfTheFirstLine) {
  testing::TempDir d;
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"sing-box version 1.12.4\nEnvironment: go\n", "1.12.4"},
      {"single\n", "single"},
      {"a b c d\n", "c"},
      {"  two words  \n", "two words"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto core = script(d.path(), "v", "printf '" + c.out + "'\n");
    auto v = read_core_version(core);
    ASSERT_TRUE(v) << c.out;
    EXPECT_EQ(*v, c.want) << c.out;
  }
  auto failing = script(d.path(), "f", "echo 1 >&2; echo 2 >&2; echo 3 >&2; echo 4 >&2; exit 3\n");
  auto v = read_core_version(failing);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "2\n3\n4");
  auto none = read_core_version(d.path() / "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "无法运行内核");
}

TEST(CheckCoreConfig, PassesTheArgumentsAndReportsTheLastLines) {
  testing::TempDir d;
  auto args = d.path() / "args";
  auto ok = script(d.path(), "ok", "echo \"$@\" > " + args.string() + "\n");
  ASSERT_TRUE(check_core_config(ok, "/x/config.json", "/x/core"));
  EXPECT_EQ(*kit::read_file(args), "check -c /x/config.json -D /x/core\n");

  auto bad = script(d.path(), "bad", "echo out; for i in 1 2 3 4 5; do echo \"e$i\" >&2; done; exit 1\n");
  auto r = check_core_config(bad, "c", "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置校验失败：e2\ne3\ne4\ne5");

  auto quiet_err = script(d.path(), "q", "echo o1; echo '  ' >&2; echo o2; exit 1\n");
  EXPECT_EQ(check_core_config(quiet_err, "c", "d").error().message(), "配置校验失败：o1\no2");
  auto none = check_core_config(d.path() / "absent", "c", "d");
  EXPECT_EQ(none.error().message(), "无法运行内核");
}

TEST(LocalCore, OutputReachesTheRingPastInvalidBytes) {
  testing::TempDir d;
  auto ring = std::make_shared<MemoryLogRing>();
  // An invalid byte in the middle, then more lines on both streams: the readers must keep
  // reading (closing the pipe would end a core that does not ignore SIGPIPE).
  auto core = script(d.path(), "sing-box",
                     "echo \"$@\" >&2\nprintf 'first\\r\\nbad \\377 byte\\nafter\\n'\necho err-line >&2\n"
                     "i=0; while [ $i -lt 200 ]; do echo \"line $i\"; i=$((i+1)); done\nprintf 'tail'\n");
  auto p = start_local_core(core, "/c.json", "/w", ring);
  ASSERT_TRUE(p);
  ASSERT_TRUE(poll_until([&] {
    auto l = ring->last(1000);
    return std::find(l.begin(), l.end(), "[core] tail") != l.end() &&
           std::find(l.begin(), l.end(), "[core] err-line") != l.end();
  }));
  auto lines = ring->last(1000);
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_TRUE(has("[core] run -c /c.json -D /w --disable-color"));
  EXPECT_TRUE(has("[core] first"));
  EXPECT_TRUE(has("[core] bad \xEF\xBF\xBD byte"));
  EXPECT_TRUE(has("[core] after"));
  EXPECT_TRUE(has("[core] line 199"));
  p->wait(5s);
}

TEST(LocalCore, StopReportsACoreThatExitsOnTerm) {
  testing::capture_logs();
  testing::TempDir d;
  auto core = script(d.path(), "sing-box", "exec sleep 30\n");
  auto p = start_local_core(core, "c", "w", std::make_shared<MemoryLogRing>());
  ASSERT_TRUE(p);
  pid_t pid = p->pid();
  auto start = std::chrono::steady_clock::now();
  stop_local_core(std::move(*p));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(testing::logged_contains(fmt::format("core stopped, pid {}", pid)));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(LocalCore, StopKillsACoreThatIgnoresTerm) {
  testing::capture_logs();
  testing::TempDir d;
  auto core = script(d.path(), "sing-box", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
  auto p = start_local_core(core, "c", "w", std::make_shared<MemoryLogRing>());
  ASSERT_TRUE(p);
  pid_t pid = p->pid();
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  auto start = std::chrono::steady_clock::now();
  stop_local_core(std::move(*p));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(testing::logged_contains(fmt::format("core killed after timeout, pid {}", pid)));
  EXPECT_NE(::kill(pid, 0), 0);
}

// A private copy of a real program named sing-box: its canonical executable path is unique to
// this test, so no other process on the machine can match it.
fs::path private_core(const fs::path& dir) {
  fs::path p = dir / "sing-box";
  fs::copy_file("/bin/sleep", p);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(KillLeftoverCores, StopsEveryProcessOfTheCorePathOnly) {
  testing::capture_logs();
  testing::clear_logged();
  testing::TempDir d;
  auto core = private_core(d.path());
  kit::ProcessOptions o;
  o.program = core.string();
  o.args = {"30"};
  o.capture_stdout = o.capture_stderr = false;
  auto a = kit::Process::spawn(o);
  auto b = kit::Process::spawn(o);
  // An unrelated process with the same name elsewhere is left alone.
  testing::TempDir other;
  auto other_core = private_core(other.path());
  o.program = other_core.string();
  auto c = kit::Process::spawn(o);
  ASSERT_TRUE(a && b && c);
  // Wait until the kernel shows the new executables.
  ASSERT_TRUE(poll_until([&] {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/exe", b->pid()), ec) == core;
  }));
  EXPECT_EQ(kill_leftover_cores_at(core), 2u);
  EXPECT_TRUE(poll_until([&] { return !a->running() && !b->running(); }));
  EXPECT_TRUE(c->running());
  EXPECT_TRUE(testing::logged_contains("killed 2 leftover core process(es) from a previous run"));
  EXPECT_EQ(kill_leftover_cores_at(core), 0u);
}

TEST(KillLeftoverCores, MatchesACoreWhoseFileWasReplacedAndKillsOneThatIgnoresTerm) {
  testing::TempDir d;
  auto core = private_core(d.path());
  kit::ProcessOptions o;
  o.program = core.string();
  o.args = {"30"};
  o.capture_stdout = o.capture_stderr = false;
  // SIG_IGN survives exec: this core ignores SIGTERM.
  auto old = ::signal(SIGTERM, SIG_IGN);
  auto p = kit::Process::spawn(o);
  ::signal(SIGTERM, old);
  ASSERT_TRUE(p);
  ASSERT_TRUE(poll_until([&] {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/exe", p->pid()), ec) == core;
  }));
  // A rebuild replaces the file: /proc then shows "... (deleted)".
  fs::remove(core);
  fs::copy_file("/bin/sleep", core);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kill_leftover_cores_at(core), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_TRUE(poll_until([&] { return !p->running(); }));
}

}  // namespace
}  // namespace proxy
