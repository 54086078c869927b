// The system proxy: the web, secure web and SOCKS proxies of every enabled network service
// pointed at the local mixed port, through networksetup. The marker `sysproxy.on` in the data
// directory says that this application may have left the proxy on, so that a crash is
// recoverable at the next start. All of these block; async callers use the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/error.h"
#include "proxy/proxy.h"

namespace proxy {

// The tool by its macOS path (under the stand-in root on Linux).
std::filesystem::path networksetup_path();

// Runs networksetup with the arguments; its standard output, or "无法运行 networksetup" /
// "networksetup {args} 失败: {stderr}".
kit::Result<std::string> run_networksetup(const std::vector<std::string>& args);
// The enabled services of "-listallnetworkservices" (header line and "*" lines dropped).
kit::Result<std::vector<std::string>> list_network_services();
// Succeeds when at least one service was fully set; otherwise
// "无法设置系统代理（需要管理员账户）：{last failure}".
kit::Status enable_system_proxy(std::uint16_t port);
// Switches the three proxies off on every service; every command runs, the last failure is
// the result.
kit::Status disable_system_proxy();
std::filesystem::path sysproxy_marker(const std::filesystem::path& data_dir);

}  // namespace proxy
