#include "proxy/core_process.h"

#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "ipc/core_version.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/process_scan.h"
#include "proxy/log_target.h"
#include "kit/text.h"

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

std::size_t kill_leftover_cores_at(const fs::path& core_path, kit::Clock& clock) {
  std::size_t count = kit::stop_processes_running(core_path, kStopGrace, clock);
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
    std::string lines = kit::last_lines(r->err, 4);
    if (lines.empty()) lines = kit::last_lines(r->out, 4);
    return kit::fail("配置校验失败：" + lines);
  }
  return {};
}

kit::Result<std::string> read_core_version(const fs::path& core) {
  auto r = kit::run_process(core_invocation(core, {"version"}), kCheckLimit);
  if (!r) return kit::fail(std::move(r.error()).context("无法运行内核"));
  if (!r->status.success() || r->timed_out) return kit::fail(kit::last_lines(r->err, 3));
  std::string out = kit::utf8_lossy(r->out);
  if (auto word = ipc::core_version_word(out)) return *word;
  return std::string(kit::trim_ascii(ipc::core_version_line(out)));
}

void core_output_reader(std::shared_ptr<LogLines> ring, int fd) {
  char buf[8192];
  std::string line;
  auto emit = [&] {
    if (line.ends_with('\r')) line.pop_back();
    ring->push("[core] " + kit::utf8_lossy(line));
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
