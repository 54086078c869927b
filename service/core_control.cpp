#include "service/core_control.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ipc/core_version.h"
#include "ipc/line.h"
#include "kit/fs.h"
#include "kit/process.h"
#include "service/config_check.h"
#include "service/service_log.h"
#include "service/wake.h"

namespace service {

namespace fs = std::filesystem;
using kit::Json;

namespace {

// The stop waits on a real process, so its grace period is real time, not the uptime clock.
constexpr auto kStopGrace = std::chrono::seconds{5};
constexpr auto kStopPoll = std::chrono::milliseconds{50};
// Bounds on the core's short commands, so a hung executable cannot hold a request (and, for
// the check, the core lock) forever.
constexpr auto kVersionLimit = std::chrono::seconds{10};
constexpr auto kCheckLimit = std::chrono::seconds{120};

std::string log_path_text(const ServiceState& state) { return ipc::utf8_lossy((state.dir / "core.log").string()); }

kit::Status write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return kit::fail(kit::errno_error("open " + path.string(), errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return kit::fail(kit::errno_error("write " + path.string(), e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return kit::fail(kit::errno_error("close " + path.string(), errno));
  return {};
}

kit::Status write_rule_sets(ServiceState& state, const std::vector<ipc::RuleSetFile>& files) {
  fs::path dir = state.dir / "work" / "rulesets";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return kit::fail(kit::Error(ec.message()).context("clear rulesets dir"));
  }
  if (files.empty()) return {};
  fs::create_directories(dir, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context("create rulesets dir"));
  for (const auto& f : files) {
    if (!valid_rule_set_name(f.name)) return kit::fail(fmt::format("非法的规则集文件名：{}", f.name));
    auto data = decode_base64_strict(f.data_b64);
    if (!data) return kit::fail(std::move(data.error()).context(fmt::format("规则集 {} 不是合法的 base64", f.name)));
    if (data->empty()) return kit::fail(fmt::format("规则集 {} 是空的", f.name));
    if (auto st = write_file(dir / f.name, *data, 0644); !st)
      return kit::fail(std::move(st.error()).context(fmt::format("写入规则集 {}", f.name)));
  }
  return {};
}

kit::Result<ipc::Response> start(ServiceState& state, Json config, const std::vector<ipc::RuleSetFile>& rulesets) {
  // The service decides where the core's log goes.
  if (config.is_object()) {
    if (auto log = config.find("log"); log != config.end() && log->is_object()) log->erase("output");
  }
  if (auto st = check_config_paths(config); !st) return kit::fail(st.error());
  if (auto st = check_api_listen(config); !st) return kit::fail(st.error());
  if (auto st = write_rule_sets(state, rulesets); !st) return kit::fail(st.error());

  const fs::path config_path = state.dir / "config.json";
  const fs::path work = state.dir / "work";
  const std::string core = (state.dir / "sing-box").string();
  // 0600: it holds the node credentials and the core API's secret; only the root core reads it.
  std::string text = config.dump(2, ' ', false, Json::error_handler_t::replace);
  if (auto st = kit::write_atomic(config_path, text, 0600); !st)
    return kit::fail(std::move(st.error()).context("write config"));

  auto check = kit::run_process({.program = core,
                                 .args = {"check", "--disable-color", "-c", config_path.string(), "-D", work.string()}},
                                kCheckLimit);
  if (!check) return kit::fail(std::move(check.error()).context("无法运行 sing-box"));
  if (!check->status.success())
    return kit::fail(fmt::format("配置校验失败：{}", last_lines(ipc::utf8_lossy(check->err))));

  stop_core(state);

  const fs::path log_path = state.dir / "core.log";
  int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return kit::fail(kit::errno_error("open " + log_path.string(), errno).context("create core.log"));
  set_mode_0644(log_path);
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
  if (err < 0) {
    int e = errno;
    ::close(out);
    return kit::fail(kit::errno_error("dup core.log", e));
  }
  auto child = CoreChild::spawn(core, {"run", "-c", config_path.string(), "-D", work.string(), "--disable-color"},
                                out, err);
  ::close(out);
  ::close(err);
  if (!child) return kit::fail(std::move(child.error()).context("无法启动 sing-box"));
  pid_t pid = child->pid();
  log_line(fmt::format("core started, pid {}", pid));
  {
    std::lock_guard lock(state.core_mu);
    state.core = CoreSlot{std::move(*child), state.clock.now()};
  }
  renew_lease(state);
  ipc::Response r = ipc::Response::success();
  r.running = true;
  r.log_path = log_path_text(state);
  return r;
}

}  // namespace

std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!ipc::trim_whitespace(line).empty()) lines.push_back(line);
  }
  std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

void set_mode_0644(const fs::path& path) { ::chmod(path.c_str(), 0644); }

void renew_lease(ServiceState& state) {
  auto now = state.clock.now();
  std::lock_guard lock(state.lease_mu);
  state.lease = now;
}

std::chrono::milliseconds lease_age(ServiceState& state) {
  kit::SteadyTime lease;
  {
    std::lock_guard lock(state.lease_mu);
    lease = state.lease;
  }
  auto now = state.clock.now();
  if (now <= lease) return std::chrono::milliseconds{0};
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - lease);
}

void stop_core(ServiceState& state) {
  std::optional<CoreSlot> slot;
  {
    std::lock_guard lock(state.core_mu);
    slot = std::exchange(state.core, std::nullopt);
  }
  if (!slot) return;
  CoreChild& child = slot->child;
  const pid_t pid = child.pid();
  child.signal(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill_and_reap();
      log_line(fmt::format("core killed after timeout, pid {}", pid));
      return;
    }
    auto ended = child.try_wait();
    if (ended && *ended) {
      log_line(fmt::format("core stopped, pid {}", pid));
      return;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> core_status(ServiceState& state) {
  std::lock_guard lock(state.core_mu);
  if (!state.core) return std::nullopt;
  auto ended = state.core->child.try_wait();
  if (!ended || *ended) {
    state.core.reset();
    return std::nullopt;
  }
  auto now = state.clock.now();
  std::uint64_t up = 0;
  if (now > state.core->started)
    up = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - state.core->started).count());
  return std::pair{static_cast<std::uint32_t>(state.core->child.pid()), up};
}

std::optional<std::string> query_singbox_version(const fs::path& dir) {
  auto r = kit::run_process({.program = (dir / "sing-box").string(), .args = {"version"}, .capture_stderr = false},
                            kVersionLimit);
  if (!r) return std::nullopt;
  return ipc::core_version_word(ipc::utf8_lossy(r->out));
}

ipc::Response handle_request(ServiceState& state, const ipc::Request& req) {
  auto failed = [](const kit::Error& e) { return ipc::Response::failure(e.chain()); };
  switch (req.cmd) {
    case ipc::Command::version: {
      ipc::Response r = ipc::Response::success();
      r.version = std::string(ipc::kServiceVersion);
      r.protocol = ipc::kProtocol;
      r.singbox_version = query_singbox_version(state.dir);
      r.log_path = log_path_text(state);
      return r;
    }
    case ipc::Command::status: {
      renew_lease(state);
      ipc::Response r = ipc::Response::success();
      auto st = core_status(state);
      r.running = st.has_value();
      if (st) {
        r.pid = st->first;
        r.uptime_secs = st->second;
      }
      r.log_path = log_path_text(state);
      return r;
    }
    case ipc::Command::start: {
      std::lock_guard control(state.control_mu);
      auto r = start(state, req.config, req.rulesets);
      return r ? *r : failed(r.error());
    }
    case ipc::Command::stop: {
      std::lock_guard control(state.control_mu);
      stop_core(state);
      ipc::Response r = ipc::Response::success();
      r.running = false;
      return r;
    }
    case ipc::Command::schedule_wake: {
      auto st = schedule_wake(state, req.at);
      return st ? ipc::Response::success() : failed(st.error());
    }
  }
  return ipc::Response::failure("internal: unknown command");
}

}  // namespace service
