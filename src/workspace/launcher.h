// Desktop launchers for conversations, and a session window's own title and icon: the icon
// data the front end sends, the launcher name rule, the bundle's files and their writing.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "picture/picture.h"
#include "workspace/workspace.h"

namespace workspace {

namespace fs = std::filesystem;

inline constexpr std::size_t kIconDataMax = 8 * 1024 * 1024;
inline constexpr std::string_view kLauncherScheme = "virelo-desktop";

// A data URL or bare base64: everything after the first comma, trimmed, decoded. Errors:
// "图标数据不对" (cause attached), "图标太大了" over 8 MiB.
kit::Result<std::string> decode_icon_data(std::string_view data);
// The icon's pixels: a PNG only, its dimensions checked before any pixel is decoded.
// "图标不是 PNG" with the decoder's error attached.
kit::Result<picture::Rgba> decode_icon_png(std::string_view png);

// Control characters and `"*/:<>?\|` become spaces, white space runs one space, at most 60
// characters, trimmed; "Virelo 会话" when nothing is left.
std::string clean_launcher_name(std::string_view name);

std::string launcher_plist(std::string_view name, std::string_view identifier, std::string_view session);
std::string build_launcher_script(std::string_view name, std::string_view identifier, std::string_view session,
                                  std::string_view scheme);
// The icon family: ten PNG entries from 16 to 1024 pixels, the picture scaled to each square.
kit::Result<std::string> build_icns(const picture::Rgba& image);

// Serialises every pinning in the process: no two choose or write bundle names at once.
std::mutex& pin_lock();

// Writes (or replaces) the conversation's launcher on $HOME/Desktop and returns its path.
kit::Result<fs::path> pin_session_launcher(const WorkspaceEnv& env, std::string_view session, std::string_view name,
                                           std::string_view icon_data);

app::CommandRows launcher_command_rows(std::shared_ptr<const WorkspaceEnv> env);

}  // namespace workspace
