#include "backend/testing/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace backend::testing {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kIoLimit = 15s;  // every socket wait is bounded

int listen_loopback(std::uint16_t& port, bool listen_too = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // No SO_REUSEADDR: a bound port must stay exclusively ours, or a port held to refuse
  // connections could be handed to another test's listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  if (listen_too && ::listen(fd, 64) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoLimit)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a request head and its Content-Length body. Returns the bytes read.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string buf;
  char chunk[4096];
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_fd(fd, POLLIN, kIoLimit)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  head = buf.substr(0, end + 4);
  body = buf.substr(end + 4);
  std::size_t length = 0;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::stoul(head.substr(p + 17));
  while (body.size() < length) {
    if (!wait_fd(fd, POLLIN, kIoLimit)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

RawRequest parse_head(const std::string& head, std::string body) {
  RawRequest r;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  r.body = std::move(body);
  return r;
}

using kit::testing::connect_loopback;

// Copies bytes both ways until either side closes or nothing moves for the I/O limit.
void pump(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop.load()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kIoLimit).count()));
    if (r <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!write_all(i == 0 ? b : a, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

std::string RawRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i)
      same &= std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return "";
}

std::string http_response(int status, const std::string& reason,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                          bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n{}\r\n", body.size(), close ? "Connection: close\r\n" : "");
  out += body;
  return out;
}

// --- LoopbackServer ----------------------------------------------------------------------------

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listener_.emplace([this](int c) { serve(c); }, kit::testing::LoopbackListener::Serving::concurrently);
  port_ = listener_->port();
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  listener_.reset();
}

std::string LoopbackServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<RawRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackServer::serve(int fd) {
  std::string head, body;
  while (!stop_.load() && read_request(fd, head, body)) {
    RawRequest r = parse_head(head, body);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    CannedReply reply = handler_(r);
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stop_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (reply.close_without_reply || stop_.load() || !write_all(fd, reply.raw) || !reply.keep_open) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// --- TestProxy ---------------------------------------------------------------------------------

TestProxy::TestProxy(std::optional<std::uint16_t> upstream) : upstream_(upstream) {
  listener_.emplace([this](int c) { serve(c); }, kit::testing::LoopbackListener::Serving::concurrently);
  port_ = listener_->port();
}

TestProxy::~TestProxy() {
  stop_ = true;
  listener_.reset();
}

std::vector<std::string> TestProxy::request_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void TestProxy::serve(int fd) {
  std::string head, body;
  if (!read_request(fd, head, body)) {
    ::close(fd);
    return;
  }
  std::string first = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mu_);
    lines_.push_back(first);
  }
  RawRequest r = parse_head(head, "");
  // The port the request names ("host:port" for CONNECT, "http://host:port/..." otherwise).
  std::string authority = r.target;
  std::string path = "/";
  if (r.method != "CONNECT") {
    auto scheme = authority.find("://");
    if (scheme != std::string::npos) authority = authority.substr(scheme + 3);
    auto slash = authority.find('/');
    if (slash != std::string::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
  }
  std::uint16_t port = 80;
  if (auto colon = authority.rfind(':'); colon != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  if (upstream_) port = *upstream_;
  int up = connect_loopback(port);
  if (up < 0) {
    write_all(fd, http_response(502, "Bad Gateway", {}, "upstream refused"));
    ::close(fd);
    return;
  }
  if (r.method == "CONNECT") {
    write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // Origin-form towards the upstream; the rest of the head goes as it came.
    std::string rest = head.substr(head.find("\r\n"));
    write_all(up, fmt::format("{} {} HTTP/1.1{}", r.method, path, rest));
    write_all(up, body);
  }
  pump(fd, up, stop_);
  ::close(up);
  ::close(fd);
}

// --- RefusingPort ------------------------------------------------------------------------------

RefusingPort::RefusingPort() { fd_ = listen_loopback(port_, false); }
RefusingPort::~RefusingPort() { ::close(fd_); }
std::string RefusingPort::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// --- CountingListener --------------------------------------------------------------------------

CountingListener::CountingListener() {
  listener_.emplace([this](int c) { held_.push_back(c); });
}

CountingListener::~CountingListener() {
  listener_.reset();
  for (int c : held_) ::close(c);
}

}  // namespace backend::testing
