// Routing rules: the headless rules of rule sets and the route rules around them, with the
// matching the core applies to one connection.
//
// Within a default rule the destination items (domain, domain_suffix, domain_keyword,
// domain_regex, ip_cidr, ip_is_private, rule_set) are alternatives, the port items are
// alternatives, the source items likewise; the groups and every other item must all hold.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Address = boost::asio::ip::address;

// What the router knows about one connection.
struct Metadata {
  std::string inbound;           // inbound tag
  std::string inbound_type;      // "mixed", "http", "socks"
  std::string network = "tcp";
  std::string host;              // destination domain, empty for an IP destination
  std::optional<Address> ip;     // destination address when the destination is an IP literal
  std::uint16_t port = 0;
  std::optional<Address> source_ip;
  std::uint16_t source_port = 0;
  std::string protocol;          // sniffed protocol; the stand-in sniffs nothing
};

// An inclusive address range of one family; CIDRs become ranges.
struct IpRange {
  Address from, to;
  bool contains(const Address& a) const;
};
std::optional<IpRange> parse_cidr(std::string_view text);
IpRange range_of_host(const Address& a);

struct PortRange { std::uint16_t from = 0, to = 65535; };

struct Rule {
  // default rule items
  std::vector<std::string> domain, domain_suffix, domain_keyword, domain_regex;
  // A domain or domain_suffix member was given. It stays a destination item even when it
  // names nothing usable (`[""]`, an empty domain tree): such an item matches nothing.
  bool domain_item = false;
  std::vector<std::regex> regex;
  std::vector<IpRange> ip_cidr, source_ip_cidr;
  std::vector<std::string> ip_cidr_text, source_ip_cidr_text;
  bool ip_is_private = false, source_ip_is_private = false;
  std::vector<std::uint16_t> port, source_port;
  std::vector<PortRange> port_range, source_port_range;
  std::vector<std::string> port_range_text, source_port_range_text;
  std::vector<std::string> network, inbound, protocol, clash_mode, rule_set;
  std::vector<std::string> unevaluated;  // items this core cannot decide: the rule never matches
  bool invert = false;

  // logical rule
  bool logical = false;
  bool mode_or = false;  // "and" when false
  std::vector<Rule> rules;

  // route rules only
  std::string action;    // "route", "reject", "hijack-dns", "sniff", "resolve", "route-options"
  std::string outbound;  // target of "route"

  bool is_final_action() const { return action == "route" || action == "reject" || action == "hijack-dns"; }
  // The text the API shows as a connection's "rule", e.g. "domain_suffix=.cn => route(direct)".
  std::string describe() const;
};

struct RuleSet;  // ruleset.h

// What matching needs besides the connection: the current mode and the rule sets by tag.
struct MatchEnv {
  std::string_view mode;
  std::function<const RuleSet*(std::string_view)> find_set;
};

bool rule_matches(const Rule& rule, const Metadata& m, const MatchEnv& env);

// Parses one rule. Headless rules (rule sets) refuse the route-only members; route rules
// need an action or an outbound. Errors name the member, e.g. "domain_suffix: expected a string".
std::expected<Rule, std::string> parse_rule(const nlohmann::json& j, bool route_rule);

// A domain_regex pattern, compiled as the core matches it (ECMAScript, case-insensitive).
// Refused with a reason: what std::regex refuses, and what it cannot compile safely (a count
// or back reference above 1000, which libstdc++ reads into a long without an overflow check
// and copies that many times; groups nested deeper than 32, which its compiler recurses on).
std::expected<std::regex, std::string> compile_domain_regex(const std::string& pattern);

// Every clash_mode value used by the rule and its sub-rules, in order.
void collect_clash_modes(const Rule& rule, std::vector<std::string>& out);

bool is_private(const Address& a);
bool is_loopback(const Address& a);

}  // namespace core
