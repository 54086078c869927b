#include "rules.h"

#include <algorithm>
#include <array>
#include <set>

#include "log.h"
#include "ruleset.h"

namespace core {
namespace {

using nlohmann::json;

struct RuleError {
  std::string message;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A member that the core accepts as one string or a list of strings.
std::vector<std::string> listable(const json& v, const std::string& key) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!e.is_string()) throw RuleError{key + ": expected a string or a list of strings"};
      out.push_back(e.get<std::string>());
    }
  } else {
    throw RuleError{key + ": expected a string or a list of strings"};
  }
  return out;
}

std::vector<std::uint16_t> listable_ports(const json& v, const std::string& key) {
  std::vector<std::uint16_t> out;
  auto one = [&](const json& e) {
    if (!e.is_number_integer() || e.get<long long>() < 0 || e.get<long long>() > 65535)
      throw RuleError{key + ": expected a port number or a list of port numbers"};
    out.push_back(static_cast<std::uint16_t>(e.get<long long>()));
  };
  if (v.is_array()) {
    for (const auto& e : v) one(e);
  } else {
    one(v);
  }
  return out;
}

std::optional<std::uint16_t> parse_port_text(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

PortRange parse_port_range(const std::string& text, const std::string& key) {
  auto colon = text.find(':');
  if (colon == std::string::npos) throw RuleError{key + ": bad port range: " + text};
  PortRange r;
  auto a = text.substr(0, colon), b = text.substr(colon + 1);
  if (a.empty() && b.empty()) throw RuleError{key + ": bad port range: " + text};
  if (!a.empty()) {
    auto p = parse_port_text(a);
    if (!p) throw RuleError{key + ": bad port range: " + text};
    r.from = *p;
  }
  if (!b.empty()) {
    auto p = parse_port_text(b);
    if (!p) throw RuleError{key + ": bad port range: " + text};
    r.to = *p;
  }
  if (r.from > r.to) throw RuleError{key + ": bad port range: " + text};
  return r;
}

// Conditions the core knows but cannot decide for a proxied TCP connection (processes,
// Wi-Fi, DNS queries...). A rule that uses one never matches, rather than matching everything.
const std::set<std::string> kUnevaluated = {
    "query_type", "process_name", "process_path", "process_path_regex", "package_name", "package_name_regex",
    "user", "user_id", "wifi_ssid", "wifi_bssid", "network_type", "network_is_expensive",
    "network_is_constrained", "auth_user", "client", "ip_version", "geoip", "geosite", "source_geoip",
    "interface_address", "network_interface_address", "default_interface_address", "source_mac_address",
    "source_hostname", "preferred_by", "ip_accept_any", "adguard_domain"};

// Members that only carry options of an action.
const std::set<std::string> kActionOptions = {
    "override_address", "override_port", "network_strategy", "network_type_fallback", "fallback_network_type",
    "fallback_delay", "udp_disable_domain_unmapping", "udp_connect", "udp_timeout", "tls_fragment",
    "tls_fragment_fallback_delay", "tls_record_fragment", "method", "no_drop", "sniffer", "timeout", "strategy",
    "server", "disable_cache", "rewrite_ttl", "client_subnet", "rule_set_ip_cidr_match_source",
    "rule_set_ip_cidr_accept_empty", "rule_set_ipcidr_match_source"};

const std::set<std::string> kActions = {"route", "reject", "hijack-dns", "sniff", "resolve", "route-options", "bypass"};

void parse_default(const json& j, Rule& r, bool route_rule) {
  for (const auto& [key, v] : j.items()) {
    if (key == "type") continue;
    if (key == "domain") {
      for (auto& d : listable(v, key)) r.domain.push_back(lower(d));
      r.domain_item = true;
    } else if (key == "domain_suffix") {
      for (auto& d : listable(v, key)) r.domain_suffix.push_back(lower(d));
      r.domain_item = true;
    } else if (key == "domain_keyword") {
      for (auto& d : listable(v, key)) r.domain_keyword.push_back(lower(d));
    } else if (key == "domain_regex") {
      for (auto& d : listable(v, key)) {
        auto re = compile_domain_regex(d);
        if (!re) throw RuleError{key + ": " + re.error()};
        r.regex.push_back(std::move(*re));
        r.domain_regex.push_back(d);
      }
    } else if (key == "ip_cidr" || key == "source_ip_cidr") {
      auto& ranges = key == "ip_cidr" ? r.ip_cidr : r.source_ip_cidr;
      auto& texts = key == "ip_cidr" ? r.ip_cidr_text : r.source_ip_cidr_text;
      for (auto& c : listable(v, key)) {
        auto range = parse_cidr(c);
        if (!range) throw RuleError{key + ": bad address or prefix: " + c};
        ranges.push_back(*range);
        texts.push_back(c);
      }
    } else if (key == "ip_is_private" || key == "source_ip_is_private" || key == "invert") {
      if (!v.is_boolean()) throw RuleError{key + ": expected true or false"};
      (key == "invert" ? r.invert : key == "ip_is_private" ? r.ip_is_private : r.source_ip_is_private) = v.get<bool>();
    } else if (key == "port") {
      r.port = listable_ports(v, key);
    } else if (key == "source_port") {
      r.source_port = listable_ports(v, key);
    } else if (key == "port_range" || key == "source_port_range") {
      for (auto& t : listable(v, key)) {
        (key == "port_range" ? r.port_range : r.source_port_range).push_back(parse_port_range(t, key));
        (key == "port_range" ? r.port_range_text : r.source_port_range_text).push_back(t);
      }
    } else if (key == "network") {
      for (auto& n : listable(v, key)) {
        if (n != "tcp" && n != "udp" && n != "icmp") throw RuleError{key + ": unknown network: " + n};
        r.network.push_back(n);
      }
    } else if (kUnevaluated.count(key)) {
      r.unevaluated.push_back(key);
    } else if (route_rule && key == "inbound") {
      r.inbound = listable(v, key);
    } else if (route_rule && key == "protocol") {
      r.protocol = listable(v, key);
    } else if (route_rule && key == "clash_mode") {
      if (!v.is_string()) throw RuleError{key + ": expected a string"};
      r.clash_mode.push_back(v.get<std::string>());
    } else if (route_rule && key == "rule_set") {
      r.rule_set = listable(v, key);
    } else if (route_rule && key == "outbound") {
      if (!v.is_string()) throw RuleError{key + ": expected a string"};
      r.outbound = v.get<std::string>();
    } else if (route_rule && key == "action") {
      if (!v.is_string()) throw RuleError{key + ": expected a string"};
      r.action = v.get<std::string>();
      if (!kActions.count(r.action)) throw RuleError{"unknown rule action: " + r.action};
    } else if (!route_rule && (key == "outbound" || key == "action" || key == "rule_set" || key == "clash_mode" ||
                               key == "inbound")) {
      throw RuleError{key + ": not allowed in a headless rule"};
    }
    // Action options and members this core does not know are ignored.
  }
}

Rule parse_any(const json& j, bool route_rule, bool nested) {
  if (!j.is_object()) throw RuleError{"expected an object"};
  Rule r;
  std::string type = "default";
  if (auto it = j.find("type"); it != j.end()) {
    if (!it->is_string()) throw RuleError{"type: expected a string"};
    type = it->get<std::string>();
  }
  if (type == "logical") {
    r.logical = true;
    auto mode = j.find("mode");
    if (mode == j.end() || !mode->is_string()) throw RuleError{"mode: missing logical mode"};
    if (*mode == "or") r.mode_or = true;
    else if (*mode != "and") throw RuleError{"mode: unknown logical mode: " + mode->get<std::string>()};
    auto rules = j.find("rules");
    if (rules == j.end() || !rules->is_array() || rules->empty()) throw RuleError{"rules: missing rules"};
    for (std::size_t i = 0; i < rules->size(); ++i) {
      try {
        r.rules.push_back(parse_any((*rules)[i], route_rule, true));
      } catch (const RuleError& e) {
        throw RuleError{"rules[" + std::to_string(i) + "]: " + e.message};
      }
    }
    if (auto inv = j.find("invert"); inv != j.end()) {
      if (!inv->is_boolean()) throw RuleError{"invert: expected true or false"};
      r.invert = inv->get<bool>();
    }
    if (route_rule) {
      if (auto a = j.find("action"); a != j.end()) {
        if (!a->is_string() || !kActions.count(a->get<std::string>()))
          throw RuleError{"unknown rule action: " + a->dump()};
        r.action = a->get<std::string>();
      }
      if (auto o = j.find("outbound"); o != j.end()) {
        if (!o->is_string()) throw RuleError{"outbound: expected a string"};
        r.outbound = o->get<std::string>();
      }
    }
  } else if (type == "default") {
    parse_default(j, r, route_rule);
  } else {
    throw RuleError{"type: unknown rule type: " + type};
  }
  if (route_rule && !nested) {
    if (r.action.empty()) r.action = "route";
    if (r.action == "route" && r.outbound.empty()) throw RuleError{"missing outbound"};
  }
  return r;
}

std::string join_values(const std::string& key, const std::vector<std::string>& values) {
  if (values.size() == 1) return key + "=" + values[0];
  std::string out = key + "=[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

std::vector<std::string> to_text(const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> out;
  for (auto p : ports) out.push_back(std::to_string(p));
  return out;
}

bool domain_matches(const Rule& r, const std::string& host) {
  if (host.empty()) return false;
  for (const auto& d : r.domain)
    if (host == d) return true;
  for (const auto& s : r.domain_suffix) {
    if (s.empty()) continue;
    if (s[0] == '.') {
      if (host.size() > s.size() && host.ends_with(s)) return true;
    } else if (host == s || (host.size() > s.size() && host.ends_with(s) && host[host.size() - s.size() - 1] == '.')) {
      return true;
    }
  }
  for (const auto& k : r.domain_keyword)
    if (host.find(k) != std::string::npos) return true;
  for (const auto& re : r.regex)
    if (std::regex_search(host, re)) return true;
  return false;
}

bool port_matches(const std::vector<std::uint16_t>& ports, const std::vector<PortRange>& ranges, std::uint16_t p) {
  if (std::find(ports.begin(), ports.end(), p) != ports.end()) return true;
  return std::any_of(ranges.begin(), ranges.end(), [p](const PortRange& r) { return p >= r.from && p <= r.to; });
}

bool in_ranges(const std::vector<IpRange>& ranges, const std::optional<Address>& a) {
  return a && std::any_of(ranges.begin(), ranges.end(), [&](const IpRange& r) { return r.contains(*a); });
}

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool default_matches(const Rule& r, const Metadata& m, const MatchEnv& env) {
  if (!r.unevaluated.empty()) return false;
  std::string host = lower(m.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  bool ok = true;
  bool has_dest = r.domain_item || !r.domain.empty() || !r.domain_suffix.empty() || !r.domain_keyword.empty() || !r.regex.empty() ||
                  !r.ip_cidr.empty() || r.ip_is_private || !r.rule_set.empty();
  if (has_dest) {
    bool dest = domain_matches(r, host) || in_ranges(r.ip_cidr, m.ip) || (r.ip_is_private && m.ip && is_private(*m.ip));
    for (std::size_t i = 0; !dest && i < r.rule_set.size(); ++i) {
      const RuleSet* set = env.find_set ? env.find_set(r.rule_set[i]) : nullptr;
      if (!set) continue;
      for (const auto& sub : set->rules)
        if (rule_matches(sub, m, env)) { dest = true; break; }
    }
    ok = dest;
  }
  if (ok && (!r.port.empty() || !r.port_range.empty())) ok = port_matches(r.port, r.port_range, m.port);
  if (ok && (!r.source_ip_cidr.empty() || r.source_ip_is_private))
    ok = in_ranges(r.source_ip_cidr, m.source_ip) || (r.source_ip_is_private && m.source_ip && is_private(*m.source_ip));
  if (ok && (!r.source_port.empty() || !r.source_port_range.empty()))
    ok = port_matches(r.source_port, r.source_port_range, m.source_port);
  if (ok && !r.network.empty()) ok = std::find(r.network.begin(), r.network.end(), m.network) != r.network.end();
  if (ok && !r.inbound.empty()) ok = std::find(r.inbound.begin(), r.inbound.end(), m.inbound) != r.inbound.end();
  if (ok && !r.protocol.empty()) ok = std::find(r.protocol.begin(), r.protocol.end(), m.protocol) != r.protocol.end();
  if (ok && !r.clash_mode.empty())
    ok = std::any_of(r.clash_mode.begin(), r.clash_mode.end(), [&](const std::string& c) { return equal_fold(c, env.mode); });
  return r.invert ? !ok : ok;
}

}  // namespace

bool IpRange::contains(const Address& a) const {
  if (a.is_v4() != from.is_v4()) {
    if (a.is_v6() && a.to_v6().is_v4_mapped() && from.is_v4()) {
      return contains(Address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6())));
    }
    return false;
  }
  if (a.is_v4()) return a.to_v4().to_uint() >= from.to_v4().to_uint() && a.to_v4().to_uint() <= to.to_v4().to_uint();
  auto b = a.to_v6().to_bytes();
  return b >= from.to_v6().to_bytes() && b <= to.to_v6().to_bytes();
}

std::optional<IpRange> parse_cidr(std::string_view text) {
  std::string s(text);
  auto slash = s.find('/');
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(s.substr(0, slash), ec);
  if (ec) return std::nullopt;
  int max = addr.is_v4() ? 32 : 128;
  int prefix = max;
  if (slash != std::string::npos) {
    auto p = parse_port_text(s.substr(slash + 1));
    if (!p || *p > max) return std::nullopt;
    prefix = *p;
  }
  if (addr.is_v4()) {
    std::uint32_t v = addr.to_v4().to_uint();
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return IpRange{boost::asio::ip::address_v4(v & mask), boost::asio::ip::address_v4((v & mask) | ~mask)};
  }
  auto lo = addr.to_v6().to_bytes(), hi = lo;
  for (int i = 0; i < 16; ++i) {
    int bits = std::clamp(prefix - i * 8, 0, 8);
    auto mask = static_cast<unsigned char>(bits == 0 ? 0 : 0xFF << (8 - bits));
    lo[i] &= mask;
    hi[i] = static_cast<unsigned char>(lo[i] | static_cast<unsigned char>(~mask));
  }
  return IpRange{boost::asio::ip::address_v6(lo), boost::asio::ip::address_v6(hi)};
}

IpRange range_of_host(const Address& a) { return IpRange{a, a}; }

bool is_loopback(const Address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_loopback(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return v6.is_loopback();
}

bool is_private(const Address& a) {
  static const std::array<const char*, 9> nets = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                                  "169.254.0.0/16", "100.64.0.0/10", "fc00::/7", "fe80::/10", "::1/128"};
  static const auto ranges = [] {
    std::vector<IpRange> out;
    for (auto n : nets) out.push_back(*parse_cidr(n));
    return out;
  }();
  return in_ranges(ranges, a);
}

bool rule_matches(const Rule& rule, const Metadata& m, const MatchEnv& env) {
  if (!rule.logical) return default_matches(rule, m, env);
  bool ok = !rule.mode_or;
  for (const auto& sub : rule.rules) {
    bool hit = rule_matches(sub, m, env);
    if (rule.mode_or && hit) { ok = true; break; }
    if (!rule.mode_or && !hit) { ok = false; break; }
  }
  return rule.invert ? !ok : ok;
}

std::expected<Rule, std::string> parse_rule(const json& j, bool route_rule) {
  try {
    return parse_any(j, route_rule, false);
  } catch (const RuleError& e) {
    return std::unexpected(e.message);
  }
}

void collect_clash_modes(const Rule& rule, std::vector<std::string>& out) {
  for (const auto& c : rule.clash_mode) out.push_back(c);
  for (const auto& sub : rule.rules) collect_clash_modes(sub, out);
}

std::string Rule::describe() const {
  std::vector<std::string> parts;
  if (logical) {
    std::string inner;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      Rule copy = rules[i];
      copy.action.clear();
      inner += (i ? (mode_or ? " || " : " && ") : "") + std::string("(") + copy.describe() + ")";
    }
    parts.push_back("logical(" + inner + ")");
  } else {
    auto add = [&](const char* key, const std::vector<std::string>& v) {
      if (!v.empty()) parts.push_back(join_values(key, v));
    };
    add("inbound", inbound);
    add("network", network);
    add("protocol", protocol);
    add("domain", domain);
    add("domain_suffix", domain_suffix);
    add("domain_keyword", domain_keyword);
    add("domain_regex", domain_regex);
    add("ip_cidr", ip_cidr_text);
    if (ip_is_private) parts.push_back("ip_is_private=true");
    add("source_ip_cidr", source_ip_cidr_text);
    if (source_ip_is_private) parts.push_back("source_ip_is_private=true");
    add("port", to_text(port));
    add("port_range", port_range_text);
    add("source_port", to_text(source_port));
    add("source_port_range", source_port_range_text);
    add("clash_mode", clash_mode);
    add("rule_set", rule_set);
    add("unevaluated", unevaluated);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  if (invert) out = "!(" + out + ")";
  if (action == "route") out += " => route(" + outbound + ")";
  else if (!action.empty()) out += " => " + action;
  return out;
}

std::expected<std::regex, std::string> compile_domain_regex(const std::string& pattern) {
  constexpr std::uint64_t kMaxNumber = 1000;
  constexpr int kMaxGroupDepth = 32;
  auto refuse = [&](const std::string& why) {
    return std::unexpected("bad regular expression " + pattern + ": " + why);
  };
  // The digit run starting at i, as far as it goes; a value past the bound stops counting.
  auto number_at = [&](std::size_t& i) {
    std::uint64_t v = 0;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
      if (v <= kMaxNumber) v = v * 10 + static_cast<std::uint64_t>(pattern[i] - '0');
      ++i;
    }
    return v;
  };
  // Character classes are not told apart: a count-like or "(" text inside one is refused as
  // well, which costs nothing real and leaves no reading of "[]" or "[^]" to get wrong.
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i++];
    if (c == '\\') {
      if (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
        if (number_at(i) > kMaxNumber) return refuse("back reference above 1000");
      } else {
        ++i;
      }
    } else if (c == '(') {
      if (++depth > kMaxGroupDepth) return refuse("groups nested deeper than 32");
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == '{') {
      // "{n}", "{n,}" or "{n,m}": every count is bounded.
      if (number_at(i) > kMaxNumber) return refuse("repetition count above 1000");
      if (i < pattern.size() && pattern[i] == ',') {
        ++i;
        if (number_at(i) > kMaxNumber) return refuse("repetition count above 1000");
      }
    }
  }
  try {
    return std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& e) {
    return refuse(e.what());
  }
}

}  // namespace core
