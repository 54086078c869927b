// The application's side of the privileged service's installation: the service program and
// sing-box are found beside the application, `virelo-service install|uninstall` runs as root
// through osascript's administrator prompt, a fresh installation is waited for until it
// answers, and the service's state is summed up as ServiceStatus.
//
// The prompt and the root command block until the user has answered; they run on the
// runtime's pool for blocking work, so the runtime stays free meanwhile. Nothing here takes
// the control lock (uninstall's disconnect takes it itself).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ipc/protocol.h"
#include "kit/error.h"
#include "proxy/proxy.h"
#include "proxy/types.h"

namespace proxy {

// Never fails: a service that is not installed gives everything false without a request; one
// that does not answer "version" gives installed alone. "status" renews the service's lease.
// Up to two requests of 30 s each.
ServiceStatus query_service_status(const ServiceChannel& channel);

// {"installed", "running", "version" (text or null), "core_running", "needs_update"}.
nlohmann::ordered_json serialize_service_status(const ServiceStatus& status);

// Resets the stored status to all false and no version.
void clear_service_status(ConnectionCell& cell);

// `name` in `program_dir`, or beside the running executable when that is empty. Errors:
// "current_exe", "无法定位程序目录", "缺少文件 {path}（请重新安装应用）".
kit::Result<std::filesystem::path> sibling_binary_path(const std::string& name,
                                                       const std::filesystem::path& program_dir = {});

// One word for /bin/sh: between single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view word);
// The inside of an AppleScript string literal: backslashes doubled first, then each double
// quote preceded by a backslash (so the backslashes added for quotes are not doubled).
std::string applescript_string_content(std::string_view text);
// do shell script "<the quoted words joined by blanks>" with administrator privileges
std::string admin_script(const std::vector<std::string>& words);

// Runs `program args...` as root through osascript and its administrator prompt; blocks until
// the user answered and the command ran. Errors: "无法运行 osascript" (with the cause),
// "已取消授权" (the user cancelled), "安装系统服务失败：{trimmed stderr}".
kit::Status run_as_admin(const std::filesystem::path& program, const std::vector<std::string>& args);

// The blocking jobs: `service install <sing-box>` and `service uninstall` as root. The
// service directory travels with the command when VIRELO_SERVICE_DIR names one.
kit::Status install_service_task(const std::filesystem::path& service_program, const std::string& singbox);
kit::Status uninstall_service_task(const std::filesystem::path& service_program);

// "join: {what}": a blocking job that ended abnormally.
kit::Error join_error(std::string_view what);

// Whether an installed service answers "version" with the current protocol and a version not
// older than the application's own service program.
bool service_is_current(const ServiceChannel& channel);

// The command `install_service`: ensure_service, then the fresh status, stored in the
// connection state and returned.
boost::asio::awaitable<kit::Result<ServiceStatus>> install_service(ProxyHandle h, ServiceChannel channel);

// The command `uninstall_service`: ends a TUN connection first, removes the service through
// the prompt (the installed copy's `uninstall` when the application's own is missing), then
// runs `turn_tun_off` (saving `tun` false) and, when that succeeded, clears the stored status.
// A failed prompt leaves settings and status alone; a failed save is returned although the
// service is gone.
boost::asio::awaitable<kit::Status> uninstall_service(ProxyHandle h, std::function<kit::Status()> turn_tun_off);

}  // namespace proxy
