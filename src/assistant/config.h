// The agent's configuration file (config.toml in the agent home), rewritten before every
// start, and the lookups it needs: Node.js, the MCP packages and scripts of the resource
// folder, the live-frame wrapper; also the one-time move of an older browser profile and the
// clean-up of the live folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"
#include "kit/error.h"

namespace assistant {

namespace fs = std::filesystem;

// Where one write looks and what it may add. `for_host()` fills it for this machine.
struct ConfigPlaces {
  fs::path data_dir;                 // the browser and live folders lie in it
  fs::path resource_dir;             // "" when the application has none
  std::optional<fs::path> user_cache;  // older browser profiles lie in its "ms-playwright-mcp"
  fs::path workspace;                // the agent's working directory (the profile move's key)
  // Linux: the system's chromium, passed to the browser server, which cannot find a "chrome"
  // here; with "--no-sandbox" only when running as root (chromium refuses root otherwise).
  std::optional<fs::path> browser_executable;
  bool browser_no_sandbox = false;
  // Test builds: the agent's features that reach public hosts at start-up are switched off.
  bool offline_features = false;

  static ConfigPlaces for_host(const fs::path& data_dir, const fs::path& workspace);
};

// The resource roots for a name: <resources>/resources/<name>, then <resources>/<name>.
std::vector<fs::path> resource_roots(const fs::path& resource_dir, std::string_view name);
std::optional<fs::path> find_mcp_package(const fs::path& resource_dir, std::string_view package,
                                         std::string_view relative);
std::optional<fs::path> find_imagegen_server(const fs::path& resource_dir);
std::optional<fs::path> find_live_wrapper(const fs::path& resource_dir);

inline constexpr std::string_view kBrowserPackage = "playwright";
inline constexpr std::string_view kBrowserEntry = "@playwright/mcp/cli.js";
inline constexpr std::string_view kComputerPackage = "computer-use";
inline constexpr std::string_view kComputerEntry = "@zavora-ai/computer-use-mcp/dist/launch.js";

// The login shell's lookup gets this long before it is killed and counted as no answer.
inline constexpr auto kShellLookupLimit = std::chrono::seconds{4};

// Node.js: the downloaded component's (`bundled`, the component file "node"), the usual
// install places, version managers' folders, then the login shell's `command -v node`. None
// when nothing is found.
std::optional<fs::path> find_node(const std::optional<fs::path>& bundled);

// A quoted TOML string: backslash, double quote and control characters escaped, everything
// else byte for byte.
std::string toml_quote(std::string_view text);
// The inside of a TOML array of the arguments, led by the wrapper's prefix when there is one.
std::string mcp_args(const std::optional<fs::path>& wrapper, const fs::path& frames, std::string_view kind,
                     const std::vector<std::string>& base);
std::string join_app_ids(const std::vector<AppRef>& apps);

// The file's text, without side effects (golden tests read this).
struct ConfigText {
  std::string text;
  std::optional<fs::path> wrapper;  // found: the caller trims the frames file and prunes
  bool browser = false;             // the browser server is in the file
};
ConfigText codex_config_text(const ConfigPlaces& places, const AssistantConfig& assistant,
                             const ComputerConfig& computer, const std::optional<fs::path>& node);

// Writes config.toml in `codex_home` (and does the side work: frames file, clean-up thread,
// browser folder and profile move). Errors: "create {}" (the home), or write_atomic's.
kit::Status write_codex_config(const ConfigPlaces& places, const fs::path& codex_home,
                               const AssistantConfig& assistant, const ComputerConfig& computer,
                               const std::optional<fs::path>& node);

// One pass over the live folder: entries older than 3 days go, then the oldest until at most
// 300 MiB and 3000 entries are left; "events.jsonl" stays.
void prune_live_dir(const fs::path& live_dir);

// Moves a browser profile left in the user cache by an earlier version into the browser folder.
void move_old_browser_profile(const ConfigPlaces& places, const fs::path& browser_dir);

}  // namespace assistant
