#include "kit/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#ifndef VIRELO_RESOURCE_DIR_DEFAULT
#define VIRELO_RESOURCE_DIR_DEFAULT ""
#endif
#ifndef VIRELO_MACOS_ROOT_DEFAULT
#define VIRELO_MACOS_ROOT_DEFAULT ""
#endif

namespace platform {

namespace fs = std::filesystem;

fs::path standin_root() {
#ifdef __APPLE__
  return {};
#else
  if (const char* r = std::getenv("VIRELO_MACOS_ROOT"); r && *r) return r;
  return VIRELO_MACOS_ROOT_DEFAULT;
#endif
}

fs::path system_path(std::string_view macos_path) {
#ifdef __APPLE__
  return fs::path(macos_path);
#else
  fs::path rel(macos_path);
  return standin_root() / rel.relative_path();
#endif
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path data_dir(std::string_view identifier) {
#ifdef __APPLE__
  return home_dir() / "Library" / "Application Support" / std::string(identifier);
#else
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && x[0] == '/') return fs::path(x) / std::string(identifier);
  return home_dir() / ".local" / "share" / std::string(identifier);
#endif
}

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // After a rebuild replaces the file, the kernel reports the old inode as "... (deleted)".
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

fs::path executable_dir() { return executable_path().parent_path(); }

fs::path resource_dir() {
  if (const char* r = std::getenv("VIRELO_RESOURCE_DIR"); r && *r) return r;
#ifdef __APPLE__
  return executable_dir().parent_path() / "Resources";
#else
  return VIRELO_RESOURCE_DIR_DEFAULT;
#endif
}

}  // namespace platform
