// The system's file and folder choosers, the kinds of dropped or pasted paths (HEIF photos
// turned into JPEG copies on the way), and opening a path or showing it in the Finder, with a
// confirmation before anything that would run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/assistant.h"
#include "kit/error.h"
#include "kit/runtime.h"
#include "kit/json.h"

namespace assistant {

namespace fs = std::filesystem;

extern const std::string_view kChooseFilesScript;
extern const std::string_view kChooseFolderScript;

kit::Result<std::vector<std::string>> choose_files();
kit::Result<std::optional<std::string>> choose_folder();

// One entry per path, in order: {from?, kind, path, size}. Never fails.
kit::Json classify_paths(const std::vector<std::string>& paths, const std::optional<fs::path>& images);

// The osascript arguments of the confirmation before opening `p`.
std::vector<std::string> open_confirm_args(const fs::path& p);
// Whether opening `p` (with its metadata) would run something and so asks first.
bool open_needs_confirm(const fs::path& p);
// open_path is declared in the assistant's face (assistant.h): versions open through it too.

}  // namespace assistant
