#include "kit/runtime.h"

#include <boost/asio/steady_timer.hpp>

#include "kit/log.h"

namespace kit {

namespace {
constexpr const char* kTarget = "virelo::runtime";
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  for (unsigned i = 0; i < std::max(1u, workers); ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      VLOG_ERROR(kTarget, "background task failed: {}", x.what());
    } catch (...) {
      VLOG_ERROR(kTarget, "background task failed");
    }
  });
}

namespace {

asio::awaitable<void> reap(Process child) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto pause = std::chrono::milliseconds{50};
  while (child.running()) {
    timer.expires_after(pause);
    auto op = timer.async_wait(asio::use_awaitable);
    co_await std::move(op);
    pause = std::min(pause * 2, std::chrono::milliseconds{200});
  }
}

}  // namespace

void Runtime::reap_in_background(Process child) { spawn(reap(std::move(child))); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
}

asio::awaitable<void> Runtime::hand_to_pool(asio::any_io_executor ex, std::function<void()>& work) {
  auto init = [this, &ex, &work](auto handler) {
    using H = decltype(handler);
    auto h = std::make_shared<H>(std::move(handler));
    asio::post(pool_, [h, ex, &work] {
      work();
      asio::post(ex, std::move(*h));
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  auto init = [this, &ex](auto handler) {
    using H = decltype(handler);
    auto h = std::make_shared<H>(std::move(handler));
    enqueue([h, ex] { asio::post(ex, std::move(*h)); });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
  co_await std::move(op);
  co_return Guard(this);
}

void AsyncMutex::enqueue(std::function<void()> resume) {
  std::unique_lock lock(mu_);
  if (!locked_) {
    locked_ = true;
    lock.unlock();
    resume();
    return;
  }
  waiters_.push_back(std::move(resume));
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the oldest waiter, so nobody can overtake it.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

}  // namespace kit
