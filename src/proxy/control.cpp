#include "proxy/proxy.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/log.h"
#include "kit/text.h"
#include "proxy/clash.h"
#include "proxy/connect_steps.h"
#include "proxy/connection.h"
#include "proxy/core_config.h"
#include "proxy/core_process.h"
#include "proxy/log_target.h"
#include "proxy/monitor.h"
#include "proxy/rulesets.h"
#include "proxy/sysproxy.h"
#include "proxy/types.h"

namespace proxy {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;

namespace {

constexpr auto kServiceLimit = 30s;
constexpr auto kStallLimit = 15s;     // a starting core that prints nothing this long is stuck
constexpr auto kStartLimit = 120s;    // and one that keeps printing gets this long in all
// A core usually answers within a few ms of its start, so the wait asks again soon at first and
// backs off to one question per 200 ms: a slow core is still looked at (alive, printing) that often.
constexpr auto kFirstVersionPoll = 10ms;
constexpr auto kVersionPoll = 200ms;
// A core found dead may have printed its last lines just before: the output readers get them
// from the pipe within this time, and the failure then names them.
constexpr auto kLastOutput = 50ms;
constexpr std::uint32_t kServiceProtocol = 2;       // TUN mode refuses an older service

// The connect benchmark (bench/frontend/connect.sh): with VIRELO_BENCH_CONNECT=1 each step of a
// connect prints one line to stderr with the wall clock in ms, which the benchmark lines up with
// the page's own clock to tell where the time goes.
void bench_step(const char* step) {
  static const bool on = [] {
    const char* v = std::getenv("VIRELO_BENCH_CONNECT");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (!on) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  std::fprintf(stderr, "connect step %s %lld\n", step, static_cast<long long>(ms));
  std::fflush(stderr);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

std::string rule_set_user_agent(const std::string& app_version) {
#ifdef __APPLE__
  const char* system = "macos";
#else
  const char* system = "linux";
#endif
  utsname u{};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  if (machine == "arm64") machine = "aarch64";  // Apple's name; the backend's User-Agent says aarch64 too
  return fmt::format("Virelo/{} ({}; {})", app_version, system, machine);
}

std::uint16_t mixed_port_search_start(std::uint16_t setting) { return setting == 0 ? kDefaultMixedPort : setting; }

std::uint16_t pick_free_port(std::uint16_t start) {
  const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{start} + 64, 65535);
  if (start >= end) return start;
  for (std::uint32_t port = start; port < end; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
    if (ok) return static_cast<std::uint16_t>(port);
  }
  return start;
}

std::vector<std::string> core_log_tail(const fs::path& service_dir, std::size_t n) {
  auto text = kit::read_file(service_dir / "core.log");
  if (!text || !kit::valid_utf8(*text)) return {};
  std::vector<std::string> lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines.size(); ++i) out.push_back("[core] " + lines[i]);
  return out;
}

std::vector<std::string> core_log_lines(const LogLines& ring) { return ring.last(6); }

fs::path session_path(const fs::path& data_dir) { return data_dir / "session.json"; }

kit::Status save_session(const fs::path& path, const Session& s) {
  Json j = Json::object();
  // Declared member order: api_port, api_secret, mixed_port (also the sorted order).
  j["api_port"] = s.api_port;
  j["api_secret"] = s.api_secret;
  j["mixed_port"] = s.mixed_port;
  return kit::write_atomic(path, kit::pretty_json(j));
}

kit::Result<Session> parse_session(std::string_view text) {
  auto j = kit::parse_json(text);
  if (!j) return kit::fail(j.error());
  if (!j->is_object()) return kit::fail("invalid type: expected struct Session");
  auto port = [&](const char* key) -> kit::Result<std::uint16_t> {
    if (!j->contains(key)) return kit::fail(fmt::format("missing field `{}`", key));
    const Json& v = (*j)[key];
    if (!v.is_number_integer() || (v.is_number_unsigned() ? v.get<std::uint64_t>() > 65535 : v.get<std::int64_t>() < 0))
      return kit::fail(fmt::format("invalid value for `{}`: expected u16", key));
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  };
  Session s;
  auto api = port("api_port");
  if (!api) return kit::fail(api.error());
  if (!j->contains("api_secret")) return kit::fail("missing field `api_secret`");
  if (!(*j)["api_secret"].is_string()) return kit::fail("invalid type for `api_secret`: expected a string");
  auto mixed = port("mixed_port");
  if (!mixed) return kit::fail(mixed.error());
  s.api_port = *api;
  s.api_secret = (*j)["api_secret"].get<std::string>();
  s.mixed_port = *mixed;
  return s;
}

asio::awaitable<bool> core_alive(ProxyHandle h, bool tun) {
  if (tun) {
    if (!h->service.core_running) co_return false;
    auto job = [h] { return h->service.core_running(kServiceLimit); };
    auto r = co_await h->runtime->blocking(std::move(job));
    co_return r && *r;
  }
  co_return h->core_slot->with([](std::optional<kit::Process>& core) { return core && core->running(); });
}

MonitorHooks monitor_hooks(ProxyHandle h) {
  MonitorHooks hooks;
  // Plain lambdas handing over to coroutines that take the handle by value, so nothing the
  // coroutines use lives in the lambdas.
  hooks.core_alive = [h](bool tun) { return core_alive(h, tun); };
  hooks.teardown = [h] { return teardown_connection(h); };
  return hooks;
}

asio::awaitable<void> teardown_connection(ProxyHandle h) {
  auto& cell = *h->connection;
  auto [sysproxy, tun] = cell.with([](ConnectionState& s) {
    ++s.generation;  // first, so the old connection's monitor stops at its next tick
    s.up_speed = s.down_speed = 0;
    return std::pair{s.sysproxy, s.tun_active};
  });

  const fs::path marker = sysproxy_marker(h->data_dir);
  std::error_code ec;
  if (sysproxy || fs::exists(marker, ec)) {
    auto job = [] { return disable_system_proxy(); };
    auto off = co_await h->runtime->blocking(std::move(job));
    cell.with([](ConnectionState& s) { s.sysproxy = false; });
    if (off) {
      fs::remove(marker, ec);
    } else {
      // The marker stays while the proxy may still be on: the next start turns it off.
      VLOG_WARN(kLogTarget, "disable system proxy failed: {}", off.error().message());
    }
  }

  auto core = h->core_slot->with([](std::optional<kit::Process>& slot) { return std::exchange(slot, std::nullopt); });
  if (core) {
    // Stopping a process is real time, not a schedule: always the real clock.
    auto job = [c = std::move(*core)]() mutable { stop_local_core(std::move(c), kit::real_clock()); };
    co_await h->runtime->blocking(std::move(job));
  }

  if (tun) {
    if (h->service.stop) {
      auto job = [h] { return h->service.stop(kServiceLimit); };
      auto st = co_await h->runtime->blocking(std::move(job));
      if (!st) VLOG_WARN(kLogTarget, "service stop failed: {}", st.error().chain());
    }
    // The stored service status would show the stopped core until the next poll.
    cell.with([](ConnectionState& s) {
      s.tun_active = false;
      s.service.core_running = false;
    });
    fs::remove(session_path(h->data_dir), ec);
  }
}

namespace {

void refresh_tray(const ProxyHandle& h) {
  if (h->refresh_tray) h->refresh_tray();
}

struct Started {
  std::optional<std::string> core_version;
};

asio::awaitable<kit::Result<Started>> start_in_service(ProxyHandle h, const Json& config, const Json& fragment) {
  if (!h->service.installed || !h->service.installed())
    co_return kit::fail("TUN 模式需要先安装系统服务（设置 → TUN 模式）");
  auto ask_version = [h]() -> kit::Result<ServiceVersion> {
    if (!h->service.version) return kit::fail("no service client");
    return h->service.version(kServiceLimit);
  };
  auto version = co_await h->runtime->blocking(std::move(ask_version));
  if (!version) co_return kit::fail(std::move(version.error()).context("系统服务未响应，请重新安装系统服务或关闭 TUN 模式"));
  if (version->protocol < kServiceProtocol) {
    VLOG_WARN(kLogTarget, "service protocol v{} < v{} required", version->protocol, kServiceProtocol);
    co_return kit::fail("系统服务需要更新，请到设置里重新安装");
  }
  set_tun_active(*h->connection);
  auto read_files = [h, &fragment] { return encode_rule_set_files(collect_rule_set_files(h->data_dir, fragment)); };
  auto files = co_await h->runtime->blocking(std::move(read_files));
  VLOG_INFO(kLogTarget, "sending {} rule-set file(s) to the service", files.size());
  auto start = [h, &config, &files]() -> kit::Status {
    if (!h->service.start) return kit::fail("no service client");
    return h->service.start(config, files, kServiceLimit);
  };
  auto started = co_await h->runtime->blocking(std::move(start));
  if (!started) co_return kit::fail(std::move(started.error()).context("启动内核失败"));
  // get_status reports the stored service status; the poll refreshes it only every 5 s, and
  // the core now runs inside the service.
  h->connection->with([](ConnectionState& s) { s.service.core_running = true; });
  co_return Started{version->singbox_version};
}

// Written directly with its final mode: only the owner may read the node credentials and
// the API secret.
kit::Status write_config_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kit::fail(kit::errno_error("open " + path.string(), errno));
  ::fchmod(fd, 0600);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return kit::fail(kit::errno_error("write " + path.string(), e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return kit::fail(kit::errno_error("close " + path.string(), errno));
  return {};
}

asio::awaitable<kit::Result<Started>> start_locally(ProxyHandle h, const Json& config) {
  auto core = h->program_dir.empty() ? core_binary_path() : core_binary_in(h->program_dir);
  if (!core) co_return kit::fail(core.error());
  const fs::path config_path = h->data_dir / "config.json";
  const fs::path work_dir = h->data_dir / "core";
  auto write_config = [&]() -> kit::Status {
    if (auto st = write_config_file(config_path, kit::pretty_json(config)); !st)
      return kit::fail(std::move(st.error()).context("写入配置失败"));
    std::error_code ec;
    fs::create_directories(work_dir, ec);
    if (ec) return kit::fail(fmt::format("create {}: {}", work_dir.string(), ec.message()));
    return {};
  };
  auto written = co_await h->runtime->blocking(std::move(write_config));
  if (!written) co_return kit::fail(written.error());
  auto check = [&] { return check_core_config(*core, config_path, work_dir); };
  auto checked = co_await h->runtime->blocking(std::move(check));
  if (!checked) co_return kit::fail(checked.error());
  bench_step("checked");
  auto ask_version = [&] { return read_core_version(*core); };
  auto version = co_await h->runtime->blocking(std::move(ask_version));
  bench_step("version");
  auto started = start_local_core(*core, config_path, work_dir, h->log_ring);
  if (!started) co_return kit::fail(started.error());
  bench_step("started");
  h->core_slot->set(std::move(*started));
  co_return Started{version ? std::optional<std::string>(*version) : std::nullopt};
}

std::vector<std::string> start_lines(const ProxyHandle& h, bool tun) {
  if (tun) return core_log_tail(h->service.dir, 6);
  return h->log_ring ? core_log_lines(*h->log_ring) : std::vector<std::string>{};
}

asio::awaitable<kit::Status> wait_for_core(ProxyHandle h, bool tun, ClashClient api) {
  kit::Clock& clock = *h->clock;
  const auto began = clock.now();
  const auto overall = began + kStartLimit;
  auto stall = began + kStallLimit;
  auto snapshot = start_lines(h, tun);
  std::chrono::milliseconds pause = kFirstVersionPoll;
  for (;;) {
    if (auto v = co_await clash_version(api)) co_return kit::Status{};
    if (!co_await core_alive(h, tun)) {
      co_await clock.sleep_for(kLastOutput);
      co_return kit::fail("内核启动失败：\n" + join_lines(start_lines(h, tun)));
    }
    auto now_lines = start_lines(h, tun);
    auto now = clock.now();
    if (now_lines != snapshot) {
      snapshot = std::move(now_lines);
      stall = now + kStallLimit;
    }
    if (now > overall) co_return kit::fail("内核启动超时（已等待 120 秒）：\n" + join_lines(snapshot));
    if (now > stall) co_return kit::fail("内核启动超时（内核 15 秒无输出）：\n" + join_lines(snapshot));
    co_await clock.sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kVersionPoll);
  }
}

// Steps 2 to 15 of a connect, after the lock is taken and the phase was found not connected.
asio::awaitable<kit::Status> connect_steps(ProxyHandle h) {
  auto& cell = *h->connection;
  auto profile = h->profile ? h->profile() : std::nullopt;
  if (!profile) co_return kit::fail("请先导入激活码");
  if (profile->blocked_reason) {
    co_return kit::fail(h->blocked_message ? h->blocked_message(*profile->blocked_reason) : "账号已被停用，请联系管理员");
  }
  const ProxySettings settings = h->settings ? h->settings() : ProxySettings{};
  set_connection_phase(cell, ConnectionPhase::connecting);
  refresh_tray(h);

  const bool tun = settings.tun;
  const std::uint16_t mixed_port = pick_free_port(mixed_port_search_start(settings.mixed_port));
  const std::uint16_t api_port = pick_free_port(mixed_port == 65535 ? mixed_port : mixed_port + 1);
  const std::string secret = h->random_secret ? h->random_secret() : kit::random_hex(16);

  if (!profile->json.is_object() || !profile->json.contains("singbox")) co_return kit::fail("配置缺少 singbox 段");
  const Json fragment = profile->json["singbox"];
  bench_step("begin");
  const std::string ua = h->user_agent.empty() ? rule_set_user_agent(h->app_version) : h->user_agent;

  // Seeding writes with fsync: on the blocking pool, as every file write of the sequence.
  auto seed = [h, &fragment] {
    seed_rule_sets(h->data_dir, fragment);
    return missing_rule_sets(h->data_dir, fragment);
  };
  if (auto missing = co_await h->runtime->blocking(std::move(seed)); !missing.empty()) {
    std::string shown = "[";
    for (std::size_t i = 0; i < missing.size(); ++i) shown += (i ? ", " : "") + Json(missing[i]).dump();
    VLOG_INFO(kLogTarget, "rule-sets with no local copy, downloading before start: {}", shown + "]");
    if (h->fetch) co_await refresh_rule_sets(*h->runtime, h->data_dir, ua, fragment, std::nullopt, h->fetch);
  }

  bench_step("rule-sets");
  auto config = build_core_config(fragment, {tun, secret, h->data_dir, mixed_port, api_port});
  if (!config) co_return kit::fail(config.error());

  // Not a conditional expression around the two co_awaits: g++ 12 destroys its temporary twice.
  kit::Result<Started> started = kit::fail("not started");
  if (tun) {
    started = co_await start_in_service(h, *config, fragment);
  } else {
    started = co_await start_locally(h, *config);
  }
  if (!started) co_return kit::fail(started.error());

  const ClashClient api{secret, api_port};
  if (auto waited = co_await wait_for_core(h, tun, api); !waited) co_return waited;
  bench_step("answered");

  const bool global = settings.mode == ProxyMode::global;
  const char* mode_name = global ? "Global" : "Rule";
  if (auto m = co_await set_core_mode(api, global); !m) {
    VLOG_WARN(kLogTarget, "连上了，但模式没设成 {}：{}", mode_name, m.error().chain());
  } else {
    VLOG_INFO(kLogTarget, "模式 {}（已和内核核对）", mode_name);
  }
  bench_step("mode");

  if (tun) {
    auto save = [h, session = Session{api_port, secret, mixed_port}] {
      return save_session(session_path(h->data_dir), session);
    };
    (void)co_await h->runtime->blocking(std::move(save));
  } else {
    // The marker goes down before the proxy goes on: whatever happens from here, a teardown or
    // the next start knows the proxy may be on and turns it off.
    auto mark = [h] { return write_config_file(sysproxy_marker(h->data_dir), "1"); };
    (void)co_await h->runtime->blocking(std::move(mark));
    // Also in memory, so a teardown after a partly failed enable switches it off even when the
    // marker could not be written.
    cell.with([](ConnectionState& s) { s.sysproxy = true; });
    auto enable = [mixed_port] { return enable_system_proxy(mixed_port); };
    auto on = co_await h->runtime->blocking(std::move(enable));
    if (!on) co_return kit::fail(on.error());
  }

  bench_step("connected");
  const auto generation = mark_connected(cell, mixed_port, api_port, secret, tun, started->core_version);
  VLOG_INFO(kLogTarget, "connected: mixed 127.0.0.1:{}, api 127.0.0.1:{}, core {}", mixed_port, api_port,
            started->core_version.value_or(""));
  refresh_tray(h);

  h->runtime->spawn(monitor_connection(h, generation, monitor_hooks(h)));
  if (h->fetch)
    h->runtime->spawn(refresh_rule_sets_later(*h->runtime, *h->clock, h->data_dir, ua, fragment, mixed_port, h->fetch));
  co_return kit::Status{};
}

}  // namespace

asio::awaitable<kit::Status> connect_proxy(ProxyHandle h) {
  auto guard = co_await h->control_lock->lock();
  if (connection_phase(*h->connection) == ConnectionPhase::connected) co_return kit::Status{};
  auto result = co_await connect_steps(h);
  if (!result) {
    VLOG_ERROR(kLogTarget, "connect failed: {}", result.error().chain());
    co_await teardown_connection(h);
    set_connection_phase(*h->connection, ConnectionPhase::error, result.error().message());
    refresh_tray(h);
  }
  co_return result;
}

asio::awaitable<void> disconnect_proxy(ProxyHandle h) {
  auto guard = co_await h->control_lock->lock();
  auto phase = connection_phase(*h->connection);
  if (phase == ConnectionPhase::connecting || phase == ConnectionPhase::connected) {
    set_connection_phase(*h->connection, ConnectionPhase::disconnecting);
    refresh_tray(h);
  }
  co_await teardown_connection(h);
  set_connection_phase(*h->connection, ConnectionPhase::idle);
  refresh_tray(h);
  VLOG_INFO(kLogTarget, "disconnected");
}

asio::awaitable<void> reconnect_if_connected(ProxyHandle h) {
  if (connection_phase(*h->connection) != ConnectionPhase::connected) co_return;
  VLOG_INFO(kLogTarget, "profile changed, reconnecting");
  co_await disconnect_proxy(h);
  if (auto st = co_await connect_proxy(h); !st) VLOG_WARN(kLogTarget, "reconnect failed: {}", st.error().message());
}

void proxy_exit(ProxyHandle h) {
  auto done = asio::co_spawn(h->runtime->executor(), disconnect_proxy(h), asio::use_future);
  done.wait();
}

}  // namespace proxy
