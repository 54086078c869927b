// Test support shared by every test program: temporary directories, loopback ports and
// listeners, waiting for a condition, children that drop to nobody and running a coroutine to
// completion. Test code only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/runtime.h"

namespace kit::testing {

// A fresh directory under /tmp with mode 0700 (so its ancestors are root-owned when tests run
// as root), removed with everything in it at destruction. `parent` names another place for
// programs that refuse the system temporary directory.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "virelo", const std::filesystem::path& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port the test owns for its lifetime: bound and listening, so nobody else
// takes it while the test runs.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that was free a moment ago (for a program that binds it itself).
std::uint16_t free_port();
// A connected socket to 127.0.0.1:port, or -1 when the connection is refused.
int connect_loopback(std::uint16_t port);
// True when something on 127.0.0.1:port accepts a connection now.
bool can_connect(std::uint16_t port);

// The whole content of a file, "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// A listener on 127.0.0.1 (port 0: one the kernel picks) whose accept loop runs on its own
// thread and hands each accepted connection's descriptor to `serve`, which owns and closes it:
// on the loop's thread one at a time, or each on a thread of its own. The loop stops, the
// connection threads are joined and the listener closes at destruction.
class LoopbackListener {
 public:
  enum class Serving { in_turn, concurrently };
  explicit LoopbackListener(std::function<void(int fd)> serve, Serving serving = Serving::in_turn,
                            std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> serve_;
  std::vector<std::thread> connections_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Checks pred every `step` until it holds or `limit` passes; the last check is after the limit.
bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds{15},
                std::chrono::milliseconds step = std::chrono::milliseconds{10});

// Drops this process to nobody: no supplementary groups, then gid and uid 65534; false when
// that is not permitted. For a forked child of a test only (the change cannot be undone).
bool drop_to_nobody();

// Runs fn in a forked child that has dropped to nobody; returns the child's exit status (fn's
// result, 99 when the drop failed), or -1 when it did not exit normally. fn must only do what
// is safe after fork in a test (no threads).
int run_as_nobody(const std::function<int()>& fn);

// What a child run by `output_as_nobody` ended with: its exit status (as `run_as_nobody`
// gives it) and the text fn returned.
struct ChildOutput {
  int status = -1;
  std::string output;
};

// Runs fn in a forked child that sees files as nobody would: dropped to nobody when the test
// runs as root (whose access checks always pass), as this account otherwise. fn's text comes
// back through a pipe.
ChildOutput output_as_nobody(const std::function<std::string()>& fn);

// Sets (or, with nullopt, clears) an environment variable for a scope and puts the old value
// back at the end; TZ takes effect at once (tzset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
    ::tzset();
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs a coroutine on the runtime and waits for its result. One that takes longer than `limit`
// ends the process: it may still hold the test's objects, so the test cannot go on.
// (The result travels in an optional: co_spawn's completion default-constructs the value on
// an exception, which not every result type allows.)
template <typename T>
T run_to_completion(kit::Runtime& rt, boost::asio::awaitable<T> task,
                    std::chrono::seconds limit = std::chrono::seconds{150}) {
  auto wait = [limit](auto& future) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "coroutine did not finish within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
  };
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    wait(future);
    future.get();
  } else {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(t));
    };
    auto future = boost::asio::co_spawn(rt.executor(), wrapped(std::move(task)), boost::asio::use_future);
    wait(future);
    return std::move(*future.get());
  }
}

}  // namespace kit::testing
