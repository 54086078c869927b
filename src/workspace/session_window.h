// Session windows: one conversation per window, found by its rollout file, placed in a cascade
// on the main display.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "workspace/workspace.h"

namespace workspace {

inline constexpr std::size_t kSessionWindowLimit = 12;
inline constexpr int kSessionCascade = 28;

// Held from the id check to the end of every opening, so the count and the creation are one step.
std::mutex& session_window_lock();

// "window.__VIRELO_SESSION__ = "<id>";"
std::string session_init_script(std::string_view id);
// Centred on the display (its top-left corner when smaller than 560 × 800), 28 px right and
// down per open session window.
std::pair<int, int> session_window_position(const DisplayArea& display, std::size_t open);

// The rollout file exactly three folders below `sessions`: "rollout-", 19 characters, "-",
// the id, ".jsonl". "没有这个会话" otherwise, or for an invalid id.
kit::Result<std::filesystem::path> find_session_rollout(const std::filesystem::path& sessions, std::string_view id);

app::CommandRows session_window_command_rows(std::shared_ptr<const WorkspaceEnv> env);

}  // namespace workspace
