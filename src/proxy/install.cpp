#include "proxy/install.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ipc/service_dir.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "proxy/log_target.h"
#include "proxy/service_client.h"
#include "kit/text.h"

namespace proxy {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestLimit = 30s;
constexpr int kAnswerAttempts = 40;            // about 20 s when every attempt is refused at once
constexpr auto kAnswerPause = 500ms;
constexpr std::uint32_t kCurrentProtocol = 2;  // below this the service needs an update
// The prompt waits for a person; this only bounds a prompt that nobody will ever answer.
constexpr auto kPromptLimit = std::chrono::hours{24};

}  // namespace

ServiceChannel service_channel() {
  ServiceChannel c;
  c.installed = [] { return service_installed(); };
  c.request = [](const ipc::Request& req, std::chrono::milliseconds limit) { return service_request(req, limit); };
  return c;
}

ServiceStatus query_service_status(const ServiceChannel& channel) {
  ServiceStatus s;
  s.installed = channel.installed && channel.installed();
  if (!s.installed || !channel.request) return s;
  auto version = channel.request(ipc::Request::version(), kRequestLimit);
  if (!version) return s;
  auto status = channel.request(ipc::Request::status(), kRequestLimit);
  s.running = true;
  s.version = version->version;
  s.core_running = status && status->running.value_or(false);
  s.needs_update = !version->protocol || *version->protocol < kCurrentProtocol;
  return s;
}

nlohmann::ordered_json serialize_service_status(const ServiceStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["version"] = s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr);
  j["core_running"] = s.core_running;
  j["needs_update"] = s.needs_update;
  return j;
}

void clear_service_status(ConnectionCell& cell) {
  cell.with([](ConnectionState& s) { s.service = ServiceStatus{}; });
}

kit::Result<fs::path> sibling_binary_path(const std::string& name, const fs::path& program_dir) {
  fs::path dir = program_dir;
  if (dir.empty()) {
    fs::path exe = platform::executable_path();
    if (exe.empty()) return kit::fail(kit::errno_error("readlink /proc/self/exe", ENOENT).context("current_exe"));
    if (!exe.has_parent_path()) return kit::fail("无法定位程序目录");
    dir = exe.parent_path();
  }
  fs::path path = dir / name;
  std::error_code ec;
  if (!fs::exists(path, ec)) return kit::fail(fmt::format("缺少文件 {}（请重新安装应用）", path.string()));
  return path;
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string applescript_string_content(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\') doubled += "\\\\";
    else doubled += c;
  }
  std::string out;
  for (char c : doubled) {
    if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string admin_script(const std::vector<std::string>& words) {
  std::string command;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) command += ' ';
    command += shell_quote(words[i]);
  }
  return fmt::format("do shell script \"{}\" with administrator privileges", applescript_string_content(command));
}

kit::Status run_as_admin(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{kit::utf8_lossy(program.string())};
  words.insert(words.end(), args.begin(), args.end());
  kit::ProcessOptions o;
  o.program = platform::system_path("/usr/bin/osascript").string();
  o.args = {"-e", admin_script(words)};
  auto ran = kit::run_process(o, kPromptLimit);
  if (!ran) return kit::fail(std::move(ran.error()).context("无法运行 osascript"));
  if (ran->status.success()) return {};
  std::string err(kit::trim_ascii(kit::utf8_lossy(ran->err)));
  if (err.find("User canceled") != std::string::npos || err.find("-128") != std::string::npos)
    return kit::fail("已取消授权");
  return kit::fail(fmt::format("安装系统服务失败：{}", err));
}

namespace {

// The root command of both tasks, with the service directory carried along (the prompt runs
// it with an environment of its own).
kit::Status run_service_as_admin(const fs::path& service_program, const std::vector<std::string>& args) {
  auto words = service_admin_words(kit::utf8_lossy(service_program.string()), args);
  fs::path program = words.front();
  words.erase(words.begin());
  return run_as_admin(program, words);
}

// A blocking job whose exceptions come back as "join: ..." instead of ending the pool thread.
template <typename F>
kit::Status guarded_job(F& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return kit::fail(join_error(e.what()));
  } catch (...) {
    return kit::fail(join_error("the job ended abnormally"));
  }
}

}  // namespace

kit::Status install_service_task(const fs::path& service_program, const std::string& singbox) {
  return run_service_as_admin(service_program, {"install", singbox});
}

kit::Status uninstall_service_task(const fs::path& service_program) {
  return run_service_as_admin(service_program, {"uninstall"});
}

kit::Error join_error(std::string_view what) { return kit::Error(fmt::format("join: {}", what)); }

namespace {

// The dotted numbers of a version text ("1.1.1", "v1.2"); none when a part is not a number.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

bool service_is_current(const ServiceChannel& channel) {
  if (!channel.installed || !channel.installed() || !channel.request) return false;
  auto answer = channel.request(ipc::Request::version(), kRequestLimit);
  if (!answer || !answer->protocol || *answer->protocol < kCurrentProtocol || !answer->version) return false;
  auto have = version_numbers(*answer->version);
  auto want = version_numbers(ipc::kServiceVersion);
  return have && want && !std::lexicographical_compare(have->begin(), have->end(), want->begin(), want->end());
}

asio::awaitable<kit::Status> ensure_service(ProxyHandle h, ServiceChannel channel) {
  // The installer asks for an administrator password: only for a service that is missing,
  // not answering, or older than the one beside the application.
  auto current = [&channel] { return service_is_current(channel); };
  if (co_await h->runtime->blocking(std::move(current))) co_return kit::Status{};

  auto program = sibling_binary_path("virelo-service", h->program_dir);
  if (!program) co_return kit::fail(program.error());
  auto singbox = sibling_binary_path("sing-box", h->program_dir);
  if (!singbox) co_return kit::fail(singbox.error());

  auto task = [p = *program, s = kit::utf8_lossy(singbox->string())] { return install_service_task(p, s); };
  auto job = [&task] { return guarded_job(task); };
  auto installed = co_await h->runtime->blocking(std::move(job));
  if (!installed) co_return installed;

  for (int attempt = 0; attempt < kAnswerAttempts; ++attempt) {
    auto ask = [&channel]() -> bool {
      if (!channel.request) return false;
      return channel.request(ipc::Request::version(), kRequestLimit).has_value();
    };
    bool answered = co_await h->runtime->blocking(std::move(ask));
    if (answered) {
      VLOG_INFO(kLogTarget, "helper service installed and responding");
      co_return kit::Status{};
    }
    co_await h->clock->sleep_for(kAnswerPause);
  }
  co_return kit::fail(fmt::format("系统服务已安装但未响应，请查看 {}", (ipc::service_dir() / "service.log").string()));
}

asio::awaitable<kit::Result<ServiceStatus>> install_service(ProxyHandle h, ServiceChannel channel) {
  auto ensured = co_await ensure_service(h, channel);
  if (!ensured) co_return kit::fail(ensured.error());
  auto query = [&channel] { return query_service_status(channel); };
  ServiceStatus status = co_await h->runtime->blocking(std::move(query));
  h->connection->with([&](ConnectionState& s) { s.service = status; });
  co_return status;
}

asio::awaitable<kit::Status> uninstall_service(ProxyHandle h, std::function<kit::Status()> turn_tun_off) {
  const bool tun = h->connection->with([](const ConnectionState& s) { return s.tun_active; });
  if (tun) co_await disconnect_proxy(h);

  auto program = sibling_binary_path("virelo-service", h->program_dir);
  const fs::path service_program = program ? *program : ipc::service_dir() / "virelo-service";
  auto task = [service_program] { return uninstall_service_task(service_program); };
  auto job = [&task] { return guarded_job(task); };
  auto removed = co_await h->runtime->blocking(std::move(job));
  if (!removed) co_return removed;
  VLOG_INFO(kLogTarget, "helper service uninstalled");

  if (turn_tun_off) {
    auto saved = co_await h->runtime->blocking(std::move(turn_tun_off));
    if (!saved) co_return saved;
  }
  clear_service_status(*h->connection);
  co_return kit::Status{};
}

}  // namespace proxy
