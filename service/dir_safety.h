// What root accepts as its service directory. The directory comes from the environment
// (VIRELO_SERVICE_DIR) and decides what root re-owns, deletes and, through the property list,
// runs; so as root it must sit in a tree only root can change.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "kit/error.h"

namespace service {

// An absolute, normal path other than "/", without symbolic links, whose every existing
// ancestor is a directory owned by root and not writable by group or others (sticky
// directories, such as /tmp, are allowed), and which, when it exists, is itself a directory
// owned by root and writable by no one else (sticky or not). Missing ancestors, and the
// directory itself, may be missing: root makes them. Error "服务目录不安全：{dir}" with the
// reason as its cause.
kit::Status check_service_dir_safe(const std::filesystem::path& dir);
// Opens `name` inside the service directory with `flags` (O_NOFOLLOW and O_CLOEXEC added:
// never through a link). As root the directory must pass check_service_dir_safe and, seen
// through the descriptor the file is opened from, be root's own. The descriptor is the
// caller's.
kit::Result<int> open_in_service_dir(const std::filesystem::path& dir, const std::string& name, int flags,
                                     mode_t mode);
// Creates the directory and its missing parents, each with exactly `mode`; existing ones are
// left as they are.
kit::Status create_dirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace service
