// What the rest of the application calls of workspace content.
//
// Start-up:  a WorkspaceEnv, built by the application from its runtime, data directory and the
//            assistant's open_path (src/app/workspace_link.cpp).
// Commands:  workspace_command_rows(env): artifact_snapshot, artifact_versions,
//            artifact_version_path, artifact_open_version, artifact_restore,
//            assistant_file_info, assistant_thumbnail, assistant_read_pdf,
//            assistant_search_content; site_prepare, site_list, site_data, site_delete,
//            site_publish (with "site://progress" to every window); session_pin,
//            session_identity, session_open.
// Session windows: open_session_window and open_session_window_checked (session links, second
//            launches and "--session" reach the latter).
//
// The rest of src/workspace/ is the subsystem's own; code outside it includes only this header.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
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

// A display in physical pixels with its scale factor.
struct DisplayArea {
  double scale = 1.0;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayArea&) const = default;
};

// A new session window as the window system is asked for it.
struct SessionWindowSpec {
  std::string label;
  std::string page = "index.html";
  std::string title = "Virelo";
  int width = 560, height = 800, min_width = 420, min_height = 520;
  std::string init_script;
  // The top-left corner in logical pixels; none: centred.
  std::optional<std::pair<int, int>> position;
};

// What session windows need of the window system.
struct SessionWindowPort {
  std::function<std::vector<std::string>()> labels;
  // Shows, unminimises and focuses; errors are ignored.
  std::function<void(std::string_view label)> bring_forward;
  std::function<kit::Status(const SessionWindowSpec&)> create;
  // The main display; none when it cannot be read.
  std::function<std::optional<DisplayArea>()> main_display;
  std::function<void()> show_main;
};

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
  SessionWindowPort windows;
  // Made by make_workspace_env: the store's folder locks and the search cache, one each per
  // application.
  std::shared_ptr<VersionStore> versions;
  std::shared_ptr<SearchCache> search_cache;
};

// An environment with its store and cache made; the caller fills in the rest.
std::shared_ptr<WorkspaceEnv> make_workspace_env(const std::filesystem::path& data_dir);

app::CommandRows workspace_command_rows(std::shared_ptr<const WorkspaceEnv> env);

// Opens the conversation's window, or brings it forward when open. At most 12 are open.
kit::Status open_session_window(const WorkspaceEnv& env, std::string_view id);
// On the blocking pool, without waiting: opens the window when the conversation's rollout file
// exists; otherwise, or on any failure, logs and shows the main window.
void open_session_window_checked(std::shared_ptr<const WorkspaceEnv> env, std::string id);

}  // namespace workspace
