/*
 * Turns what uname reports into the system and processor names that go into the User-Agent. The
 * kernel is asked once, on first use, and the answer is kept for the process, so the references
 * handed out stay valid.
 */
#include "kit/system_info.h"

#include <algorithm>
#include <cctype>
#include <sys/utsname.h>

#include <fmt/format.h>

namespace kit {

namespace {

const MachineNames& names() {
  static const MachineNames n = [] {
    // A failed uname is kept as well: both names then stay "unknown".
    struct utsname u {};
    if (::uname(&u) != 0) return MachineNames{"unknown", "unknown"};
    return machine_names(u.sysname, u.machine);
  }();
  return n;
}

}  // namespace

MachineNames machine_names(std::string_view sysname, std::string_view machine) {
  std::string sys(sysname);
  // The unsigned char parameter matters, because tolower is undefined for negative char values.
  std::transform(sys.begin(), sys.end(), sys.begin(), [](unsigned char c) { return std::tolower(c); });
  return MachineNames{sys == "darwin" ? "macos" : sys, machine == "arm64" ? "aarch64" : std::string(machine)};
}

const std::string& system_name() { return names().system; }
const std::string& processor_name() { return names().processor; }

std::string user_agent(std::string_view app_version) {
  return fmt::format("Virelo/{} ({}; {})", app_version, system_name(), processor_name());
}

}  // namespace kit
