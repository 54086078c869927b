// Local copies of the profile's remote rule sets: seeded from the copies built into the
// program, downloaded before a start when one is missing, and refreshed through the running
// proxy shortly after a connect. Every failure here is logged and swallowed: the core downloads
// a rule set that has no local copy itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/runtime.h"
#include "proxy/proxy.h"

namespace proxy {

struct RuleSetEntry {
  std::string tag;
  std::string file;  // rule_set_file_name(tag)
  std::string url;
  std::chrono::seconds update_interval{86400};
  bool binary = false;
};

// One rule set shipped inside the program.
struct BuiltinRuleSet {
  std::string_view name;
  std::string_view data;
};
// The six built-in copies, in table order.
std::span<const BuiltinRuleSet> builtin_rule_sets();

// tag + ".srs" for a tag of 1 to 64 bytes of [A-Za-z0-9!-.@_], not starting with "." and
// without ".."; none otherwise (the rule set is then ignored by everything here).
std::optional<std::string> rule_set_file_name(std::string_view tag);
// A regular file whose size is not 0.
bool has_local_copy(const std::filesystem::path& path);
// "12h" and the like; 86400 s for anything unreadable.
std::chrono::seconds parse_update_interval(const kit::Json& value);
std::optional<RuleSetEntry> parse_rule_set_entry(const kit::Json& object);
// The remote entries of "route"."rule_set", in fragment order.
std::vector<RuleSetEntry> remote_rule_sets(const kit::Json& fragment);

std::filesystem::path rule_set_dir(const std::filesystem::path& data_dir);

// Seeds every binary remote rule set that has no local copy and is in the built-in table.
// Seeded copies are dated 1970-01-02 so that the next refresh replaces them.
void seed_rule_sets(const std::filesystem::path& data_dir, const kit::Json& fragment,
                    std::span<const BuiltinRuleSet> table = builtin_rule_sets());
// Tags of the remote rule sets whose copy is still missing.
std::vector<std::string> missing_rule_sets(const std::filesystem::path& data_dir, const kit::Json& fragment);

// Downloads every due copy (missing, or older than its update interval): through the local
// proxy on `proxy_port` first when given, then directly. Serialised process-wide by the
// rule-set lock. Blocking fetches run on the runtime's pool.
boost::asio::awaitable<void> refresh_rule_sets(kit::Runtime& rt, std::filesystem::path data_dir, std::string user_agent,
                                               kit::Json fragment, std::optional<std::uint16_t> proxy_port,
                                               FetchFn fetch);
// Waits 8 s on the clock, then refreshes through the new connection first. Not bound to the
// connection: it runs even when the connection ended meanwhile.
boost::asio::awaitable<void> refresh_rule_sets_later(kit::Runtime& rt, kit::Clock& clock, std::filesystem::path data_dir,
                                                     std::string user_agent, kit::Json fragment,
                                                     std::uint16_t mixed_port, FetchFn fetch);

// (file name, bytes) of every remote rule set whose copy reads and is not empty.
std::vector<std::pair<std::string, std::string>> collect_rule_set_files(const std::filesystem::path& data_dir,
                                                                        const kit::Json& fragment);
// The wire form sent to the service: name and standard base64 with padding.
std::vector<EncodedRuleSetFile> encode_rule_set_files(const std::vector<std::pair<std::string, std::string>>& files);

// The rule-set lock: held by each refresh run from its first file-system step to its end.
kit::AsyncMutex& rule_set_lock();

}  // namespace proxy
