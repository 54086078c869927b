// A restarted instance and the one it replaces: the old process names itself to the new one,
// which waits (bounded) for it to be gone before taking what only one process can hold, such
// as the web inspector's listening port, which WebKit binds once when the web context is made
// and never tries again.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace shell {

// The environment variable through which a restarting instance hands its process id on.
inline constexpr const char* kPredecessorEnv = "VIRELO_RESTARTED_FROM";

// The process id named by a value of kPredecessorEnv, when it names one.
std::optional<pid_t> parse_predecessor(const char* value);

// Waits until process `pid` has ended (exited, reaped or not), at most `limit`; true when it
// has ended (or never existed), false when it still runs at the limit.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace shell
