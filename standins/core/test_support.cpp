#include "test_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/testing.h"

namespace coretest {
namespace {

int listen_loopback(std::uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} curl_init;

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace {
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
}  // namespace

int bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Child::Child(std::vector<std::string> argv, std::string log_path) : log_(std::move(log_path)) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool Child::alive() { return !wait_exit(0ms); }

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds limit) {
  static std::atomic<int> counter{0};
  std::string log = dir + "/run-" + std::to_string(counter++) + ".out";
  Child child(argv, log);
  RunResult r;
  auto st = child.wait_exit(limit);
  r.status = st ? *st : -1;
  r.output = child.output();
  return r;
}

Origin::Origin() {
  listen_fd_ = listen_loopback(port_, 128);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

Origin::~Origin() {
  stop_ = true;
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

void Origin::serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[16384];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  ++hits_;
  std::string head = in.substr(0, end);
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string path = line.substr(line.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::size_t length = 0;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto cl = lower.find("content-length:"); cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
  std::size_t body = in.size() - end - 4;
  while (body < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body += static_cast<std::size_t>(n);
  }
  std::string reply;
  if (path == "/generate_204") {
    reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  } else if (path.starts_with("/bytes/")) {
    std::size_t n = std::stoul(path.substr(7));
    reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n" + std::string(n, 'x');
  } else {
    std::string text = method == "POST" ? "got " + std::to_string(body) : "origin " + path;
    reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  }
  send_all(fd, reply);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

BlackHole::BlackHole() { fd_ = listen_loopback(port_, 16); }
BlackHole::~BlackHole() { ::close(fd_); }

Tinyproxy::Tinyproxy(const kit::testing::TempDir& dir) : port_(kit::testing::free_port()), log_((dir / "tinyproxy.log").string()) {
  std::string conf = (dir / "tinyproxy.conf").string();
  write_file(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log_ +
                       "\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\nDisableViaHeader Yes\n");
  child_.emplace(std::vector<std::string>{TINYPROXY_PATH, "-d", "-c", conf}, (dir / "tinyproxy.out").string());
  kit::testing::poll_until([&] { return kit::testing::can_connect(port_); }, 3s);
}

Microsocks::Microsocks(const kit::testing::TempDir& dir) : port_(kit::testing::free_port()) {
  child_.emplace(std::vector<std::string>{MICROSOCKS_PATH, "-i", "127.0.0.1", "-p", std::to_string(port_)}, (dir / "microsocks.out").string());
  kit::testing::poll_until([&] { return kit::testing::can_connect(port_); }, 3s);
}

HttpResult fetch(const std::string& url, Via via, std::uint16_t proxy_port, const std::string& post_body, long timeout_ms) {
  HttpResult r;
  std::string proxy;
  std::string base = "127.0.0.1:" + std::to_string(proxy_port);
  switch (via) {
    case Via::direct: break;
    case Via::http_connect:
    case Via::http_absolute: proxy = "http://" + base; break;
    case Via::socks5: proxy = "socks5://" + base; break;
    case Via::socks5h: proxy = "socks5h://" + base; break;
    case Via::socks4: proxy = "socks4://" + base; break;
    case Via::socks4a: proxy = "socks4a://" + base; break;
  }
  // "" is direct; proxies from the environment are never taken.
  auto transfer = net::open_unchecked_transfer(url, proxy);
  if (!transfer) {
    r.error = transfer.error().chain();
    return r;
  }
  CURL* c = transfer->get();
  if (via == Via::http_connect) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (!post_body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  else r.error = curl_easy_strerror(rc);
  return r;
}

int open_tunnel(std::uint16_t proxy_port, const std::string& host_port, std::string* reply, bool read_reply) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  send_all(fd, "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n");
  if (read_reply) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (reply) *reply = head;
  }
  return fd;
}

bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }
  return false;
}

HttpResult api(std::uint16_t port, const std::string& method, const std::string& path, const std::string& secret,
               const std::string& body, long timeout_ms) {
  HttpResult r;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto transfer = net::open_unchecked_transfer(url, "");
  if (!transfer) {
    r.error = transfer.error().chain();
    return r;
  }
  CURL* c = transfer->get();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + secret;
  if (!secret.empty()) headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  else r.error = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  return r;
}

Core::Core(const kit::testing::TempDir& dir, json config, std::string secret) : dir_(dir), config_(std::move(config)), secret_(std::move(secret)) {}

Core::~Core() {
  if (child_ && child_->alive()) stop();
}

void Core::start(bool wait_api) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    mixed_port_ = kit::testing::free_port();
    api_port_ = kit::testing::free_port();
    if (config_.contains("inbounds") && !config_["inbounds"].empty()) config_["inbounds"][0]["listen_port"] = mixed_port_;
    if (config_.contains("experimental") && config_["experimental"].contains("clash_api")) {
      config_["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(api_port_);
      config_["experimental"]["clash_api"]["secret"] = secret_;
    }
    write_file(config_path(), config_.dump(2));
    child_.reset();
    child_.emplace(std::vector<std::string>{SING_BOX_PATH, "run", "-c", config_path(), "-D", work_dir(), "--disable-color"},
                   (dir_ / ("core-" + std::to_string(runs_++) + ".log")).string());
    // Up means: the API answers, or (when the API is not waited for) the mixed port is open.
    auto up = [&] {
      if (wait_api) return call("GET", "/version", {}, 500).status != 0;
      return output().find("tcp server started at 127.0.0.1:" + std::to_string(mixed_port_)) != std::string::npos;
    };
    bool ok = kit::testing::poll_until([&] { return !child_->alive() || up(); }, 10s);
    bool alive = child_->alive();
    bool port_taken = output().find("address already in use") != std::string::npos;
    if (alive && (ok || !wait_api)) return;
    if (!alive && !wait_api && !port_taken) return;  // ended by itself: the test looks at that
    // A port picked above may have been taken by a parallel test meanwhile: pick again.
    if (alive || !port_taken) break;
  }
  ADD_FAILURE() << "the core did not come up:\n" << output();
}

void Core::stop() {
  if (!child_) return;
  child_->signal(SIGTERM);
  auto status = child_->wait_exit(5s);
  if (!status) ADD_FAILURE() << "the core did not stop on SIGTERM";
  // Sanitizer findings in the child (sanitizer builds) fail the test that ran it.
  auto out = output();
  if (out.find("ERROR: AddressSanitizer") != std::string::npos || out.find("ERROR: LeakSanitizer") != std::string::npos ||
      out.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "sanitizer report from the core:\n" << out;
}

json Core::get(const std::string& path) {
  auto r = call("GET", path);
  auto j = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path << ": " << r.status << " " << r.body << " " << r.error;
  return j;
}

json base_config(json outbounds, json route, bool cache) {
  json c = {{"log", {{"level", "info"}, {"timestamp", true}}},
            {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
            {"outbounds", std::move(outbounds)},
            {"route", std::move(route)},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:0"}, {"secret", ""}, {"default_mode", "Rule"}}}}},
            {"virelo_test", json::object()}};
  if (cache) c["experimental"]["cache_file"] = {{"enabled", true}, {"path", "cache.db"}};
  return c;
}

json http_node(const std::string& tag, std::uint16_t port) {
  return {{"type", "http"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
}

json socks_node(const std::string& tag, std::uint16_t port) {
  return {{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}, {"version", "5"}};
}

}  // namespace coretest
