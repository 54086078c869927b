// What the service does with one request once its token has been checked, and the helpers
// that own the TUN-mode core: start (write, check, replace), stop, status and version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ipc/protocol.h"
#include "service/service_state.h"

namespace service {

// Runs one request on the calling thread (a pool thread: it blocks on files, child processes
// and up to 5 s in stop_core). Never fails as a whole: a failure is {ok false, error chain}.
ipc::Response handle_request(ServiceState& state, const ipc::Request& req);

// Stops and reaps the core if there is one: SIGTERM, then SIGKILL after 5 s. Logs one line
// when a core was stopped. The caller holds state.control_mu.
void stop_core(ServiceState& state);
// The running core's pid and whole seconds of uptime, or none; a core found ended is removed
// from the slot.
std::optional<std::pair<std::uint32_t, std::uint64_t>> core_status(ServiceState& state);
// The third word of the first line of `dir/sing-box version`, or none.
std::optional<std::string> query_singbox_version(const std::filesystem::path& dir);
// Sets the lease to now.
void renew_lease(ServiceState& state);
// How long ago the lease was renewed (zero when the clock reads earlier).
std::chrono::milliseconds lease_age(ServiceState& state);

// The last four lines of `text` that are not blank, each kept as it stands, joined by "\n".
std::string last_lines(std::string_view text, std::size_t count = 4);

}  // namespace service
