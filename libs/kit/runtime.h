// The async runtime: one io_context run by a few worker threads for timers, sockets and
// command bodies, a thread pool for blocking work (curl, files, processes), and a FIFO async
// mutex for the control lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "kit/process.h"

namespace kit {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& pool() { return pool_; }

  // Runs a coroutine detached on the workers. An exception that escapes it is logged.
  void spawn(asio::awaitable<void> task);
  // Runs fn on the blocking pool (curl, files with fsync, processes) and resumes the caller on
  // its own executor with the result; an exception thrown by fn is rethrown in the caller.
  // Callers pass a named callable (`co_await rt.blocking(std::move(job))`), never a lambda
  // temporary: g++ 12 destroys temporaries inside a co_await expression twice. For the same
  // reason nothing here builds a temporary inside its own co_await expressions.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      std::function<void()> work = [&fn, &error] {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
      };
      auto done = hand_to_pool(ex, work);
      co_await std::move(done);
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      std::function<void()> work = [&fn, &result, &error] {
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
      };
      auto done = hand_to_pool(ex, work);
      co_await std::move(done);
      if (error) std::rethrow_exception(error);
      co_return std::move(*result);
    }
  }
  // Owns `child` until it ends and reaps it then, from a task on the workers that looks every
  // 50 to 200 ms, so no thread waits for it and no zombie stays. A child still running when
  // the runtime goes is killed and reaped with that task.
  void reap_in_background(Process child);
  // Stops the workers and the pool and joins them. Pending coroutines are destroyed.
  void shutdown();

 private:
  // Runs work() on the pool, then resumes on ex. work must stay alive until the resumption.
  asio::awaitable<void> hand_to_pool(asio::any_io_executor ex, std::function<void()>& work);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// A mutex for coroutines: waiters get it strictly in the order they asked (FIFO), and a waiter
// holds no thread while it waits.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Completes once the mutex is ours.
  asio::awaitable<Guard> lock();
  // Takes the mutex only when it is free and nobody waits.
  Guard try_lock();
  bool locked() const;

 private:
  friend class Guard;
  void unlock();
  void enqueue(std::function<void()> resume);

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace kit
