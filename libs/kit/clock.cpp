#include "kit/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace kit {

using namespace std::chrono;

std::int64_t unix_now() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }
std::int64_t unix_now_ms() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

std::string format_local_time(std::chrono::system_clock::time_point at, std::string_view pattern) {
  std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return {};
  auto two = [](std::string& out, int v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  std::string out;
  out.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (c != '%' || std::string_view("YmdHMS").find(next) == std::string_view::npos || next == '\0') {
      out.push_back(c);
      continue;
    }
    ++i;
    switch (next) {
      case 'Y': {
        long year = 1900L + local.tm_year;
        if (year < 0 || year > 9999) return {};
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04ld", year);
        out += buf;
        break;
      }
      case 'm': two(out, local.tm_mon + 1); break;
      case 'd': two(out, local.tm_mday); break;
      case 'H': two(out, local.tm_hour); break;
      case 'M': two(out, local.tm_min); break;
      case 'S': two(out, local.tm_sec); break;
    }
  }
  return out;
}

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return steady_clock::now(); }
  std::int64_t unix_now() const override { return kit::unix_now(); }
  std::int64_t unix_now_ms() const override { return kit::unix_now_ms(); }
  asio::awaitable<void> sleep_for(milliseconds d) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    auto op = timer.async_wait(asio::use_awaitable);
    co_await std::move(op);
  }
  asio::awaitable<void> sleep_until(SteadyTime t) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, t);
    auto op = timer.async_wait(asio::use_awaitable);
    co_await std::move(op);
  }
  void sleep_blocking(milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(std::int64_t unix_start_ms) : unix_start_ms_(unix_start_ms), base_(steady_clock::now()) {}

FakeClock::~FakeClock() = default;

SteadyTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return base_ + offset_;
}

std::int64_t FakeClock::unix_now() const { return unix_now_ms() / 1000; }

std::int64_t FakeClock::unix_now_ms() const {
  std::lock_guard lock(mu_);
  return unix_start_ms_ + offset_.count();
}

asio::awaitable<void> FakeClock::sleep_for(milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  // The deadline is taken under the lock the waiter is queued under, so an advance() that
  // races with this sleep either comes before it (and counts) or after it (and wakes it).
  auto init = [this, d, &ex](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    queue([&] { return base_ + offset_ + d; }, [h, ex] { asio::post(ex, std::move(*h)); });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<void> FakeClock::sleep_until(SteadyTime t) {
  auto ex = co_await asio::this_coro::executor;
  auto init = [this, t, &ex](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    queue([t] { return t; }, [h, ex] { asio::post(ex, std::move(*h)); });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
  co_await std::move(op);
}

void FakeClock::queue(const std::function<SteadyTime()>& deadline, std::function<void()> resume) {
  std::unique_lock lock(mu_);
  SteadyTime at = deadline();
  if (at <= base_ + offset_) {
    lock.unlock();
    resume();
    return;
  }
  waiters_.emplace(at, std::move(resume));
  cv_.notify_all();
}

void FakeClock::sleep_blocking(milliseconds d) {
  std::unique_lock lock(mu_);
  auto deadline = base_ + offset_ + d;
  ++blocked_threads_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return base_ + offset_ >= deadline; });
  --blocked_threads_;
}

void FakeClock::advance(milliseconds d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    offset_ += d;
    auto now = base_ + offset_;
    auto end = waiters_.upper_bound(now);
    for (auto it = waiters_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    waiters_.erase(waiters_.begin(), end);
  }
  cv_.notify_all();
  for (auto& f : due) f();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return waiters_.size() + blocked_threads_;
}

bool FakeClock::wait_for_sleepers(std::size_t n, milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return waiters_.size() + blocked_threads_ >= n; });
}

bool FakeClock::wait_for_blocked_threads(std::size_t n, milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return blocked_threads_ >= n; });
}

}  // namespace kit
