// Test helpers on real loopback sockets: a canned-reply HTTP server, a forwarding HTTP proxy,
// a port that refuses connections, and a way to run a coroutine to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/testing/testing.h"
#include "kit/runtime.h"

namespace backend::testing {

// Runs a coroutine on the runtime and waits for its result.
template <typename T>
T run_sync(kit::Runtime& rt, boost::asio::awaitable<T> task) {
  return kit::testing::run_to_completion(rt, std::move(task));
}

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string header(std::string_view name) const;  // case-insensitive, "" when absent
};

struct CannedReply {
  std::string raw;                         // the bytes written back
  std::chrono::milliseconds delay{0};      // before answering
  bool close_without_reply = false;
  // After the reply, the connection waits for the client's next request.
  bool keep_open = false;
};

// "HTTP/1.1 {status} {reason}" with the headers, Content-Length and Connection: close (or,
// with `close` false, no Connection header: the client may send another request).
std::string http_response(int status, const std::string& reason,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "", bool close = true);

// Listens on 127.0.0.1 on a free port; one request per connection, unless a reply keeps it
// open.
class LoopbackServer {
 public:
  using Handler = std::function<CannedReply(const RawRequest&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<RawRequest> requests() const;
  std::size_t connections() const { return static_cast<std::size_t>(listener_->accepted()); }

 private:
  void serve(int fd);
  Handler handler_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::optional<kit::testing::LoopbackListener> listener_;  // last: its threads use the members above
};

// A forward HTTP proxy on 127.0.0.1 (absolute-form requests and CONNECT). With an upstream
// port, every request goes to 127.0.0.1:upstream whatever it names, so it can reach what the
// direct route cannot; without one it goes where it names, loopback only.
class TestProxy {
 public:
  explicit TestProxy(std::optional<std::uint16_t> upstream = std::nullopt);
  ~TestProxy();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> request_lines() const;  // "GET http://... HTTP/1.1", in order
  std::size_t connections() const { return static_cast<std::size_t>(listener_->accepted()); }

 private:
  void serve(int fd);
  std::optional<std::uint16_t> upstream_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<kit::testing::LoopbackListener> listener_;  // last: its threads use the members above
};

// A loopback port held bound but not listening: connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback listener that accepts and counts connections and never reads or answers.
class CountingListener {
 public:
  CountingListener();
  ~CountingListener();
  std::uint16_t port() const { return listener_->port(); }
  std::size_t connections() const { return static_cast<std::size_t>(listener_->accepted()); }

 private:
  std::vector<int> held_;  // touched only by the accept loop
  std::optional<kit::testing::LoopbackListener> listener_;
};

}  // namespace backend::testing
