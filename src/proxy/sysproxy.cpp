/*
 * Points the macOS system proxy at a local port and takes it away again by running networksetup
 * once per setting. Enabling and disabling both list the services afresh, then walk them with one
 * blocking command after another. Every command goes through the same runner, which turns a failed
 * start, a failing exit or a timeout into an error. Nothing is held in memory between calls; the
 * marker file carries the state from one run to the next, and it is deleted only after disabling
 * succeeded.
 */
#include "proxy/sysproxy.h"

#include <chrono>
#include <sys/stat.h>

#include "kit/log.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "proxy/log_target.h"
#include "kit/text.h"

namespace proxy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr auto kToolLimit = 30s;  // networksetup answers at once; a hung tool must not hang connect
const std::vector<std::string> kBypass = {"127.0.0.1",      "localhost",      "10.0.0.0/8",
                                          "172.16.0.0/12", "192.168.0.0/16", "*.local"};
}  // namespace

fs::path networksetup_path() { return platform::system_path("/usr/sbin/networksetup"); }
fs::path sysproxy_marker(const fs::path& data_dir) { return data_dir / "sysproxy.on"; }

kit::Result<std::string> run_networksetup(const std::vector<std::string>& args) {
  kit::ProcessOptions o;
  o.program = networksetup_path().string();
  o.args = args;
  auto r = kit::run_process(o, kToolLimit);
  if (!r) return kit::fail(std::move(r.error()).context("无法运行 networksetup"));
  if (!r->status.success() || r->timed_out) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    std::string err(kit::trim_ascii(kit::utf8_lossy(r->err)));
    // Whatever the tool printed before it hung is more telling, so the timeout is named only when
    // standard error was empty.
    if (r->timed_out && err.empty()) err = "timed out";
    return kit::fail(fmt::format("networksetup {} 失败: {}", joined, err));
  }
  return kit::utf8_lossy(r->out);
}

kit::Result<std::vector<std::string>> list_network_services() {
  auto out = run_networksetup({"-listallnetworkservices"});
  if (!out) return kit::fail(out.error());
  std::vector<std::string> services;
  std::string_view rest(*out);
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves `nl` at npos: `line` then took all that was left, and
    // emptying `rest` ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (std::exchange(first, false)) continue;  // the tool's explanatory header
    line = kit::trim_ascii(line);
    // Checked after trimming, so an indented "*" line is dropped too.
    if (line.empty() || line.starts_with('*')) continue;
    services.emplace_back(line);
  }
  return services;
}

kit::Status enable_system_proxy(std::uint16_t port) {
  const std::string p = std::to_string(port);
  auto services = list_network_services();
  if (!services) return kit::fail(services.error());
  std::optional<kit::Error> kept;
  std::size_t done = 0;
  for (const auto& svc : *services) {
    std::vector<std::string> bypass = {"-setproxybypassdomains", svc};
    // The service name has to come before the domains, each of which is an argument of its own.
    bypass.insert(bypass.end(), kBypass.begin(), kBypass.end());
    const std::vector<std::vector<std::string>> commands = {
        {"-setwebproxy", svc, "127.0.0.1", p},
        {"-setsecurewebproxy", svc, "127.0.0.1", p},
        {"-setsocksfirewallproxy", svc, "127.0.0.1", p},
        bypass,
    };
    bool ok = true;
    for (const auto& c : commands) {
      auto r = run_networksetup(c);
      if (!r) {
        kept = r.error();
        ok = false;
        // The remaining commands for this service are skipped, but the next service still gets its
        // turn.
        break;
      }
    }
    if (ok) ++done;
  }
  if (done > 0) {
    VLOG_INFO(kLogTarget, "system proxy enabled on {} service(s), port {}", done, port);
    return {};
  }
  // With no enabled service no command ran, so `kept` is empty and the text ends at the colon.
  return kit::fail(fmt::format("无法设置系统代理（需要管理员账户）：{}", kept ? kept->message() : ""));
}

kit::Status disable_system_proxy() {
  auto services = list_network_services();
  if (!services) return kit::fail(services.error());
  std::optional<kit::Error> kept;
  for (const auto& svc : *services) {
    for (const char* verb : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
      auto r = run_networksetup({verb, svc, "off"});
      // No break here: one failing switch must not leave the others on.
      if (!r) kept = r.error();
    }
  }
  if (kept) return kit::fail(*kept);
  VLOG_INFO(kLogTarget, "system proxy disabled");
  return {};
}

void clear_leftover_system_proxy(const fs::path& data_dir) {
  const fs::path marker = sysproxy_marker(data_dir);
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return;
  VLOG_WARN(kLogTarget, "previous run left the system proxy on; turning it off");
  if (auto off = disable_system_proxy(); !off) {
    // The marker stays while the proxy may still be on, so the next start tries again.
    VLOG_WARN(kLogTarget, "cleanup failed: {}", off.error().message());
    return;
  }
  // With an error code the removal does not throw; a marker that stays only makes the next start
  // switch the proxy off again.
  std::error_code ec;
  fs::remove(marker, ec);
}

}  // namespace proxy
