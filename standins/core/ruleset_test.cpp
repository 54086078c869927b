// Rule matching, the binary rule-set form and configuration parsing, in process.
#include <gtest/gtest.h>
#include <zlib.h>

#include "config.h"
#include "router.h"
#include "ruleset.h"
#include "srs.h"

namespace core {
namespace {

using nlohmann::json;

Metadata to_host(const std::string& host, std::uint16_t port = 443) {
  Metadata m;
  m.inbound = "mixed-in";
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) m.host = host;
  else m.ip = a;
  m.port = port;
  return m;
}

struct MatchCase {
  json rule;
  std::string host;
  std::uint16_t port;
  bool expected;
};

const std::vector<MatchCase> kCases = {
    {{{"domain", "example.com"}}, "example.com", 443, true},
    {{{"domain", "example.com"}}, "www.example.com", 443, false},
    {{{"domain", "Example.COM"}}, "EXAMPLE.com.", 443, true},
    {{{"domain_suffix", "example.com"}}, "example.com", 443, true},
    {{{"domain_suffix", "example.com"}}, "a.b.example.com", 443, true},
    {{{"domain_suffix", "example.com"}}, "badexample.com", 443, false},
    {{{"domain_suffix", ".example.com"}}, "example.com", 443, false},
    {{{"domain_suffix", ".example.com"}}, "a.example.com", 443, true},
    {{{"domain_suffix", {"cn", "ai"}}}, "baidu.cn", 443, true},
    {{{"domain_keyword", "goog"}}, "www.google.com", 443, true},
    {{{"domain_regex", "^ads?\\d*\\."}}, "ads2.example.net", 443, true},
    {{{"domain_regex", "^ads?\\d*\\."}}, "pads.example.net", 443, false},
    {{{"ip_cidr", "10.0.0.0/8"}}, "10.200.1.1", 443, true},
    {{{"ip_cidr", "10.0.0.0/8"}}, "11.0.0.1", 443, false},
    {{{"ip_cidr", "10.0.0.0/8"}}, "example.com", 443, false},  // names are not resolved for IP rules
    {{{"ip_cidr", "2001:db8::/32"}}, "2001:db8::5", 443, true},
    {{{"ip_cidr", "2001:db8::/32"}}, "2001:db9::5", 443, false},
    {{{"ip_is_private", true}}, "192.168.1.2", 443, true},
    {{{"ip_is_private", true}}, "8.8.8.8", 443, false},
    {{{"domain_suffix", "example.com"}, {"port", 80}}, "example.com", 443, false},
    {{{"domain_suffix", "example.com"}, {"port_range", "400:500"}}, "example.com", 443, true},
    {{{"domain", "a.com"}, {"ip_cidr", "10.0.0.0/8"}}, "10.1.1.1", 443, true},  // destination items are alternatives
    {{{"domain", "a.com"}, {"invert", true}}, "b.com", 443, true},
    {{{"process_name", "curl"}}, "a.com", 443, false},
    {{{"network", "udp"}}, "a.com", 443, false},
    {{{"type", "logical"}, {"mode", "or"}, {"rules", {{{"domain", "a.com"}}, {{"domain", "b.com"}}}}}, "b.com", 443, true},
    {{{"type", "logical"}, {"mode", "and"}, {"rules", {{{"domain", "a.com"}}, {{"port", 443}}}}}, "a.com", 80, false},
    // A domain item that names nothing matches nothing, in either form.
    {{{"domain_suffix", ""}}, "a.com", 443, false},
    {{{"domain_suffix", {""}}}, "example.com", 443, false},
    {{{"domain_suffix", json::array()}}, "a.com", 443, false},
    {{{"domain", json::array()}}, "a.com", 443, false},
    {{{"domain_suffix", ""}, {"invert", true}}, "a.com", 443, true},
    {{{"domain_suffix", {"", "cn"}}}, "baidu.cn", 443, true},
};

TEST(Rules, HeadlessRulesMatchAsTheCoreDoes) {
  MatchEnv env{"Rule", nullptr};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule.dump() + " " + c.host + ":" + std::to_string(c.port));
    auto rule = parse_rule(c.rule, false);
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ(rule_matches(*rule, to_host(c.host, c.port), env), c.expected);
  }
}

TEST(Rules, BinaryFormKeepsTheMeaningOfEveryRule) {
  json source = {{"version", 1}, {"rules", json::array()}};
  for (const auto& c : kCases)
    if (!c.rule.contains("process_name") && !c.rule.contains("ip_is_private")) source["rules"].push_back(c.rule);
  auto rules = parse_source_rule_set(source);
  ASSERT_TRUE(rules);
  auto binary = encode_srs(*rules);
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(binary->substr(0, 4), std::string("SRS\x01", 4));
  auto decoded = decode_srs(*binary);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), rules->size());
  MatchEnv env{"Rule", nullptr};
  for (std::size_t i = 0; i < rules->size(); ++i)
    for (const auto& c : kCases) {
      auto m = to_host(c.host, c.port);
      EXPECT_EQ(rule_matches((*decoded)[i], m, env), rule_matches((*rules)[i], m, env)) << source["rules"][i].dump() << " " << c.host;
    }
}

TEST(Rules, DomainTrieRoundTripsItsKeys) {
  std::vector<std::string> keys = {"moc.elpmaxe", "moc.elpmaxe.\r", "nc.\r", "moc.elgoog", "a", "", "moc"};
  auto decoded = decode_domain_trie(encode_domain_trie(keys));
  ASSERT_TRUE(decoded) << decoded.error();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(*decoded, keys);
}

TEST(Rules, AnEmptyDomainItemStaysThroughCompileAndReadBack) {
  // The compiled file of {"domain_suffix": [""]} must not read back as a rule without items.
  auto compiled = compile_rule_set(R"({"version": 1, "rules": [{"domain_suffix": [""]}]})");
  ASSERT_TRUE(compiled) << compiled.error();
  auto decoded = decode_srs(*compiled);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 1u);
  MatchEnv env{"Rule", nullptr};
  for (const char* host : {"a.com", "example.org", "10.0.0.1"})
    EXPECT_FALSE(rule_matches((*decoded)[0], to_host(host), env)) << host;
  // And once more through the writer: still one domain item that names nothing.
  auto again = encode_srs(*decoded);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *compiled);
}

struct RegexCase {
  std::string pattern;
  const char* refusal;  // empty: compiles
};

const std::vector<RegexCase> kRegexCases = {
    {"^ads?\\d*\\.", ""},
    {"a{1000}", ""},
    {"a{2,1000}b{0,}", ""},
    {"(a)\\1", ""},
    {"[{]x", ""},
    {"a{9999999999999999999}", "repetition count above 1000"},
    {"a{99999999999999999999999}", "repetition count above 1000"},
    {"a{1,9999999999999999999}", "repetition count above 1000"},
    {"a{1001}", "repetition count above 1000"},
    {"[a]{0018446744073709551617}", "repetition count above 1000"},
    {"(a)\\9999999999999999999", "back reference above 1000"},
    {std::string(33, '(') + "a" + std::string(33, ')'), "groups nested deeper than 32"},
    {"(a", "bad regular expression (a: "},
    {"a{2,1}", "bad regular expression a{2,1}: "},
};

TEST(Rules, RegexesThatCannotBeCompiledSafelyAreRefusedInBothForms) {
  for (const auto& c : kRegexCases) {
    SCOPED_TRACE(c.pattern);
    // The source form.
    auto source = parse_rule(json{{"domain_regex", c.pattern}}, false);
    // The binary form: a rule written without compiling its pattern, as another tool might.
    Rule raw;
    raw.domain_regex = {c.pattern};
    auto binary = encode_srs({raw});
    ASSERT_TRUE(binary) << binary.error();
    auto decoded = decode_srs(*binary);
    if (!*c.refusal) {
      EXPECT_TRUE(source) << source.error();
      EXPECT_TRUE(decoded) << decoded.error();
      continue;
    }
    ASSERT_FALSE(source);
    EXPECT_NE(source.error().find(c.refusal), std::string::npos) << source.error();
    EXPECT_TRUE(source.error().starts_with("domain_regex: bad regular expression ")) << source.error();
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find(c.refusal), std::string::npos) << decoded.error();
  }
}

// A domain tree that is one chain of `length` nodes below the root, every node a leaf: its
// names have the lengths 1 to length.
std::string chain_trie(std::size_t length) {
  auto word = [](std::string& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto uvarint = [](std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
    out.push_back(static_cast<char>(v));
  };
  std::string out(1, '\x01');
  std::size_t leaf_words = (length + 1 + 63) / 64;
  uvarint(out, leaf_words);
  for (std::size_t i = 0; i < leaf_words; ++i) word(out, ~std::uint64_t{0});
  // Per node a 0 bit (its one child) then a 1 bit, and a last 1 bit for the childless end.
  std::vector<std::uint64_t> bits((2 * length + 1 + 63) / 64, 0);
  auto set = [&](std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); };
  for (std::size_t i = 1; i < 2 * length; i += 2) set(i);
  set(2 * length);
  uvarint(out, bits.size());
  for (auto w : bits) word(out, w);
  uvarint(out, length);
  out += std::string(length, 'a');
  return out;
}

TEST(Rules, DomainTreeDecodingIsBoundedByItsSize) {
  // Small chains read back as their names.
  auto small = decode_domain_trie(chain_trie(3));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, (std::vector<std::string>{"", "a", "aa", "aaa"}));
  // A chain of 200000 leaves would name 20 GB; it is refused before any name is built.
  auto deep = decode_domain_trie(chain_trie(200000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "domain trie: names longer than 67108864 bytes in all");
  // The same tree inside a binary rule set, a file of a few hundred bytes.
  std::string body = "\x01";                        // one rule
  body += std::string("\x00\x02", 2) + chain_trie(200000) + std::string("\xff\x00", 2);
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  std::string packed(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                      static_cast<uLong>(body.size()), Z_BEST_COMPRESSION),
            Z_OK);
  packed.resize(size);
  std::string file = std::string("SRS\x01", 4) + packed;
  EXPECT_LT(file.size(), 2000u);
  auto r = decode_srs(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "binary rule set: domain trie: names longer than 67108864 bytes in all");
  // More labels than a tree may hold.
  auto wide = decode_domain_trie(chain_trie((4u << 20) + 1));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "domain trie: more than 4194304 labels");
}

TEST(Rules, DamagedBinarySetsAreRefused) {
  auto good = *encode_srs(*parse_source_rule_set(json{{"version", 1}, {"rules", {{{"domain", "a.com"}}}}}));
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"no magic", "XYZ" + good.substr(3)},
           {"unknown version", "SRS\x09" + good.substr(4)},
           {"cut short", good.substr(0, good.size() - 3)},
           {"not zlib", std::string("SRS\x01garbage")},
       }) {
    auto r = decode_srs(bytes);
    EXPECT_FALSE(r) << name;
  }
}

TEST(Rules, RouterWalksRulesThenFinalWithModesAndSets) {
  json j = {{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}},
                           {{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"direct"}}}}},
            {"route",
             {{"rule_set", {{{"type", "inline"}, {"tag", "cn"}, {"rules", {{{"domain_suffix", "cn"}}}}}}},
              {"rules", {{{"action", "sniff"}},
                         {{"clash_mode", "global"}, {"outbound", "PROXY"}},
                         {{"rule_set", "cn"}, {"outbound", "direct"}},
                         {{"domain", "ads.com"}, {"action", "reject"}}}},
              {"final", "PROXY"}}},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"default_mode", "Rule"}}}}}};
  auto config = parse_config(j);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->mode_list, std::vector<std::string>({"Rule", "global"}));
  Router router(*config);
  ASSERT_TRUE(router.load_rule_sets());
  auto d = router.route(to_host("www.baidu.cn"));
  EXPECT_EQ(d.outbound, "direct");
  EXPECT_EQ(d.rule, "rule_set=cn => route(direct)");
  EXPECT_TRUE(router.route(to_host("ads.com")).reject);
  EXPECT_EQ(router.route(to_host("example.org")).rule, "final");
  EXPECT_EQ(router.find_mode("GLOBAL"), "global");
  router.set_mode("global");
  EXPECT_EQ(router.route(to_host("www.baidu.cn")).outbound, "PROXY");
}

TEST(Rules, DurationsParseAsGoWritesThem) {
  EXPECT_EQ(parse_duration("3m"), std::chrono::minutes(3));
  EXPECT_EQ(parse_duration("1h30m"), std::chrono::minutes(90));
  EXPECT_EQ(parse_duration("500ms"), std::chrono::milliseconds(500));
  EXPECT_EQ(parse_duration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(parse_duration("1d"), std::chrono::hours(24));
  EXPECT_FALSE(parse_duration("1w"));
  EXPECT_FALSE(parse_duration("m"));
}

}  // namespace
}  // namespace core
