// Helpers for the tests that run the real stand-in core as a child process (their temporary
// folders and waits come from the kit's testing library): free loopback ports, a tiny origin server, real upstream proxies (tinyproxy, microsocks),
// libcurl requests through the mixed port and to the API.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/testing/testing.h"

namespace coretest {

using namespace std::chrono_literals;
using nlohmann::json;

// A socket bound to 127.0.0.1:port as a client's own address is (no SO_REUSEADDR), or -1 when
// the port is taken.
int bind_loopback(std::uint16_t port);
void write_file(const std::string& path, const std::string& text);

// A child process; output (both streams) goes to a file. Killed and reaped when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, std::string log_path);
  ~Child();
  Child(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool alive();
  void signal(int sig);
  // The exit status (or 128 + signal), once it ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string output() const { return kit::testing::slurp(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

// Runs a program to its end with a time limit; returns status and combined output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run_program(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds limit = 10s);

// A small HTTP/1.1 origin on 127.0.0.1. GET /generate_204 answers 204; GET /bytes/N sends
// N bytes; POST answers with the number of body bytes it got; anything else "origin <path>".
class Origin {
 public:
  Origin();
  ~Origin();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits() const { return hits_; }

 private:
  void serve(int fd);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A listener that never accepts: a connect succeeds and then nothing ever answers.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(const kit::testing::TempDir& dir);
  std::uint16_t port() const { return port_; }
  std::string log() const { return kit::testing::slurp(log_); }

 private:
  std::uint16_t port_;
  std::string log_;
  std::optional<Child> child_;
};

class Microsocks {
 public:
  explicit Microsocks(const kit::testing::TempDir& dir);
  std::uint16_t port() const { return port_; }
  std::string log() const { return child_->output(); }

 private:
  std::uint16_t port_;
  std::optional<Child> child_;
};

struct HttpResult {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::string error;
};

enum class Via { direct, http_connect, http_absolute, socks5, socks5h, socks4, socks4a };
HttpResult fetch(const std::string& url, Via via, std::uint16_t proxy_port, const std::string& post_body = {},
                 long timeout_ms = 10000);

// A raw CONNECT tunnel through the mixed port, left open; -1 when the connect failed. The
// proxy's reply (head only) lands in `reply`.
int open_tunnel(std::uint16_t proxy_port, const std::string& host_port, std::string* reply, bool read_reply = true);
// True once the peer closed the socket (read returns 0 or an error) within the limit.
bool closed_within(int fd, std::chrono::milliseconds limit);

// One request to the core's API; `secret` empty sends no Authorization header.
HttpResult api(std::uint16_t port, const std::string& method, const std::string& path, const std::string& secret,
               const std::string& body = {}, long timeout_ms = 10000);

// A running stand-in core. The configuration's first inbound and its clash_api get free
// ports at start; start() retries with new ports when a port was taken meanwhile.
class Core {
 public:
  Core(const kit::testing::TempDir& dir, json config, std::string secret = "test-secret");
  ~Core();
  // Starts `run` and waits until the API answers (unless wait_api is false).
  void start(bool wait_api = true);
  void stop();  // SIGTERM and wait
  json& config() { return config_; }
  std::uint16_t mixed_port() const { return mixed_port_; }
  std::uint16_t api_port() const { return api_port_; }
  const std::string& secret() const { return secret_; }
  Child& child() { return *child_; }
  std::string output() const { return child_ ? child_->output() : std::string(); }
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = {}, long timeout_ms = 10000) {
    return api(api_port_, method, path, secret_, body, timeout_ms);
  }
  json get(const std::string& path);
  std::string config_path() const { return (dir_ / "config.json").string(); }
  std::string work_dir() const { return (dir_ / "work").string(); }

 private:
  const kit::testing::TempDir& dir_;
  json config_;
  std::string secret_;
  std::uint16_t mixed_port_ = 0, api_port_ = 0;
  std::optional<Child> child_;
  int runs_ = 0;
};

// {"log", "inbounds": [mixed], "outbounds", "route", "experimental": {clash_api, cache_file},
// "virelo_test": {}} with ports filled in by Core.
json base_config(json outbounds, json route, bool cache = true);
json http_node(const std::string& tag, std::uint16_t port);
json socks_node(const std::string& tag, std::uint16_t port);

}  // namespace coretest
