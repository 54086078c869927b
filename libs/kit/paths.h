// Where things are on this system.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// A macOS absolute path (a tool such as "/usr/sbin/networksetup", or "/Library/..."). On macOS
// it is returned unchanged; on Linux it is placed under the stand-in root: VIRELO_MACOS_ROOT
// when set, else the root configured at build time.
std::filesystem::path system_path(std::string_view macos_path);
// The stand-in root itself ("" on macOS).
std::filesystem::path standin_root();

// The user's home directory ($HOME, else the password database).
std::filesystem::path home_dir();
// The application's data directory: ~/Library/Application Support/<identifier> on macOS,
// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>) on Linux.
std::filesystem::path data_dir(std::string_view identifier);
// The running executable and its folder (where the sidecars sit).
std::filesystem::path executable_path();
std::filesystem::path executable_dir();
// The application's resource folder (the bundle's "Resources" on macOS): VIRELO_RESOURCE_DIR
// when set, else the folder configured at build time (the source tree, whose "resources"
// folder scripts/setup fills); "" when neither names one.
std::filesystem::path resource_dir();

}  // namespace platform
