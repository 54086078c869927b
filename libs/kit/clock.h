// Time behind one interface, so lease, sync and retry timings run on a fake clock in tests
// instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kit {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

// Unix time in seconds from the system clock.
std::int64_t unix_now();
std::int64_t unix_now_ms();

// The point in time as wall-clock time of the local zone (its offset at that instant), rendered
// by the pattern: %Y the four-digit year; %m, %d, %H, %M, %S two digits, zero-padded (24-hour
// hour). Everything else, other "%" sequences included, is copied unchanged. A time the local
// calendar cannot represent gives "".
std::string format_local_time(std::chrono::system_clock::time_point at, std::string_view pattern);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual std::int64_t unix_now() const = 0;        // seconds
  virtual std::int64_t unix_now_ms() const = 0;
  // Suspends the calling coroutine for `d` on its own executor.
  virtual asio::awaitable<void> sleep_for(std::chrono::milliseconds d) = 0;
  // Suspends the calling coroutine until this clock reads `t` (at once when it already does);
  // a schedule of fixed times keeps its pace however long each step took.
  virtual asio::awaitable<void> sleep_until(SteadyTime t) = 0;
  // Blocks a plain thread for `d` of this clock's time.
  virtual void sleep_blocking(std::chrono::milliseconds d) = 0;
};

// The process's real clock.
Clock& real_clock();

// A clock that moves only when advance() is called. Coroutines sleeping on it resume, on their
// own executors, in deadline order once the time reaches their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_start_ms = 1'700'000'000'000);
  ~FakeClock() override;

  SteadyTime now() const override;
  std::int64_t unix_now() const override;
  std::int64_t unix_now_ms() const override;
  asio::awaitable<void> sleep_for(std::chrono::milliseconds d) override;
  asio::awaitable<void> sleep_until(SteadyTime t) override;
  void sleep_blocking(std::chrono::milliseconds d) override;

  // Moves time forward and wakes every sleeper whose deadline has come.
  void advance(std::chrono::milliseconds d);
  // Number of sleepers currently waiting (coroutines and threads).
  std::size_t sleepers() const;
  // Waits (really) until at least n sleepers wait, at most `limit`; for tests that must know a
  // background loop reached its sleep before advancing.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{5}) const;
  // The same, counting only plain threads blocked in sleep_blocking (coroutine sleepers of
  // background tasks on the same clock do not count).
  bool wait_for_blocked_threads(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{5}) const;

 private:
  struct Waiter;
  // Runs `resume` once the time reaches deadline() (read under mu_), at once when it already has.
  void queue(const std::function<SteadyTime()>& deadline, std::function<void()> resume);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::milliseconds offset_{0};
  std::int64_t unix_start_ms_;
  SteadyTime base_;
  std::multimap<SteadyTime, std::function<void()>> waiters_;
  std::size_t blocked_threads_ = 0;
};

}  // namespace kit
