// Proxy control's front-end commands: connect, disconnect, mode, node, latency, the service's
// installation, the reachability probes and the diagnosis. Each body hands proxy control's
// environment to the operation and turns the outcome into the command's answer; the rows are
// joined into the dispatcher's table by the application core.
#pragma once

#include <functional>

#include "command/command.h"
#include "kit/error.h"
#include "proxy/control.h"
#include "proxy/diagnose.h"

namespace proxy {

// What the commands need beyond proxy control's environment.
struct CommandEnv {
  ProxyHandle proxy;
  // Saves `tun` false in the application's settings, after the service was removed.
  std::function<kit::Status()> turn_tun_off;
  // The diagnosis's reading of the cached profile's metadata.
  std::function<std::optional<backend::ProfileMeta>()> profile_meta;
};

app::CommandRows proxy_command_rows(CommandEnv env);

// Reads a mode value ("rule", "global") with the argument errors of command/json_read.h; the
// settings file's `mode` reads the same way.
kit::Result<ProxyMode> proxy_mode_from_value(const kit::Json& v);

}  // namespace proxy
