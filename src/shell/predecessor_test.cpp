/*
 * Exercises the parser with fixed strings and the bounded wait with real child processes. The wait
 * is tried on a child that gets killed, on the same child after reaping, and on one that keeps
 * running. Each forked child must be killed and reaped by its test.
 */
#include "shell/predecessor.h"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;

// The child loops on pause() because any handled signal makes pause() return; it must never fall
// through into the parent's test code.
pid_t start_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

TEST(Predecessor, ParsesOnlyAProcessId) {
  struct Case {
    const char* value;
    std::optional<pid_t> want;
  };
  // "12x" stops before the end of the text, "1" fails the pid > 1 rule, and the twenty-digit
  // number overflows pid_t, which from_chars reports as an error.
  for (const auto& c : std::initializer_list<Case>{{"4242", 4242},
                                                   {nullptr, std::nullopt},
                                                   {"", std::nullopt},
                                                   {"12x", std::nullopt},
                                                   {"-5", std::nullopt},
                                                   {"1", std::nullopt},
                                                   {"0", std::nullopt},
                                                   {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_predecessor(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(Predecessor, WaitEndsWhenTheProcessExitsEvenUnreaped) {
  pid_t pid = start_sleeper();
  ASSERT_GT(pid, 0);
  std::thread killer([pid] {
    std::this_thread::sleep_for(200ms);
    ::kill(pid, SIGKILL);
  });
  auto start = std::chrono::steady_clock::now();
  // The child stays a zombie until reaped below: its files are closed, which is what counts.
  EXPECT_TRUE(wait_for_exit(pid, 10s));
  // Far below the 10 s limit, so the exit itself ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  killer.join();
  ::waitpid(pid, nullptr, 0);
  // Gone altogether: no wait at all.
  EXPECT_TRUE(wait_for_exit(pid, 10s));
}

TEST(Predecessor, WaitIsBoundedWhileTheProcessRuns) {
  pid_t pid = start_sleeper();
  ASSERT_GT(pid, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_exit(pid, 150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace shell
