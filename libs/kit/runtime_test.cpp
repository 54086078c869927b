#include "kit/runtime.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/testing/testing.h"

using namespace std::chrono_literals;

namespace {

using kit::testing::poll_until;

TEST(Runtime, BlockingRunsOnThePoolAndResumesWithTheResult) {
  kit::Runtime rt(2, 2);
  std::promise<std::pair<int, bool>> result;
  // Coroutine lambdas stay alive in a named variable: their captures live in the closure.
  auto task = [&]() -> kit::asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await rt.blocking([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    result.set_value({v, worker != caller});
  };
  rt.spawn(task());
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [v, other_thread] = f.get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(other_thread);
}

TEST(AsyncMutex, WaitersGetTheLockInFifoOrder) {
  kit::Runtime rt(4, 1);
  kit::AsyncMutex mu;
  kit::FakeClock clock;
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> queued{0};
  auto first = mu.try_lock();
  ASSERT_TRUE(first.owns());
  auto waiter = [&](int i) -> kit::asio::awaitable<void> {
    ++queued;
    auto g = co_await mu.lock();
    {
      std::lock_guard l(order_mu);
      order.push_back(i);
    }
    co_await clock.sleep_for(0ms);
  };
  for (int i = 0; i < 20; ++i) {
    // Queue the waiters one by one so their arrival order is known.
    rt.spawn(waiter(i));
    ASSERT_TRUE(poll_until([&] { return queued.load() == i + 1; }));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(mu.try_lock().owns());
  first.release();
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard l(order_mu);
    return order.size() == 20;
  }));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  ASSERT_TRUE(poll_until([&] { return !mu.locked(); }));
}

TEST(AsyncMutex, GivesMutualExclusionAcrossWorkers) {
  kit::Runtime rt(4, 1);
  kit::AsyncMutex mu;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  auto worker = [&]() -> kit::asio::awaitable<void> {
    auto g = co_await mu.lock();
    int now = ++inside;
    max_inside = std::max(max_inside.load(), now);
    co_await rt.blocking([] { std::this_thread::sleep_for(100us); });
    --inside;
    ++done;
  };
  for (int i = 0; i < 50; ++i) rt.spawn(worker());
  ASSERT_TRUE(poll_until([&] { return done.load() == 50; }));
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(Runtime, EscapingExceptionDoesNotStopTheWorkers) {
  kit::Runtime rt(1, 1);
  std::atomic<bool> ran{false};
  rt.spawn([]() -> kit::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  auto second = [&]() -> kit::asio::awaitable<void> {
    ran = true;
    co_return;
  };
  rt.spawn(second());
  EXPECT_TRUE(poll_until([&] { return ran.load(); }));
}

}  // namespace

namespace {

// Work that owns heap memory (a long string, a shared_ptr) must be moved and freed exactly once;
// the sanitizer build catches a double free here. The callables are named locals: g++ 12
// destroys a temporary inside a co_await expression twice, so callers never pass one.
TEST(Runtime, BlockingWithOwningCapturesAndVoidAndExceptions) {
  kit::Runtime rt(2, 2);
  std::promise<std::string> result;
  auto owner = std::make_shared<std::string>(std::string(100, 'x'));
  auto task = [&]() -> kit::asio::awaitable<void> {
    std::string long_text(200, 'y');
    auto first = [long_text, owner] { return long_text.substr(0, 3) + owner->substr(0, 2); };
    auto text = co_await rt.blocking(std::move(first));
    int side = 0;
    auto second = [&side, owner] { side = 5; };
    co_await rt.blocking(std::move(second));
    std::string caught;
    auto third = [owner]() -> int { throw std::runtime_error("pool failure"); };
    try {
      co_await rt.blocking(std::move(third));
    } catch (const std::exception& e) {
      caught = e.what();
    }
    result.set_value(text + std::to_string(side) + caught);
  };
  rt.spawn(task());
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "yyyxx5pool failure");
}

}  // namespace

namespace {

bool has_process(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

kit::Process sleeper(const char* seconds) {
  kit::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {seconds};
  o.capture_stdout = false;
  o.capture_stderr = false;
  auto p = kit::Process::spawn(o);
  EXPECT_TRUE(p) << p.error().chain();
  return std::move(*p);
}

}  // namespace

// A child handed to the runtime is reaped once it ends (its process entry goes, no zombie
// stays), and one still running when the runtime goes is killed and reaped with it.
TEST(Runtime, ReapsAChildInTheBackground) {
  pid_t slow_pid = -1;
  {
    kit::Runtime rt(1, 1);
    kit::Process quick = sleeper("0");
    const pid_t quick_pid = quick.pid();
    rt.reap_in_background(std::move(quick));
    kit::Process slow = sleeper("600");
    slow_pid = slow.pid();
    rt.reap_in_background(std::move(slow));
    EXPECT_TRUE(poll_until([&] { return !has_process(quick_pid); })) << "the ended child is reaped";
    EXPECT_TRUE(has_process(slow_pid));
  }
  EXPECT_FALSE(has_process(slow_pid)) << "killed and reaped when the runtime went";
}
