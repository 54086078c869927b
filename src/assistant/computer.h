// The computer-use settings screen's helpers: the installed applications, and one run of the
// computer-use MCP server's "doctor" tool.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/records.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/process.h"

namespace assistant {

namespace fs = std::filesystem;

// The .app folders of the four application folders, each with its bundle id ("defaults"
// read), first found wins, sorted by lower-cased name. Never fails.
std::vector<AppRef> list_installed_apps();

// The doctor's three request lines, each ending in "\n".
std::vector<std::string> doctor_messages();

inline constexpr auto kDoctorLimit = std::chrono::seconds{25};

// Runs `launch_js` with `node`, calls "doctor" and gives its report (parsed JSON, or the text
// as a JSON string). The child is killed and reaped on every path. The limit is counted on
// `clock`.
kit::Result<kit::Json> run_doctor(const fs::path& node, const fs::path& launch_js,
                                  std::chrono::milliseconds limit = kDoctorLimit, kit::Clock& clock = kit::real_clock());

// The conversation with a started server (stdin and stdout piped), then its kill and reaping.
kit::Result<kit::Json> ask_doctor(kit::Process child, std::chrono::milliseconds limit,
                                  kit::Clock& clock = kit::real_clock());

// Finds Node.js and the server in the resource folder, then runs the doctor.
kit::Result<kit::Json> run_computer_use_doctor(const std::optional<fs::path>& bundled_node, const fs::path& resource_dir,
                                               kit::Clock& clock = kit::real_clock());

}  // namespace assistant
