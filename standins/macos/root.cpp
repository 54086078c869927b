#include "root.h"

#include <array>
#include <cstdlib>
#include <system_error>

namespace standin {
namespace fs = std::filesystem;

namespace {

constexpr std::array kTools{
    ToolInfo{"networksetup", "/usr/sbin/networksetup"},
    ToolInfo{"osascript", "/usr/bin/osascript"},
    ToolInfo{"launchctl", "/bin/launchctl"},
    ToolInfo{"pmset", "/usr/bin/pmset"},
    ToolInfo{"caffeinate", "/usr/bin/caffeinate"},
    ToolInfo{"scutil", "/usr/sbin/scutil"},
    ToolInfo{"open", "/usr/bin/open"},
    ToolInfo{"touch", "/usr/bin/touch"},
    ToolInfo{"zsh", "/bin/zsh"},
    ToolInfo{"defaults", "/usr/bin/defaults"},
    ToolInfo{"sips", "/usr/bin/sips"},
    ToolInfo{"qlmanage", "/usr/bin/qlmanage"},
};

// The path the kernel started us from. /proc/self/exe keeps the name we were executed
// under even for a hard link, which is what lets one file serve several tools.
std::expected<fs::path, std::string> running_executable(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::string text = exe.native();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
  }
  if (argv0 != nullptr && std::string_view(argv0).find('/') != std::string_view::npos) {
    fs::path p = fs::weakly_canonical(argv0, ec);
    if (!ec) return p;
  }
  return std::unexpected(std::string("cannot find the running executable"));
}

}  // namespace

std::span<const ToolInfo> tools() { return kTools; }

const ToolInfo* find_tool(std::string_view name) {
  for (const ToolInfo& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::expected<fs::path, std::string> find_root(const ToolInfo& tool, const char* argv0) {
  if (const char* env = std::getenv("VIRELO_MACOS_ROOT"); env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  auto exe = running_executable(argv0);
  if (!exe) return std::unexpected(exe.error());
  std::string text = exe->native();
  if (!text.ends_with(tool.macos_path)) {
    return std::unexpected("the executable " + text + " is not installed at " + std::string(tool.macos_path) +
                           " under a stand-in root, and VIRELO_MACOS_ROOT is not set");
  }
  text.resize(text.size() - tool.macos_path.size());
  if (text.empty()) text = "/";
  return fs::path(text);
}

fs::path state_dir(const fs::path& root) { return root / "var" / "standin"; }

}  // namespace standin
