// What the rest of the application calls of workspace content.
//
// Start-up:  a WorkspaceEnv, built by the application from its runtime, data directory and the
//            assistant's open_path (src/app/workspace_link.cpp).
// Commands:  workspace_command_rows(env): artifact_snapshot, artifact_versions,
//            artifact_version_path, artifact_open_version, artifact_restore,
//            assistant_file_info, assistant_thumbnail, assistant_read_pdf,
//            assistant_search_content; site_prepare, site_list, site_data, site_delete,
//            site_publish (with "site://progress" to every window); session_pin,
//            session_identity.
//
// The rest of src/workspace/ is the subsystem's own; code outside it includes only this header.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "backend/backend.h"
#include "command/command.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/runtime.h"
#include "net/http.h"

namespace workspace {

class SearchCache;
class VersionStore;

struct WorkspaceEnv {
  kit::Runtime* runtime = nullptr;
  kit::Clock* clock = &kit::real_clock();
  // The data directory: "artifacts/versions" and the agent home "codex" lie in it.
  std::filesystem::path data_dir;
  // Opens a path as the assistant does (a program or script asks first). Blocking.
  std::function<kit::Status(std::string_view path, bool reveal)> open_path;
  // Where extracted versions go; empty: the per-user folder versions_temp_dir picks.
  std::filesystem::path versions_temp;
  // Quick Look's time, its polling step and the size asked for.
  std::chrono::milliseconds thumbnail_limit{8000};
  std::chrono::milliseconds thumbnail_poll{40};
  int thumbnail_size = 640;
  // The site service is reached with the backend's account, version and connected port.
  backend::BackendContext backend;
  // Sends one site-service request; empty: net::http_send (tests record requests here).
  std::function<kit::asio::awaitable<kit::Result<net::HttpReply>>(net::HttpRequest)> send;
  // Sends one event to every window.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // The application's identifier, written into launcher bundles.
  std::string app_identifier = "com.virelo.desktop";
  // A window's title and icon (a PNG of our own), by label.
  std::function<kit::Status(std::string_view label, std::string title)> set_window_title;
  std::function<kit::Status(std::string_view label, std::string png)> set_window_icon;
  // Made by make_workspace_env: the store's folder locks and the search cache, one each per
  // application.
  std::shared_ptr<VersionStore> versions;
  std::shared_ptr<SearchCache> search_cache;
};

// An environment with its store and cache made; the caller fills in the rest.
std::shared_ptr<WorkspaceEnv> make_workspace_env(const std::filesystem::path& data_dir);

app::CommandRows workspace_command_rows(std::shared_ptr<const WorkspaceEnv> env);

}  // namespace workspace
