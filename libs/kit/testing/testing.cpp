/*
 * Implements the test helpers directly on POSIX calls. HeldPort and LoopbackListener both get
 * their socket from listen_loopback, and both fork helpers end in exit_status, which reaps the
 * child. A listener or temporary directory that cannot be set up aborts the whole test program,
 * while failed connections and forks come back as values the caller can check.
 */
#include "kit/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace kit::testing {

namespace fs = std::filesystem;

namespace {

// A listening socket on 127.0.0.1:port (0: any); the descriptor and the port it got.
int listen_loopback(std::uint16_t port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // Only a fixed port may be taken over from a connection still closing; a port the kernel
  // picks stays exclusively ours.
  if (port != 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::perror("loopback listener");
    std::abort();
  }
  // With port 0 the kernel picks the number at bind time, so the real port has to be read back
  // from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

// Waits for the child and gives its exit status, -1 when it did not exit normally.
int exit_status(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and lose its
  // status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which
  // afterwards holds the real path.
  std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

HeldPort::HeldPort() { fd_ = listen_loopback(0, port_); }

HeldPort::~HeldPort() { ::close(fd_); }

// The temporary HeldPort closes its socket once port() has been read, so another process can take
// the port before the caller binds it.
std::uint16_t free_port() { return HeldPort().port(); }

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool can_connect(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LoopbackListener::LoopbackListener(std::function<void(int)> serve, Serving serving, std::uint16_t port)
    : serve_(std::move(serve)) {
  // The socket must exist before the thread starts, since the loop polls fd_ from its first pass.
  fd_ = listen_loopback(port, port_);
  thread_ = std::thread([this, serving] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout makes the loop look at stop_ again even when nobody connects; a plain
      // blocking accept would leave the destructor stuck in join.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      if (serving == Serving::concurrently) connections_.emplace_back([this, c] { serve_(c); });
      else serve_(c);
    }
  });
}

LoopbackListener::~LoopbackListener() {
  stop_ = true;
  // The loop thread goes first because it alone adds to connections_; after this join the vector
  // no longer changes. Both joins wait for serve_ to return, so a callback that never ends hangs
  // the destructor.
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(fd_);
}

bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// The uid goes last: once it is no longer root's, setgroups and setgid would be refused.
bool drop_to_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

int run_as_nobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent. Only the low eight
    // bits of a status survive, so a result of 256 would arrive as 0.
    if (!drop_to_nobody()) ::_exit(99);
    ::_exit(fn());
  }
  return exit_status(pid);
}

ChildOutput output_as_nobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && !drop_to_nobody()) ::_exit(99);
    std::string out = fn();
    // A pipe write may take only part of the text, so off advances by what was really written.
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(98);
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutput r;
  char buf[4096];
  // read gives 0 only when every write end is closed, which is why the parent has closed its own.
  // Draining the pipe before waiting matters too: a child with more text than the pipe holds would
  // block in write and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  r.status = exit_status(pid);
  return r;
}

}  // namespace kit::testing
