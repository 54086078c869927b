/*
 * Exercises the helpers against the real system: files under /tmp, loopback sockets, threads and
 * forked children. Objects that clean up after themselves live in an inner block, so the checks
 * after it see the state their destructors left. The account tests depend on who runs them: one is
 * skipped without root, the other adapts its expected uid.
 */
#include "kit/testing/testing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;

using kit::testing::connect_loopback;

TEST(TempDir, PrivateUnderTmpAndRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    kit::testing::TempDir dir("kit-test");
    kept = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(kept.parent_path(), "/tmp");
    std::filesystem::create_directories(dir / "a" / "b");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // directory is removed.
    std::ofstream(dir / "a" / "b" / "f") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(LoopbackListener, ServesEachConnectionAndStopsByItself) {
  std::uint16_t port = 0;
  {
    kit::testing::LoopbackListener echo([](int fd) {
      char buf[16];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // The negation uses the result of write, since a cast to void alone does not quiet GCC's
      // unused-result warning.
      if (n > 0) (void)!::write(fd, buf, static_cast<std::size_t>(n));
      ::close(fd);
    });
    port = echo.port();
    for (const char* word : {"one", "two"}) {
      int c = connect_loopback(port);
      ASSERT_GE(c, 0);
      ASSERT_EQ(::write(c, word, 3), 3);
      // Four zeroed bytes for a three-letter word leave a terminator for the string comparison.
      char back[4] = {};
      ASSERT_EQ(::read(c, back, 3), 3);
      EXPECT_STREQ(back, word);
      ::close(c);
    }
    // The count goes up before the callback runs, so having read both replies guarantees that both
    // connections are counted.
    EXPECT_EQ(echo.accepted(), 2);
  }
  EXPECT_LT(connect_loopback(port), 0);  // closed with the listener
}

TEST(LoopbackListener, ConcurrentServingTakesANewConnectionWhileOneIsHeld) {
  std::atomic<bool> release{false};
  // Both atomics are declared outside the block because the connection threads use them until the
  // listener's destructor has joined them.
  std::atomic<int> served{0};
  {
    kit::testing::LoopbackListener held(
        [&](int fd) {
          ++served;
          kit::testing::poll_until([&] { return release.load(); }, 5s);
          ::close(fd);
        },
        kit::testing::LoopbackListener::Serving::concurrently);
    int a = connect_loopback(held.port());
    int b = connect_loopback(held.port());
    // Served in turn, the first connection would occupy the accept loop and served would stay at 1
    // while it is held.
    EXPECT_TRUE(kit::testing::poll_until([&] { return served == 2; }, 5s));
    // This must come before the block ends, or the destructor would wait for the callbacks to run
    // out their 5 s limit.
    release = true;
    ::close(a);
    ::close(b);
  }
  EXPECT_EQ(served, 2);
}

TEST(HeldPort, NobodyElseCanBindItWhileHeld) {
  kit::testing::HeldPort held;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(held.port());
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_NE(kit::testing::free_port(), 0);
}

TEST(PollUntil, TrueOnceTheConditionHoldsFalseAfterTheLimit) {
  std::atomic<int> n{0};
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    n = 1;
  });
  EXPECT_TRUE(kit::testing::poll_until([&] { return n == 1; }, 5s));
  t.join();
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(kit::testing::poll_until([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
}

// The child has left every group of the test's account, so a file of root's group is as closed
// to it as to anyone else.
TEST(RunAsNobody, ChildHasNobodysIdsAndNoSupplementaryGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  int rc = kit::testing::run_as_nobody([] {
    gid_t groups[4];
    // The exit status tells the failures apart: 1 for wrong ids, 2 for leftover groups, 99 when
    // the drop itself failed.
    if (::getuid() != 65534 || ::getgid() != 65534) return 1;
    // More than four groups would make getgroups return -1, which also ends as 2.
    return ::getgroups(4, groups) == 0 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kit::testing::run_as_nobody([] { return 7; }), 7);
  EXPECT_EQ(::getuid(), 0u);  // the test itself keeps its account
}

TEST(OutputAsNobody, BringsBackTheChildsTextAndStatus) {
  auto r = kit::testing::output_as_nobody([] {
    // With the uid in front this is over 10000 bytes, so the parent's 4096-byte buffer needs at
    // least three reads to collect it.
    return std::to_string(::geteuid()) + "|" + std::string(10000, 'x');
  });
  EXPECT_EQ(r.status, 0);
  std::string uid = ::geteuid() == 0 ? "65534" : std::to_string(::geteuid());
  EXPECT_EQ(r.output, uid + "|" + std::string(10000, 'x'));
}

TEST(RunToCompletion, GivesTheCoroutinesResultAndItsException) {
  kit::Runtime rt(1, 1);
  auto answer = []() -> boost::asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(kit::testing::run_to_completion(rt, answer()), 42);
  auto failing = []() -> boost::asio::awaitable<int> {
    throw std::runtime_error("inside");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call failing() directly, and the test would pass without the runtime carrying anything.
    co_return 0;
  };
  EXPECT_THROW(kit::testing::run_to_completion(rt, failing()), std::runtime_error);
}

}  // namespace
