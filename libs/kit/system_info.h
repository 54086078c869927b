// The names this machine is reported by: the system and processor in the User-Agent of the
// backend, rule-set, model and updater requests.
#pragma once

#include <string>
#include <string_view>

namespace kit {

// The running system's name, from uname: "macos" for Darwin, otherwise the kernel name in
// lower case ("linux").
const std::string& system_name();
// The processor's name, from uname: "aarch64" for Apple's "arm64", otherwise the machine name
// as the kernel gives it ("x86_64").
const std::string& processor_name();

// The names of a machine from what uname says of it ("Darwin", "arm64" -> "macos", "aarch64").
struct MachineNames {
  std::string system;
  std::string processor;
  bool operator==(const MachineNames&) const = default;
};
MachineNames machine_names(std::string_view sysname, std::string_view machine);

// "Virelo/{version} ({system}; {processor})", sent with every backend request.
std::string user_agent(std::string_view app_version);

}  // namespace kit
