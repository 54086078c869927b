#include "kit/process.h"
#include "kit/ui_thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kit {

namespace {

using namespace std::chrono;

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// In the child between fork and exec, so async-signal-safe only: closes every descriptor from
// 3 up except `keep`. Descriptors another thread opened without close-on-exec while we forked
// (or that a library opens that way) would otherwise reach the program. `limit` bounds the
// plain loop for kernels without close_range.
void close_inherited(int keep, int limit) {
  auto close_span = [limit](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= 3) {
    close_span(3, static_cast<unsigned>(keep) - 1);
    close_span(static_cast<unsigned>(keep) + 1, ~0U);
  } else {
    close_span(3, ~0U);
  }
}

int descriptor_limit() {
  long n = ::sysconf(_SC_OPEN_MAX);
  return n > 0 && n < (1L << 20) ? static_cast<int>(n) : (1 << 20);
}

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<Process> Process::spawn(const ProcessOptions& o) {
  if (o.program.empty() || o.program.front() != '/') return fail("program path must be absolute: " + o.program);

  // Build argv and envp before fork: the child may only call async-signal-safe functions.
  std::vector<std::string> args;
  args.push_back(o.program);
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envmap;
  if (o.env) {
    envmap = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      envmap[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (auto& r : o.env_remove) envmap.erase(r);
  for (auto& [k, v] : o.env_add) envmap[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : envmap) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, in, status_pipe})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
  };
  if ((o.capture_stdout || o.merge_stderr) && ::pipe2(out, O_CLOEXEC) != 0) return close_all(), fail(errno_error("pipe", errno));
  if (o.capture_stderr && !o.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0) return close_all(), fail(errno_error("pipe", errno));
  if (o.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return close_all(), fail(errno_error("pipe", errno));
  // Reports an exec failure from the child; closed by a successful exec.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return close_all(), fail(errno_error("pipe", errno));

  const char* cwd = o.cwd ? o.cwd->c_str() : nullptr;
  const int fd_limit = descriptor_limit();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return fail(errno_error("fork", e));
  }
  if (pid == 0) {
    if (o.new_process_group) ::setpgid(0, 0);
    // Restore default signal dispositions the parent changed.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(o.pipe_stdin ? in[0] : devnull, 0);
    ::dup2(out[1] >= 0 ? out[1] : devnull, 1);
    if (o.merge_stderr) ::dup2(out[1], 2);
    else ::dup2(err[1] >= 0 ? err[1] : devnull, 2);
    // Only the standard streams go on; the exec-failure pipe closes itself at exec.
    close_inherited(status_pipe[1], fd_limit);
    if (cwd && ::chdir(cwd) != 0) {
      int e = errno;
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  close_fd(status_pipe[1]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[0]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  Process p;
  p.pid_ = pid;
  p.group_ = o.new_process_group;
  p.out_fd_ = out[0];
  p.err_fd_ = err[0];
  p.in_fd_ = in[1];
  if (n == sizeof child_errno) {
    p.wait();
    p.close_fds();
    p.pid_ = -1;
    return fail(errno_error("start " + o.program, child_errno));
  }
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) kill();
    close_fds();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    status_ = std::exchange(o.status_, std::nullopt);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !status_) kill();
  close_fds();
}

void Process::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
}

int Process::take_stdout() { return std::exchange(out_fd_, -1); }
int Process::take_stderr() { return std::exchange(err_fd_, -1); }
int Process::take_stdin() { return std::exchange(in_fd_, -1); }
void Process::close_stdin() { close_fd(in_fd_); }

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode(st);
    return false;
  }
  return r == 0;
}

void Process::signal(int sig) {
  if (pid_ <= 0 || status_) return;
  if (group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::wait(std::optional<milliseconds> limit) {
  if (status_) return status_;
  if (pid_ <= 0) return ExitStatus{};
  if (!limit) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode(st) : ExitStatus{};
    return status_;
  }
  auto deadline = steady_clock::now() + *limit;
  auto pause = milliseconds{1};
  for (;;) {
    if (!running()) return status_ ? status_ : std::optional<ExitStatus>(ExitStatus{});
    if (steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{20});
  }
}

ExitStatus Process::terminate(milliseconds grace) {
  if (pid_ <= 0) return ExitStatus{};
  if (status_) return *status_;
  signal(SIGTERM);
  if (auto s = wait(grace)) return *s;
  return kill();
}

ExitStatus Process::kill() {
  if (pid_ <= 0) return ExitStatus{};
  if (status_) return *status_;
  signal(SIGKILL);
  return *wait();
}

Result<RunResult> run_process(const ProcessOptions& options, milliseconds limit, std::optional<std::string> input) {
  assert_not_ui_thread("run_process");  // it waits for the child to end
  ProcessOptions o = options;
  o.pipe_stdin = input.has_value();
  auto spawned = Process::spawn(o);
  if (!spawned) return fail(spawned.error());
  Process p = std::move(*spawned);
  RunResult r;
  int out = p.take_stdout(), err = p.take_stderr(), in = p.take_stdin();
  std::size_t in_off = 0;
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  auto deadline = steady_clock::now() + limit;
  while (out >= 0 || err >= 0 || in >= 0) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    int nfds = 0;
    if (out >= 0) fds[nfds++] = {out, POLLIN, 0};
    if (err >= 0) fds[nfds++] = {err, POLLIN, 0};
    if (in >= 0) fds[nfds++] = {in, POLLOUT, 0};
    int rc = ::poll(fds, nfds, static_cast<int>(std::min<long>(left, 1000)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < nfds; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in) {
        ssize_t n = ::write(in, input->data() + in_off, input->size() - in_off);
        if (n > 0) in_off += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) in_off = input->size();
        if (in_off >= input->size()) close_fd(in);
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == out ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out) close_fd(out);
        else close_fd(err);
      }
    }
  }
  close_fd(out);
  close_fd(err);
  close_fd(in);
  if (r.timed_out) {
    r.status = p.kill();
    return r;
  }
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  auto st = p.wait(std::max(left, milliseconds{0}));
  if (!st) {
    r.timed_out = true;
    r.status = p.kill();
  } else {
    r.status = *st;
  }
  return r;
}

}  // namespace kit
