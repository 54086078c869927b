/*
 * Builds the JSON status reply as text from copies of the shared state, and compares dotted
 * version numbers to tell whether the application is too old for the profile. status_reply copies
 * settings, profile metadata, connection and update one after the other, then writes with no lock
 * held. The four copies can therefore come from slightly different moments, while each one is
 * consistent in itself. The write_ helpers append members without the enclosing braces, which the
 * caller adds. A version that cannot be parsed counts as not outdated.
 */
#include "app/status.h"

#include <charconv>

#include "app/json_write.h"
#include "kit/text.h"

namespace app {

namespace {

// Reads one version part as decimal digits with at most one leading plus: "7", "+7" and "007" all
// give 7, while "", "+", "++7", "-1" and "3rc" give none.
std::optional<std::uint64_t> parse_part(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  // Once every character is known to be a digit, overflow is the one way left for from_chars to
  // fail.
  for (char c : p)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;  // over 2^64-1
  return v;
}

namespace jw = json_write;

// The first member uses key and the later ones next_key, which separates them from what came
// before. A member added in front has to swap the two calls.
void write_profile_meta(std::string& o, const backend::ProfileMeta& m) {
  jw::key(o, "name"); jw::string(o, m.name);
  jw::next_key(o, "user_id"); jw::string(o, m.user_id);
  jw::next_key(o, "expires_at"); jw::optional_string(o, m.expires_at);
  jw::next_key(o, "last_sync"); jw::optional_u64(o, m.last_sync);
  jw::next_key(o, "update_interval"); jw::u64(o, m.update_interval);
  jw::next_key(o, "endpoints");
  o += '[';
  // The array has no helper, so commas go before every element but the first; an empty list gives
  // [].
  for (std::size_t i = 0; i < m.endpoints.size(); ++i) {
    if (i) o += ',';
    jw::string(o, m.endpoints[i]);
  }
  o += ']';
  jw::next_key(o, "node_count"); jw::u64(o, m.node_count);
  jw::next_key(o, "blocked_reason"); jw::optional_string(o, m.blocked_reason);
  jw::next_key(o, "latest_version"); jw::optional_string(o, m.latest_version);
  jw::next_key(o, "min_version"); jw::optional_string(o, m.min_version);
  jw::next_key(o, "download_url"); jw::optional_string(o, m.download_url);
}

void write_service_status(std::string& o, const proxy::ServiceStatus& s) {
  jw::key(o, "installed"); jw::boolean(o, s.installed);
  jw::next_key(o, "running"); jw::boolean(o, s.running);
  jw::next_key(o, "version"); jw::optional_string(o, s.version);
  jw::next_key(o, "core_running"); jw::boolean(o, s.core_running);
  jw::next_key(o, "needs_update"); jw::boolean(o, s.needs_update);
}

void write_update_status(std::string& o, const UpdateStatus& u) {
  jw::key(o, "available"); jw::boolean(o, u.available);
  jw::next_key(o, "version"); jw::optional_string(o, u.version);
  jw::next_key(o, "notes"); jw::optional_string(o, u.notes);
  jw::next_key(o, "date"); jw::optional_string(o, u.date);
  jw::next_key(o, "installing"); jw::boolean(o, u.installing);
  jw::next_key(o, "stage"); jw::optional_string(o, u.stage);
  jw::next_key(o, "downloaded"); jw::u64(o, u.downloaded);
  // `total` is optional while `downloaded` is a plain number, so a reader of the reply must cope
  // with progress towards an unknown size.
  jw::next_key(o, "total"); jw::optional_u64(o, u.total);
  jw::next_key(o, "error"); jw::optional_string(o, u.error);
}

// What the reply takes from the settings.
struct SettingsPart {
  ProxyMode mode;
  std::uint16_t mixed_port;
  bool tun;
};

// What the reply takes from the connection state, copied in one lock hold.
struct ConnectionPart {
  // status_reply fills this struct by position, so the order here must match its initializer. Two
  // swapped members of one type, such as up_speed and down_speed, would still compile and report
  // wrong values.
  proxy::ConnectionPhase phase;
  std::optional<std::string> error, node, auto_now, core_version;
  std::vector<proxy::NodeInfo> nodes;
  std::uint64_t up_speed, down_speed, up_total, down_total;
  std::uint16_t mixed_port;
  bool sysproxy, syncing, tun_active;
  proxy::ServiceStatus service;
};

}  // namespace

// Needs exactly three numeric parts. " 1.2.3 " and "1.2.3-beta.1" both give 1, 2, 3, so a
// pre-release compares equal to its release; "v1.2.3" and "1.2" give none.
std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text) {
  std::string_view s = kit::trim_unicode(text);
  // Cut before splitting, so that dots in the suffix, as in "-beta.1", are not counted as further
  // parts.
  if (auto dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;  // two or four parts
    auto part = parse_part(last ? s : s.substr(0, dot));
    if (!part) return std::nullopt;
    out[i] = *part;
    if (!last) s.remove_prefix(dot + 1);
  }
  return out;
}

// Equal versions are not outdated. 1.10.0 against a minimum of 1.9.0 gives false because 10 > 9,
// where comparing the text would say otherwise.
bool is_outdated(std::string_view app_version, const std::optional<std::string>& min_version) {
  if (!min_version) return false;
  auto app = parse_version_triple(app_version);
  auto min = parse_version_triple(*min_version);
  if (!app || !min) return false;
  return *app < *min;  // member by member, major first, numerically
}

std::string status_reply(const AppState& state, std::string_view app_version) {
  // Four short lock holds, one at a time: settings, profile, connection, update.
  SettingsPart settings = state.settings.with([](const Settings& s) { return SettingsPart{s.mode, s.mixed_port, s.tun}; });
  std::optional<backend::ProfileMeta> meta = profile_meta_snapshot(state);
  bool outdated = meta && is_outdated(app_version, meta->min_version);
  ConnectionPart c = state.conn.with([](const proxy::ConnectionState& s) {
    return ConnectionPart{s.phase,     s.error,      s.node,       s.auto_now,   s.core_version,
                          s.nodes,     s.up_speed,   s.down_speed, s.up_total,   s.down_total,
                          s.mixed_port, s.sysproxy,  s.syncing,    s.tun_active, s.service};
  });
  UpdateStatus update = state.update.snapshot();

  // Written directly rather than through a JSON tree: this runs every second per window.
  std::string o;
  // Only an estimate to save reallocations: 10 nodes reserve 1120 bytes, and longer text still
  // grows the string.
  o.reserve(640 + c.nodes.size() * 48);
  o += '{';
  jw::key(o, "phase"); jw::string(o, proxy::phase_name(c.phase));
  jw::next_key(o, "error"); jw::optional_string(o, c.error);
  jw::next_key(o, "mode"); jw::string(o, proxy_mode_name(settings.mode));
  // Taken from the same copy as the `profile` member after it, so the flag and the object always
  // agree.
  jw::next_key(o, "has_profile"); jw::boolean(o, meta.has_value());
  jw::next_key(o, "profile");
  if (meta) {
    o += '{';
    write_profile_meta(o, *meta);
    o += '}';
  } else {
    jw::null(o);
  }
  jw::next_key(o, "node"); jw::optional_string(o, c.node);
  jw::next_key(o, "auto_now"); jw::optional_string(o, c.auto_now);
  jw::next_key(o, "nodes");
  o += '[';
  for (std::size_t i = 0; i < c.nodes.size(); ++i) {
    if (i) o += ',';
    o += '{';
    jw::key(o, "name");
    jw::string(o, c.nodes[i].name);
    jw::next_key(o, "delay");
    // A missing delay becomes null, while a measured 0 stays the number 0.
    if (c.nodes[i].delay) jw::u64(o, *c.nodes[i].delay);
    else jw::null(o);
    o += '}';
  }
  o += ']';
  jw::next_key(o, "up_speed"); jw::u64(o, c.up_speed);
  jw::next_key(o, "down_speed"); jw::u64(o, c.down_speed);
  jw::next_key(o, "up_total"); jw::u64(o, c.up_total);
  jw::next_key(o, "down_total"); jw::u64(o, c.down_total);
  // A port of 0 in the connection state means it has none of its own, so the configured one is
  // shown: 0 with 18000 in the settings gives 18000, and 18001 with 18000 gives 18001.
  jw::next_key(o, "mixed_port"); jw::u64(o, c.mixed_port != 0 ? c.mixed_port : settings.mixed_port);
  jw::next_key(o, "sysproxy"); jw::boolean(o, c.sysproxy);
  jw::next_key(o, "core_version"); jw::optional_string(o, c.core_version);
  jw::next_key(o, "app_version"); jw::string(o, app_version);
  jw::next_key(o, "syncing"); jw::boolean(o, c.syncing);
  // This is the saved setting, while `tun_active` comes from the connection state; the two can
  // differ.
  jw::next_key(o, "tun"); jw::boolean(o, settings.tun);
  jw::next_key(o, "tun_active"); jw::boolean(o, c.tun_active);
  jw::next_key(o, "service");
  o += '{';
  write_service_status(o, c.service);
  o += '}';
  jw::next_key(o, "update");
  o += '{';
  write_update_status(o, update);
  o += '}';
  jw::next_key(o, "outdated"); jw::boolean(o, outdated);
  o += '}';
  return o;
}

}  // namespace app
