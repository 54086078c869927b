/*
 * Exercises the fake clock, the real clock and the local-time formatter. The fake-clock tests
 * start sleepers on a Runtime or a plain thread, wait until the clock counts them as waiting, and
 * advance in steps around their deadlines. That wait matters for relative sleeps: a sleeper that
 * began after the advance would count its delay from the moved time and stay asleep. Short real
 * sleeps after an advance give a wrong early wake-up time to show itself.
 */
#include "kit/clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "kit/runtime.h"
#include "kit/testing/testing.h"

using namespace std::chrono_literals;

namespace {

TEST(FakeClock, MovesOnlyWhenAdvanced) {
  // The start is in milliseconds, so 5'000 reads as 5 seconds, and as 95 after the 90 s advance.
  kit::FakeClock clock(5'000);
  auto t0 = clock.now();
  EXPECT_EQ(clock.unix_now(), 5);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.now(), t0);
  clock.advance(90s);
  EXPECT_EQ(clock.now() - t0, 90s);
  EXPECT_EQ(clock.unix_now(), 95);
  EXPECT_EQ(clock.unix_now_ms(), 95'000);
}

TEST(FakeClock, SleepersWakeInDeadlineOrderOnlyWhenDue) {
  kit::FakeClock clock;
  // One worker: the clock resumes sleepers in deadline order, and only a single thread keeps
  // that order when they run.
  kit::Runtime rt(1, 1);
  // Guards woke, which the runtime's worker appends to while the test thread reads it.
  std::mutex mu;
  std::vector<int> woke;
  auto sleeper = [&](int id, std::chrono::milliseconds d) -> kit::asio::awaitable<void> {
    co_await clock.sleep_for(d);
    std::lock_guard l(mu);
    woke.push_back(id);
  };
  // Spawned out of deadline order, so the expected {1, 2, 3} cannot come from the order of
  // starting.
  rt.spawn(sleeper(3, 3000ms));
  rt.spawn(sleeper(1, 1000ms));
  rt.spawn(sleeper(2, 2000ms));
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  clock.advance(999ms);
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(woke.empty());
  }
  clock.advance(1ms);
  // Polls for about one second at most, because a resumed coroutine runs on the worker and may
  // push its id after advance() has returned.
  auto wait_count = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        if (woke.size() >= n) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_count(1));
  // The clock goes from 1000 ms to 6000 ms, past both remaining deadlines in one call, so this
  // step tests the order within a single advance.
  clock.advance(5s);
  ASSERT_TRUE(wait_count(3));
  std::lock_guard l(mu);
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A sleep until a fixed time keeps that time however late it begins: one that starts after
// the clock passed it resumes at once, and one before it resumes exactly when it comes.
TEST(FakeClock, SleepUntilAFixedTime) {
  kit::FakeClock clock;
  kit::Runtime rt(1, 1);
  const auto t0 = clock.now();
  std::atomic<int> woke{0};
  auto sleeper = [&](kit::SteadyTime t) -> kit::asio::awaitable<void> {
    co_await clock.sleep_until(t);
    ++woke;
  };
  clock.advance(2s);
  rt.spawn(sleeper(t0 + 1s));  // already past
  auto wait_woke = [&](int n) {
    for (int i = 0; i < 500 && woke.load() < n; ++i) std::this_thread::sleep_for(2ms);
    return woke.load() >= n;
  };
  ASSERT_TRUE(wait_woke(1));
  rt.spawn(sleeper(t0 + 5s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The clock already stands at t0 + 2s, so this reaches t0 + 4.999s, one millisecond short of the
  // deadline.
  clock.advance(2999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 1);
  clock.advance(1ms);
  EXPECT_TRUE(wait_woke(2));
}

TEST(FakeClock, BlockingSleepReturnsAfterAdvance) {
  kit::FakeClock clock;
  std::atomic<bool> done{false};
  std::thread t([&] {
    clock.sleep_blocking(30s);
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  clock.advance(1s);
  // The join returns only after the thread has stored done, so the check below needs no polling.
  t.join();
  EXPECT_TRUE(done);
}

TEST(RealClock, SleepsForReal) {
  kit::Runtime rt(1, 1);
  std::atomic<bool> done{false};
  // Taken before the task is spawned, so the measured span covers the whole sleep; only a lower
  // bound is checked, which a slow machine cannot break.
  auto start = std::chrono::steady_clock::now();
  auto task = [&]() -> kit::asio::awaitable<void> {
    co_await kit::real_clock().sleep_for(30ms);
    done = true;
  };
  rt.spawn(task());
  EXPECT_TRUE(kit::testing::poll_until([&] { return done.load(); }, 5s, 1ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// The zone's offset at each instant counts, not today's; unknown "%" sequences stay as they are.
TEST(FormatLocalTime, RendersWallTimeOfTheZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv; old is afterwards used
  // only to tell unset from set.
  std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  using std::chrono::system_clock;
  // Unix time 0 is 19:00 on 31 December 1969 at UTC-5, hence the year 1969 in the third case.
  struct Case {
    std::int64_t unix;
    std::string pattern, out;
  } cases[] = {
      {1715969000, "%m-%d %H.%M", "05-17 14.03"},          // summer: UTC-4
      {1700000000, "%Y-%m-%d %H:%M:%S", "2023-11-14 17:13:20"},  // winter: UTC-5
      {0, "%Y|%a|%%|%", "1969|%a|%%|%"},
      {1715969000, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kit::format_local_time(system_clock::from_time_t(c.unix), c.pattern), c.out) << c.pattern;
  // TZ belongs to the whole process, so it is put back for tests that run later.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
