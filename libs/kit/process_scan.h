// Finding and stopping processes by their executable: how a program cleans up children that
// an earlier, dead instance of itself left running (they have parent 1 and no handle).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <optional>
#include <vector>
#include <sys/types.h>

#include "kit/clock.h"

namespace kit {

// The executable of a process as /proc shows it, without the " (deleted)" the kernel adds
// once the file was replaced (a rebuilt or updated program still counts as itself).
std::optional<std::filesystem::path> process_executable(pid_t pid);

// The open descriptors of a process as /proc shows them: number -> what the link names
// ("pipe:[…]", "socket:[…]", a path; "?" when it could not be read). Empty when the process
// cannot be looked at.
std::map<int, std::string> open_descriptors(pid_t pid);

// The processes other than this one whose executable is `exe` (canonicalised).
std::vector<pid_t> processes_running(const std::filesystem::path& exe);

// Stops every process other than this one whose executable is `exe`: SIGTERM, up to `grace`
// for it to end, then SIGKILL. Each process is pinned (pidfd) and looked at again before it is
// signalled, so a signal never reaches a process that took over a pid meanwhile. Returns how
// many were stopped; never fails.
std::size_t stop_processes_running(const std::filesystem::path& exe, std::chrono::milliseconds grace,
                                   Clock& clock = real_clock());

}  // namespace kit
