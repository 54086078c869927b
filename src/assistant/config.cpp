/*
 * Builds the agent's config.toml from the user's settings and from what is found on disk, and
 * looks after the folders that config points to. codex_config_text composes the text and reports
 * whether a live wrapper and the browser server were found; write_codex_config uses those two
 * facts to decide on trimming the live folder and preparing the browser profile, then writes the
 * file. The lookups search the resource folder and the machine, and give an empty optional when
 * nothing fits. Settings and paths go through toml_quote on their way into the text.
 */
#include "assistant/config.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "kit/fs.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/text.h"

namespace assistant {

namespace {

constexpr const char* kLog = "virelo_desktop_lib::assistant";
constexpr std::uintmax_t kFramesLimit = 1024 * 1024;          // the frames file is cut back to empty above 1 MiB
constexpr std::uint64_t kLiveMaxBytes = 300ull * 1024 * 1024;  // the live folder keeps at most 300 MiB
constexpr std::size_t kLiveMaxEntries = 3000;
constexpr auto kLiveMaxAge = std::chrono::seconds{259200};     // 3 days
constexpr auto kProfileBusyWait = std::chrono::seconds{4};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Paths go into the file as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) { return kit::utf8_lossy(p.native()); }

std::string quoted_path(const fs::path& p) { return toml_quote(path_text(p)); }

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// A signed 32-bit decimal: optional sign, digits only.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked at each digit so that v can't overflow on long input. 2147483648 must pass here
    // because the sign is applied later: with a minus it is the lowest int32, without one the next
    // range check rejects it.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

ConfigPlaces ConfigPlaces::for_host(const fs::path& data_dir, const fs::path& workspace) {
  ConfigPlaces p;
  p.data_dir = data_dir;
  p.resource_dir = platform::resource_dir();
  p.workspace = workspace;
#ifdef __APPLE__
  if (const char* home = std::getenv("HOME"); home && *home) p.user_cache = fs::path(home) / "Library" / "Caches";
#else
  // The browser server keeps its profiles in the XDG cache folder on Linux.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') p.user_cache = fs::path(x);
  else if (const char* home = std::getenv("HOME"); home && *home) p.user_cache = fs::path(home) / ".cache";
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (is_file(candidate)) {
      p.browser_executable = fs::path(candidate);
      break;
    }
  }
  // Chromium refuses to run as root with its sandbox on. codex_config_text turns this into
  // --no-sandbox, and only together with a browser_executable.
  p.browser_no_sandbox = ::geteuid() == 0;
#endif
#ifdef VIRELO_AGENT_OFFLINE
  p.offline_features = true;
#endif
  return p;
}

std::vector<fs::path> resource_roots(const fs::path& resource_dir, std::string_view name) {
  // An empty folder would turn both entries into paths relative to the working directory. For /r
  // and mcp the result is /r/resources/mcp, then /r/mcp.
  if (resource_dir.empty()) return {};
  return {resource_dir / "resources" / std::string(name), resource_dir / std::string(name)};
}

std::optional<fs::path> find_mcp_package(const fs::path& resource_dir, std::string_view package,
                                         std::string_view relative) {
  for (const auto& root : resource_roots(resource_dir, "mcp")) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    // The first root that exists decides; later ones are not tried.
    fs::path entry = root / std::string(package) / "node_modules" / std::string(relative);
    if (is_file(entry)) return entry;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// Unlike find_mcp_package, this moves on to the second root when the first exists but lacks the
// file.
std::optional<fs::path> first_script(const fs::path& resource_dir, std::string_view name, std::string_view file) {
  for (const auto& root : resource_roots(resource_dir, name)) {
    fs::path p = root / std::string(file);
    if (is_file(p)) return p;
  }
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> find_imagegen_server(const fs::path& resource_dir) {
  return first_script(resource_dir, "imagegen", "server.mjs");
}

std::optional<fs::path> find_live_wrapper(const fs::path& resource_dir) {
  return first_script(resource_dir, "live", "proxy.mjs");
}

// Tries plain file checks first and a login shell last. A bundled path is returned as it is,
// without a look at the disk.
std::optional<fs::path> find_node(const std::optional<fs::path>& bundled) {
  if (bundled) return bundled;
  std::vector<fs::path> candidates{platform::system_path("/opt/homebrew/bin/node"),
                                   platform::system_path("/usr/local/bin/node")};
  if (const char* home_env = std::getenv("HOME")) {
    fs::path home(home_env);
    candidates.push_back(home / ".volta" / "bin" / "node");
    for (const char* managers : {".nvm/versions/node", ".local/share/fnm/node-versions"}) {
      std::vector<fs::path> entries;
      std::error_code ec;
      for (fs::directory_iterator it(home / managers, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
      // Component by component, byte by byte: not as version numbers.
      std::sort(entries.begin(), entries.end());
      // Walked from the greatest name down, so v22.1.0 comes before v20.9.0, but v9.0.0 comes
      // before both because the byte 9 is above 2.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        candidates.push_back(*it / "bin" / "node");
        candidates.push_back(*it / "installation" / "bin" / "node");
      }
    }
  }
  for (const auto& c : candidates)
    if (is_file(c)) return c;

  kit::ProcessOptions opts;
  opts.program = platform::system_path("/bin/zsh").string();
  opts.args = {"-lc", "command -v node"};
  opts.capture_stderr = false;
  // A login shell that hangs must not hold up the status or a start: killed and reaped at the limit.
  auto ran = kit::run_process(opts, std::chrono::duration_cast<std::chrono::milliseconds>(kShellLookupLimit));
  if (!ran || ran->timed_out) return std::nullopt;
  std::string out(kit::trim_unicode(kit::utf8_lossy(ran->out)));
  // The whole trimmed output must name a file, so an alias definition or a greeting printed by the
  // shell's profile gives no result.
  if (!out.empty() && is_file(out)) return fs::path(out);
  return std::nullopt;
}

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Any other control character would make the file invalid, and the agent would not start.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Gives the inside of a TOML array, without the brackets. With a wrapper, node runs the wrapper,
// and what follows the -- is the server's own script and options. Without one, node runs base
// directly, so base must begin with the script path.
std::string mcp_args(const std::optional<fs::path>& wrapper, const fs::path& frames, std::string_view kind,
                     const std::vector<std::string>& base) {
  std::vector<std::string> all;
  if (wrapper) {
    all = {path_text(*wrapper), "--kind", std::string(kind), "--frames", path_text(frames), "--"};
  }
  all.insert(all.end(), base.begin(), base.end());
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) out += ", ";
    out += toml_quote(all[i]);
  }
  return out;
}

// Trims each id, skips blank ones and joins the rest with commas: " a.b ", "" and "c.d" give
// a.b,c.d. On an empty result codex_config_text leaves the variable out.
std::string join_app_ids(const std::vector<AppRef>& apps) {
  std::string out;
  for (const auto& a : apps) {
    std::string_view id = kit::trim_unicode(a.id);
    if (id.empty()) continue;
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

// Looks at the disk to find the servers but writes nothing. In TOML a key belongs to the table
// header above it, so the top-level keys must come first and each optional line has to stay under
// its own header.
ConfigText codex_config_text(const ConfigPlaces& places, const AssistantConfig& assistant,
                             const ComputerConfig& computer, const std::optional<fs::path>& node) {
  ConfigText result;
  std::string base = assistant.base_url;
  while (base.ends_with('/')) base.pop_back();
  std::string& t = result.text;
  t += "# Generated by Virelo before each start; edits here are overwritten.\n";
  t += fmt::format("model = {}\n", toml_quote(assistant.model));
  t += "model_provider = \"qel\"\n";
  if (places.offline_features) t += "check_for_update_on_startup = false\n";
  t += "\n";
  t += "[model_providers.qel]\n";
  t += "name = \"QEL\"\n";
  t += fmt::format("base_url = {}\n", toml_quote(base));
  t += "wire_api = \"responses\"\n";
  t += "env_key = \"QEL_API_KEY\"\n\n";
  t += "[features]\ngoals = true\n";
  if (places.offline_features) t += "plugins = false\nremote_plugin = false\napps = false\n";
  t += "\n";
  if (places.offline_features) t += "[analytics]\nenabled = false\n\n";
  // The MCP servers below are all started through node. Returning here also leaves wrapper and
  // browser untouched, so write_codex_config skips their folders.
  if (!node) return result;

  const fs::path live = places.data_dir / "live";
  const fs::path frames = live / "events.jsonl";
  result.wrapper = find_live_wrapper(places.resource_dir);

  if (auto cli = find_mcp_package(places.resource_dir, kBrowserPackage, kBrowserEntry)) {
    result.browser = true;
    std::vector<std::string> args{path_text(*cli), "--browser", "chrome"};
    if (places.browser_executable) {
      args.push_back("--executable-path");
      args.push_back(path_text(*places.browser_executable));
    }
    // The same folder that write_codex_config creates and moves an old profile into.
    args.push_back("--user-data-dir");
    args.push_back(path_text(places.data_dir / "browser"));
    if (places.browser_executable && places.browser_no_sandbox) args.push_back("--no-sandbox");
    t += "[mcp_servers.playwright]\n";
    t += fmt::format("command = {}\n", quoted_path(*node));
    t += fmt::format("args = [{}]\n", mcp_args(result.wrapper, frames, "browser", args));
    t += "tool_timeout_sec = 900\n\n";
  }
  if (auto launch = find_mcp_package(places.resource_dir, kComputerPackage, kComputerEntry); launch && computer.enabled) {
    t += "[mcp_servers.computer]\n";
    t += fmt::format("command = {}\n", quoted_path(*node));
    t += fmt::format("args = [{}]\n", mcp_args(result.wrapper, frames, "desktop", {path_text(*launch)}));
    std::vector<std::string> pairs;
    if (computer.full_tools) pairs.push_back("COMPUTER_USE_PROFILE = " + toml_quote("full"));
    if (computer.real_browser) pairs.push_back("COMPUTER_USE_BROWSER_DOM = " + toml_quote("true"));
    if (computer.confirm_destructive) pairs.push_back("COMPUTER_USE_DESTRUCTIVE_REQUIRES_APPROVAL = " + toml_quote("true"));
    if (auto ids = join_app_ids(computer.allowed_apps); !ids.empty()) pairs.push_back("COMPUTER_USE_ALLOWED_APPS = " + toml_quote(ids));
    if (auto ids = join_app_ids(computer.blocked_apps); !ids.empty()) pairs.push_back("COMPUTER_USE_BLOCKED_APPS = " + toml_quote(ids));
    if (!pairs.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < pairs.size(); ++i) joined += (i ? ", " : "") + pairs[i];
      // Doubled braces are fmt's escape for single ones; the result is one inline table, such as
      // env = { A = "x", B = "y" }.
      t += fmt::format("env = {{ {} }}\n", joined);
    }
    t += "\n";
  }
  // Runs without the live wrapper. env_vars lists only the names of variables, so their values are
  // not written into the file.
  if (auto server = find_imagegen_server(places.resource_dir)) {
    t += "[mcp_servers.imagegen]\n";
    t += fmt::format("command = {}\n", quoted_path(*node));
    t += fmt::format("args = [{}]\n", quoted_path(*server));
    t += "env_vars = [\"QEL_API_KEY\", \"QEL_BASE_URL\", \"QEL_IMAGE_DIR\"]\n";
    t += "tool_timeout_sec = 300\n\n";
  }
  return result;
}

// Preparing the live and browser folders is best effort; only a failure to make codex_home or to
// write config.toml is returned.
kit::Status write_codex_config(const ConfigPlaces& places, const fs::path& codex_home,
                               const AssistantConfig& assistant, const ComputerConfig& computer,
                               const std::optional<fs::path>& node) {
  ConfigText text = codex_config_text(places, assistant, computer, node);
  if (text.wrapper) {
    const fs::path live = places.data_dir / "live";
    std::error_code ec;
    auto size = fs::file_size(live / "events.jsonl", ec);
    if (!ec && size > kFramesLimit) fs::resize_file(live / "events.jsonl", 0, ec);
    // Pruning may go through thousands of entries, so the caller does not wait for it. The thread
    // holds its own copy of the path, as live ends with this block.
    std::thread(prune_live_dir, live).detach();
  }
  if (text.browser) {
    const fs::path browser = places.data_dir / "browser";
    // The move goes first, as it needs the new folder absent or empty; create_directories then
    // covers the case where nothing was moved.
    move_old_browser_profile(places, browser);
    std::error_code ec;
    fs::create_directories(browser, ec);
    if (ec) VLOG_WARN(kLog, "assistant: 建不了浏览器资料夹 {}：{}", browser.string(), ec.message());
    ::chmod(browser.c_str(), 0700);
  }
  std::error_code ec;
  fs::create_directories(codex_home, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("create {}", codex_home.string())));
  if (auto written = kit::write_atomic(codex_home / "config.toml", text.text); !written) return written;
  ::chmod(codex_home.c_str(), 0700);
  return {};
}

// Works in two passes: entries older than kLiveMaxAge go first, then the oldest of the rest until
// both the byte and the entry limit hold. Errors on single entries are passed over.
void prune_live_dir(const fs::path& live_dir) {
  const auto cutoff = fs::file_time_type::clock::now() - kLiveMaxAge;
  struct Entry {
    fs::file_time_type mtime;
    std::uintmax_t size;
    fs::path path;
  };
  std::vector<Entry> kept;
  std::error_code ec;
  fs::directory_iterator it(live_dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.filename() == "events.jsonl") continue;
    std::error_code e2;
    // symlink_status does not follow links, so a link counts as an entry of 0 bytes, not with its
    // target's size.
    auto status = fs::symlink_status(p, e2);
    if (e2) continue;
    auto mtime = fs::last_write_time(p, e2);
    if (e2) mtime = fs::file_time_type::min();  // counts as long ago
    if (mtime < cutoff) {
      fs::remove(p, e2);
      continue;
    }
    std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(p, e2) : 0;
    if (e2) size = 0;
    kept.push_back({mtime, size, p});
  }
  std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  std::uint64_t total = 0;
  for (const auto& e : kept) total += e.size;
  std::size_t count = kept.size();
  for (const auto& e : kept) {
    // With 200, 150 and 100 MiB from oldest to newest the total is 450; removing the first leaves
    // 250, under the 300 allowed, and the other two stay.
    if (total <= kLiveMaxBytes && count <= kLiveMaxEntries) break;
    std::error_code e2;
    // A failed removal leaves the totals as they were, so the next oldest goes in its place.
    if (fs::remove(e.path, e2) && !e2) {
      total -= e.size;
      count -= 1;
    }
  }
}

// Brings the profile kept in the user's cache folder into browser_dir, so that website logins
// carry over. Does nothing when browser_dir already has a Local State file, the sign of a profile
// there.
void move_old_browser_profile(const ConfigPlaces& places, const fs::path& browser_dir) {
  if (!places.user_cache || is_file(browser_dir / "Local State")) return;
  std::string workspace = places.workspace.string();
  std::string trimmed = workspace;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  // The old folder's name holds the first seven hex digits of a hash of the workspace path, so one
  // different character means another folder. Each spelling is tried in turn: without trailing
  // slashes, as given, then with the drive letter in upper and lower case.
  std::vector<std::string> candidates{trimmed, workspace};
  if (trimmed.size() >= 2 && trimmed[1] == ':') {
    std::string upper = trimmed, lower = trimmed;
    upper[0] = kit::ascii_upper(upper[0]);
    lower[0] = kit::ascii_lower(lower[0]);
    candidates.push_back(upper);
    candidates.push_back(lower);
  }
  std::optional<fs::path> old;
  for (const auto& c : candidates) {
    fs::path p = *places.user_cache / "ms-playwright-mcp" / ("mcp-chrome-" + sha256_hex(c).substr(0, 7));
    if (is_file(p / "Local State")) {
      old = p;
      break;
    }
  }
  if (!old) return;

  const auto deadline = std::chrono::steady_clock::now() + kProfileBusyWait;
  for (;;) {
    std::error_code ec;
    // Chromium makes SingletonLock a symlink whose target is the host name, a dash and the process
    // id. The last dash counts, as host names may hold dashes: my-mac-4321 gives 4321. No readable
    // link is taken as no holder.
    auto link = fs::read_symlink(*old / "SingletonLock", ec);
    if (ec) break;
    std::string text = link.string();
    auto dash = text.rfind('-');
    auto pid = parse_i32(dash == std::string::npos ? text : text.substr(dash + 1));
    // Zero and negative ids address process groups in kill, so they must not reach it; they count
    // as no holder.
    if (!pid || *pid <= 0) break;
    // Signal 0 sends nothing and only tests that the process exists. EPERM means it does, but
    // belongs to another user.
    if (::kill(*pid, 0) != 0 && errno != EPERM) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      VLOG_INFO(kLog, "assistant: 以前的浏览器资料还开着，没搬：{}", old->string());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::error_code ec;
  if (fs::exists(browser_dir, ec)) {
    // rmdir removes only an empty folder, so one with contents is kept and the move is given up.
    if (::rmdir(browser_dir.c_str()) != 0) {
      VLOG_WARN(kLog, "assistant: 浏览器资料夹 {} 里已经有东西，以前的没搬", browser_dir.string());
      return;
    }
  }
  fs::create_directories(browser_dir.parent_path(), ec);
  // rename can't cross file systems; on failure the old profile stays where it was.
  fs::rename(*old, browser_dir, ec);
  if (ec) VLOG_WARN(kLog, "assistant: 浏览器资料没搬成（{}），登录过的网站要重新登录一次", ec.message());
  else VLOG_INFO(kLog, "assistant: 浏览器资料（网站登录状态）搬到了 {}", browser_dir.string());
}

}  // namespace assistant
