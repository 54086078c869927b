#include "kit/process.h"
#include "kit/process_scan.h"
#include "kit/testing/testing.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Process, CapturesOutputAndExitCode) {
  auto r = kit::run_process({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = kit::run_process({.program = "/bin/echo", .args = {"$HOME; rm -rf /", "`x`"}}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$HOME; rm -rf / `x`\n");
}

TEST(Process, RefusesRelativeProgramAndReportsExecFailure) {
  EXPECT_FALSE(kit::Process::spawn({.program = "sh"}));
  auto r = kit::Process::spawn({.program = "/nonexistent/program"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file"), std::string::npos);
}

TEST(Process, TimeLimitKillsAndReapsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = kit::run_process({.program = "/bin/sleep", .args = {"30"}}, 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, TimeLimitHoldsWhenAGrandchildKeepsThePipeOpen) {
  // The shell exits at once but its background child inherits stdout.
  auto start = std::chrono::steady_clock::now();
  auto r = kit::run_process({.program = "/bin/sh", .args = {"-c", "sleep 30 & echo started"}}, 500ms);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r->out, "started\n");
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto p = kit::Process::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(p);
    pid = p->pid();
    EXPECT_TRUE(p->running());
  }
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, TerminateSendsSigtermFirst) {
  auto p = kit::Process::spawn({.program = "/bin/sh", .args = {"-c", "trap 'exit 7' TERM; while :; do sleep 0.05; done"}});
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  auto st = p->terminate(5s);
  EXPECT_EQ(st.code, 7);
}

TEST(Process, StdinAndEnvironment) {
  auto r = kit::run_process({.program = "/bin/sh", .args = {"-c", "cat; echo \"[$FOO][$HOME]\""}, .env = std::map<std::string, std::string>{{"FOO", "bar"}}},
                            5s, std::string("input\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "input\n[bar][]\n");
}

TEST(Process, PipesAreCloseOnExec) {
  auto p = kit::Process::spawn({.program = "/bin/sleep", .args = {"5"}});
  ASSERT_TRUE(p);
  int flags = ::fcntl(p->stdout_fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// A child gets its standard streams and nothing else of ours: not a listening socket, a file
// or a pipe the parent opened without close-on-exec (as Asio and libcurl open theirs), nor
// descriptors that other threads open while it starts.
TEST(Process, AChildHoldsOnlyItsPipesAndStandardStreams) {
  int inherited_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int inherited_file = ::open("/proc/self/status", O_RDONLY);
  int inherited_pipe[2];
  ASSERT_EQ(::pipe(inherited_pipe), 0);
  ASSERT_GE(inherited_socket, 0);
  ASSERT_GE(inherited_file, 0);
  std::atomic<bool> stop{false};
  std::jthread opener([&] {
    while (!stop) ::close(::socket(AF_INET, SOCK_STREAM, 0));
  });
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stop_on_exit{stop};
  struct Case {
    const char* what;
    kit::ProcessOptions options;
    std::vector<std::string> streams;  // what descriptors 0, 1 and 2 are
  };
  const Case cases[] = {
      {"all piped", {.program = "/bin/sleep", .args = {"10"}, .pipe_stdin = true}, {"pipe:", "pipe:", "pipe:"}},
      {"output merged", {.program = "/bin/sleep", .args = {"10"}, .merge_stderr = true}, {"/dev/null", "pipe:", "pipe:"}},
      {"nothing captured",
       {.program = "/bin/sleep", .args = {"10"}, .capture_stdout = false, .capture_stderr = false},
       {"/dev/null", "/dev/null", "/dev/null"}},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      auto p = kit::Process::spawn(c.options);
      ASSERT_TRUE(p) << p.error().chain();
      // spawn returns once the exec has happened; the program's loader may still hold a
      // library open for a moment, but an inherited descriptor would stay.
      std::map<int, std::string> fds;
      kit::testing::poll_until(
          [&] {
            fds = kit::open_descriptors(p->pid());
            return fds.size() <= 3;
          },
          5s, 2ms);
      std::string listing;
      for (const auto& [fd, what] : fds) listing += " " + std::to_string(fd) + "=" + what;
      EXPECT_EQ(fds.size(), 3u) << c.what << ":" << listing;
      for (int fd = 0; fd < 3; ++fd) {
        ASSERT_TRUE(fds.count(fd)) << c.what << ": " << fd;
        EXPECT_TRUE(fds[fd].starts_with(c.streams[static_cast<std::size_t>(fd)])) << c.what << ": " << fd << " is " << fds[fd];
      }
      p->kill();
    }
  }
  for (int fd : {inherited_socket, inherited_file, inherited_pipe[0], inherited_pipe[1]}) ::close(fd);
}

// What the child starts in: its folder, its process group, its signal handling and mask (the
// parent ignores SIGPIPE and a thread may block signals), and a folder that is not there.
TEST(Process, TheChildStartsInTheFolderGroupAndSignalStateAsked) {
  kit::testing::TempDir dir;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  // Fields of /proc/self/status: SigBlk and SigIgn as hex masks (SIGPIPE is 13: bit 0x1000).
  const std::string report = "pwd; ps -o pgid= -p $$ | tr -d ' '; echo $$; grep -E '^Sig(Blk|Ign)' /proc/self/status";
  auto plain = kit::run_process({.program = "/bin/sh", .args = {"-c", report}, .cwd = dir.path().string()}, 5s);
  auto grouped = kit::run_process({.program = "/bin/sh", .args = {"-c", report}, .new_process_group = true}, 5s);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(plain && grouped);
  auto lines = [](const std::string& out) {
    std::vector<std::string> v;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) v.push_back(out.substr(at, nl - at));
    return v;
  };
  auto a = lines(plain->out), b = lines(grouped->out);
  ASSERT_EQ(a.size(), 5u) << plain->out;
  ASSERT_EQ(b.size(), 5u) << grouped->out;
  EXPECT_EQ(a[0], dir.path().string());
  EXPECT_EQ(a[1], std::to_string(::getpgrp())) << "without a group of its own it stays in ours";
  EXPECT_EQ(b[1], b[2]) << "a group of its own, led by the child";
  EXPECT_EQ(a[3], "SigBlk:\t0000000000000000");
  EXPECT_EQ(std::stoull(a[4].substr(a[4].find('\t') + 1), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << a[4];

  auto missing = kit::Process::spawn({.program = "/bin/true", .cwd = (dir.path() / "gone").string()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

}  // namespace
