// The names this machine is reported by: the system and processor in the User-Agent, and the
// platform name of component manifests (a build constant the test backend is told as well).
#pragma once

#include <string>
#include <string_view>

namespace backend {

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

// The platform component manifests are published for; fixed when the program is built.
#ifndef VIRELO_MANIFEST_PLATFORM
#define VIRELO_MANIFEST_PLATFORM "aarch64-apple-darwin"
#endif
inline constexpr std::string_view kManifestPlatform = VIRELO_MANIFEST_PLATFORM;

}  // namespace backend
