// Installation of a downloadable component from its validated manifest, and the assistant
// engine's install and status answers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/backend.h"
#include "backend/context.h"
#include "backend/download.h"
#include "backend/manifest.h"
#include "kit/error.h"

namespace backend {

struct DownloadTarget {
  std::filesystem::path path;
  std::string digest;
  std::uint64_t size = 0;
};
// For a gzip file the compressed download "{name}.gz" with its own digest and size;
// otherwise the installed file itself.
DownloadTarget download_target(const std::filesystem::path& folder, const EngineFile& file);
// The file name of the download target's partial file.
std::optional<std::string> part_file_name(const std::filesystem::path& folder, const EngineFile& file);

// The SHA-256 of a file as lower-case hex, or none when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

// Brings the component folder in line with the manifest: stale partial files removed, files
// whose content already matches skipped, the others downloaded (direct, then through the local
// proxy while connected), gzip files unpacked and checked again, every file made 0755.
// A second installation of the same component while one runs is refused.
kit::Status install_component_blocking(const ComponentEnv& env, const ComponentKind& kind, const Manifest& manifest);
boost::asio::awaitable<kit::Status> install_component(ComponentEnv env, ComponentKind kind, Manifest manifest);

// The engine's two executables and the runtime that completes it.
inline constexpr std::string_view kEngineExecutables[] = {"codex", "codex-code-mode-host"};
inline constexpr std::string_view kEngineRuntime = "node";

bool engine_installed(const std::filesystem::path& data_dir);
// True when the file is missing, cannot be examined or has another size than the manifest's.
bool file_needs_download(const std::filesystem::path& folder, const EngineFile& file);


}  // namespace backend
