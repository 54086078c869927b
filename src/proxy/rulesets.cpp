#include "proxy/rulesets.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/log.h"
#include "proxy/log_target.h"

namespace proxy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kDefaultInterval{86400};
// Seeded copies carry this date so that the first refresh counts them as stale.
constexpr std::time_t kSeededMtime = 86400;  // 1970-01-02 00:00:00 UTC
constexpr auto kFetchLimit = 20s;

bool tag_char_ok(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

// Whether the copy at `path` is younger than `interval`. A missing file, an unreadable time or
// a modification time in the future make it due.
bool fresh(const fs::path& path, std::chrono::seconds interval) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::time_t now = std::time(nullptr);
  if (st.st_mtim.tv_sec > now) return false;
  return std::chrono::seconds(now - st.st_mtim.tv_sec) < interval;
}

}  // namespace

std::optional<std::string> rule_set_file_name(std::string_view tag) {
  if (tag.empty() || tag.size() > 64 || tag.front() == '.' || tag.find("..") != std::string_view::npos) return std::nullopt;
  for (char c : tag)
    if (!tag_char_ok(c)) return std::nullopt;
  return std::string(tag) + ".srs";
}

bool has_local_copy(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size != 0;
}

std::chrono::seconds parse_update_interval(const kit::Json& value) {
  if (!value.is_string()) return kDefaultInterval;
  std::string text = value.get<std::string>();
  auto b = text.find_first_not_of(" \t\r\n\f\v");
  auto e = text.find_last_not_of(" \t\r\n\f\v");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  if (text.size() < 2) return kDefaultInterval;
  unsigned char unit = static_cast<unsigned char>(text.back());
  if (unit >= 0x80) return kDefaultInterval;
  std::string_view number(text.data(), text.size() - 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return kDefaultInterval;
  std::uint64_t n = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return kDefaultInterval;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return kDefaultInterval;
    n = n * 10 + d;
  }
  std::uint64_t mult = 0;
  switch (unit) {
    case 's': mult = 1; break;
    case 'm': mult = 60; break;
    case 'h': mult = 3600; break;
    case 'd': mult = 86400; break;
    default: return kDefaultInterval;
  }
  // A product past what a duration holds is as unreadable as a number past 64 bits.
  if (n > static_cast<std::uint64_t>(INT64_MAX) / mult) return kDefaultInterval;
  return std::chrono::seconds(static_cast<std::int64_t>(n * mult));
}

std::optional<RuleSetEntry> parse_rule_set_entry(const kit::Json& o) {
  if (!o.is_object()) return std::nullopt;
  auto tag = o.find("tag");
  auto url = o.find("url");
  if (tag == o.end() || !tag->is_string() || url == o.end() || !url->is_string()) return std::nullopt;
  auto file = rule_set_file_name(tag->get<std::string>());
  if (!file) return std::nullopt;
  RuleSetEntry e;
  e.tag = tag->get<std::string>();
  e.file = *file;
  e.url = url->get<std::string>();
  auto interval = o.find("update_interval");
  e.update_interval = interval == o.end() ? kDefaultInterval : parse_update_interval(*interval);
  auto format = o.find("format");
  if (format != o.end() && format->is_string()) {
    e.binary = format->get<std::string>() == "binary";
  } else {
    std::string_view path(e.url);
    path = path.substr(0, path.find_first_of("?#"));
    e.binary = path.size() >= 4 && path.ends_with(".srs");
  }
  return e;
}

std::vector<RuleSetEntry> remote_rule_sets(const kit::Json& fragment) {
  std::vector<RuleSetEntry> out;
  if (!fragment.is_object()) return out;
  auto route = fragment.find("route");
  if (route == fragment.end() || !route->is_object()) return out;
  auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return out;
  for (const auto& el : *sets) {
    if (!el.is_object()) continue;
    auto type = el.find("type");
    if (type == el.end() || !type->is_string() || type->get<std::string>() != "remote") continue;
    if (auto e = parse_rule_set_entry(el)) out.push_back(std::move(*e));
  }
  return out;
}

fs::path rule_set_dir(const fs::path& data_dir) { return data_dir / "rulesets"; }

void seed_rule_sets(const fs::path& data_dir, const kit::Json& fragment, std::span<const BuiltinRuleSet> table) {
  for (const auto& entry : remote_rule_sets(fragment)) {
    fs::path path = rule_set_dir(data_dir) / entry.file;
    if (has_local_copy(path) || !entry.binary) continue;
    const BuiltinRuleSet* builtin = nullptr;
    for (const auto& b : table)
      if (b.name == entry.tag) builtin = &b;
    if (!builtin) continue;
    std::error_code ec;
    fs::create_directories(rule_set_dir(data_dir), ec);
    auto st = kit::write_atomic(path, builtin->data);
    if (!st) {
      VLOG_WARN(kLogTarget, "ruleset {} seed failed: {}", entry.tag, st.error().chain());
      continue;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      timespec times[2] = {{kSeededMtime, 0}, {kSeededMtime, 0}};
      ::futimens(fd, times);
      ::close(fd);
    }
    VLOG_INFO(kLogTarget, "ruleset {} seeded from the bundled copy ({} bytes)", entry.tag, builtin->data.size());
  }
}

std::vector<std::string> missing_rule_sets(const fs::path& data_dir, const kit::Json& fragment) {
  std::vector<std::string> tags;
  for (const auto& entry : remote_rule_sets(fragment))
    if (!has_local_copy(rule_set_dir(data_dir) / entry.file)) tags.push_back(entry.tag);
  return tags;
}

kit::AsyncMutex& rule_set_lock() {
  static kit::AsyncMutex lock;
  return lock;
}

namespace {

// One try of one route: the body written over the copy, or why not.
kit::Status fetch_one(const FetchFn& fetch, const RuleSetEntry& entry, const fs::path& path, const std::string& ua,
                      const std::optional<std::string>& proxy, std::size_t& bytes) {
  auto reply = fetch(entry.url, ua, proxy, kFetchLimit);
  if (!reply) return kit::fail(reply.error());
  if (reply->status != 200) return kit::fail(fmt::format("HTTP {}", reply->status));
  if (reply->body.empty()) return kit::fail("空响应");
  if (entry.binary && (reply->body.size() <= 2 || !reply->body.starts_with("SRS")))
    return kit::fail("下到的不是规则集文件");
  auto st = kit::write_atomic(path, reply->body);
  if (!st) return st;
  bytes = reply->body.size();
  return {};
}

}  // namespace

boost::asio::awaitable<void> refresh_rule_sets(kit::Runtime& rt, fs::path data_dir, std::string user_agent,
                                               kit::Json fragment, std::optional<std::uint16_t> proxy_port,
                                               FetchFn fetch) {
  auto entries = remote_rule_sets(fragment);
  if (entries.empty()) co_return;
  auto guard = co_await rule_set_lock().lock();
  fs::path dir = rule_set_dir(data_dir);
  auto make_dir = [&dir]() -> kit::Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return kit::fail(kit::Error(ec.message()).context("create " + dir.string()));
    return {};
  };
  auto made = co_await rt.blocking(std::move(make_dir));
  if (!made) {
    VLOG_WARN(kLogTarget, "ruleset dir: {}", made.error().chain());
    co_return;
  }
  struct Route {
    std::optional<std::string> proxy;
    const char* name;
  };
  std::vector<Route> routes;
  if (proxy_port) routes.push_back({fmt::format("http://127.0.0.1:{}", *proxy_port), "through the line"});
  routes.push_back({std::nullopt, "direct"});

  for (const auto& entry : entries) {
    fs::path path = dir / entry.file;
    auto is_due = [&path, &entry] { return !fresh(path, entry.update_interval); };
    bool due = co_await rt.blocking(std::move(is_due));
    if (!due) continue;
    kit::Error last;
    bool done = false;
    for (const auto& route : routes) {
      std::size_t bytes = 0;
      auto try_route = [&] { return fetch_one(fetch, entry, path, user_agent, route.proxy, bytes); };
      auto st = co_await rt.blocking(std::move(try_route));
      if (st) {
        VLOG_INFO(kLogTarget, "ruleset {} refreshed ({} bytes, {})", entry.tag, bytes, route.name);
        done = true;
        break;
      }
      last = st.error();
    }
    if (!done) {
      VLOG_WARN(kLogTarget, "ruleset {} refresh failed ({}); {}", entry.tag, last.chain(),
                has_local_copy(path) ? "keeping the copy we have" : "will stay remote");
    }
  }
}

boost::asio::awaitable<void> refresh_rule_sets_later(kit::Runtime& rt, kit::Clock& clock, fs::path data_dir,
                                                     std::string user_agent, kit::Json fragment,
                                                     std::uint16_t mixed_port, FetchFn fetch) {
  co_await clock.sleep_for(8s);
  co_await refresh_rule_sets(rt, std::move(data_dir), std::move(user_agent), std::move(fragment), mixed_port,
                             std::move(fetch));
}

std::vector<std::pair<std::string, std::string>> collect_rule_set_files(const fs::path& data_dir,
                                                                        const kit::Json& fragment) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : remote_rule_sets(fragment)) {
    auto bytes = kit::read_file(rule_set_dir(data_dir) / entry.file);
    if (bytes && !bytes->empty()) out.emplace_back(entry.file, std::move(*bytes));
  }
  return out;
}

std::vector<EncodedRuleSetFile> encode_rule_set_files(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<EncodedRuleSetFile> out;
  out.reserve(files.size());
  for (const auto& [name, bytes] : files) out.push_back({name, kit::base64_encode(std::string_view(bytes))});
  return out;
}

}  // namespace proxy
