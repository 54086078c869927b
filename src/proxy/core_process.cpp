#include "proxy/core_process.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "ipc/core_version.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "proxy/log_target.h"
#include "proxy/text.h"

namespace proxy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopGrace = 3s;   // a core gets this long to exit on SIGTERM
constexpr auto kStopPoll = 50ms;
constexpr auto kCheckLimit = 60s;  // `check` and `version` end in well under a second
constexpr std::size_t kMaxLine = 64 * 1024;  // a longer line is pushed in pieces

}  // namespace

void MemoryLogRing::push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() > kCapacity - 1) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> MemoryLogRing::last(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::size_t MemoryLogRing::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

void push_log_line(LogLines& ring, std::string line) { ring.push(std::move(line)); }

kit::Result<fs::path> core_binary_in(const fs::path& program_dir) {
  if (program_dir.empty()) return kit::fail("无法定位程序目录");
  fs::path core = program_dir / "sing-box";
  std::error_code ec;
  if (!fs::exists(core, ec)) return kit::fail(fmt::format("内核文件缺失：{}（请重新安装）", core.string()));
  return core;
}

kit::Result<fs::path> core_binary_path() {
  fs::path exe = platform::executable_path();
  if (exe.empty()) return kit::fail(kit::errno_error("readlink /proc/self/exe", ENOENT).context("current_exe"));
  if (!exe.has_parent_path()) return kit::fail("无法定位程序目录");
  return core_binary_in(exe.parent_path());
}

namespace {

// The executable of a process as /proc shows it, without the " (deleted)" the kernel adds
// once the file was replaced (a rebuilt or updated core still counts as the core).
std::optional<fs::path> process_exe(pid_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return fs::path(s);
}

bool same_path(const fs::path& a, const fs::path& b) { return a.string() == b.string() || a == b; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
// A pidfd turns readable once its process has exited.
bool pidfd_exited(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::size_t kill_leftover_cores_at(const fs::path& core_path, kit::Clock& clock) {
  std::error_code ec;
  fs::path core = fs::canonical(core_path, ec);
  if (ec) core = core_path;
  const pid_t self = ::getpid();
  std::vector<pid_t> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
  }
  std::size_t count = 0;
  for (pid_t pid : pids) {
    if (pid < 1 || pid == self) continue;
    auto exe = process_exe(pid);
    if (!exe || !same_path(*exe, core)) continue;
    // Pin the process first and look again, so the signal cannot reach a process that took
    // over the id in between.
    int fd = pidfd_open(pid);
    if (fd < 0) continue;
    auto again = process_exe(pid);
    if (!again || !same_path(*again, core) || pidfd_send(fd, SIGTERM) != 0) {
      ::close(fd);
      continue;
    }
    auto deadline = clock.now() + kStopGrace;
    while (!pidfd_exited(fd) && clock.now() < deadline) clock.sleep_blocking(kStopPoll);
    if (!pidfd_exited(fd)) pidfd_send(fd, SIGKILL);
    ::close(fd);
    ++count;
  }
  if (count > 0) VLOG_WARN(kLogTarget, "killed {} leftover core process(es) from a previous run", count);
  return count;
}

void kill_leftover_cores() {
  auto core = core_binary_path();
  if (!core) return;
  kill_leftover_cores_at(*core);
}

namespace {

kit::ProcessOptions core_invocation(const fs::path& core, std::vector<std::string> args) {
  kit::ProcessOptions o;
  o.program = core.string();
  o.args = std::move(args);
  return o;
}

}  // namespace

kit::Status check_core_config(const fs::path& core, const fs::path& config, const fs::path& work_dir) {
  auto r = kit::run_process(core_invocation(core, {"check", "-c", config.string(), "-D", work_dir.string()}), kCheckLimit);
  if (!r) return kit::fail(std::move(r.error()).context("无法运行内核"));
  if (!r->status.success() || r->timed_out) {
    std::string lines = last_lines(r->err, 4);
    if (lines.empty()) lines = last_lines(r->out, 4);
    return kit::fail("配置校验失败：" + lines);
  }
  return {};
}

kit::Result<std::string> read_core_version(const fs::path& core) {
  auto r = kit::run_process(core_invocation(core, {"version"}), kCheckLimit);
  if (!r) return kit::fail(std::move(r.error()).context("无法运行内核"));
  if (!r->status.success() || r->timed_out) return kit::fail(last_lines(r->err, 3));
  std::string out = utf8_lossy(r->out);
  if (auto word = ipc::core_version_word(out)) return *word;
  return std::string(trim(ipc::core_version_line(out)));
}

void core_output_reader(std::shared_ptr<LogLines> ring, int fd) {
  char buf[8192];
  std::string line;
  auto emit = [&] {
    if (line.ends_with('\r')) line.pop_back();
    ring->push("[core] " + utf8_lossy(line));
    line.clear();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        emit();
      } else {
        line.push_back(buf[i]);
        if (line.size() >= kMaxLine) emit();
      }
    }
  }
  if (!line.empty()) emit();
  ::close(fd);
}

kit::Result<kit::Process> start_local_core(const fs::path& core, const fs::path& config, const fs::path& work_dir,
                                        std::shared_ptr<LogLines> ring) {
  auto o = core_invocation(core, {"run", "-c", config.string(), "-D", work_dir.string(), "--disable-color"});
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto p = kit::Process::spawn(o);
  if (!p) return kit::fail(std::move(p.error()).context("无法启动内核进程"));
  kit::Process child = std::move(*p);
  for (int fd : {child.take_stdout(), child.take_stderr()}) {
    try {
      std::thread(core_output_reader, ring, fd).detach();
    } catch (const std::system_error&) {
      // Without a reader the pipe must still be drained, or the core blocks on a full pipe;
      // closing it instead would end the core on its next write. Refuse the start.
      ::close(fd);
      return kit::fail(kit::Error("could not start an output reader").context("无法启动内核进程"));
    }
  }
  VLOG_INFO(kLogTarget, "core started, pid {}", child.pid());
  return child;
}

void stop_local_core(kit::Process core, kit::Clock& clock) {
  const pid_t pid = core.pid();
  core.signal(SIGTERM);
  auto deadline = clock.now() + kStopGrace;
  for (;;) {
    if (clock.now() >= deadline) {
      core.kill();
      VLOG_WARN(kLogTarget, "core killed after timeout, pid {}", pid);
      return;
    }
    if (!core.running()) {
      VLOG_INFO(kLogTarget, "core stopped, pid {}", pid);
      return;
    }
    clock.sleep_blocking(kStopPoll);
  }
}

}  // namespace proxy
