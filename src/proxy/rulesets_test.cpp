#include "proxy/rulesets.h"

#include <array>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fs.h"

#include "kit/codec.h"
#include "proxy/testing/logs.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;

TEST(RuleSetFileName, Table) {
  struct Case {
    std::string tag;
    std::optional<std::string> file;
  } cases[] = {
      {"geosite-cn", "geosite-cn.srs"},
      {"geosite-geolocation-!cn", "geosite-geolocation-!cn.srs"},
      {"a@b_c.d", "a@b_c.d.srs"},
      {std::string(64, 'x'), std::string(64, 'x') + ".srs"},
      {std::string(65, 'x'), std::nullopt},
      {"", std::nullopt},
      {".hidden", std::nullopt},
      {"a..b", std::nullopt},
      {"../etc/passwd", std::nullopt},
      {"a/b", std::nullopt},
      {"中文", std::nullopt},
      {"sp ace", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_set_file_name(c.tag), c.file) << c.tag;
}

TEST(RuleSetEntry, UpdateIntervalTable) {
  struct Case {
    Json value;
    long long seconds;
  } cases[] = {
      {"12h", 43200}, {"90", 86400}, {"1w", 86400}, {"", 86400}, {"30m", 1800}, {" 2d ", 172800},
      {"+5s", 5},     {"0s", 0},     {"-5s", 86400}, {"+s", 86400}, {"s", 86400}, {"5é", 86400},
      {"1.5h", 86400}, {"99999999999999999999s", 86400}, {Json(3600), 86400}, {Json(nullptr), 86400},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_interval(c.value).count(), c.seconds) << c.value.dump();
}

TEST(RuleSetEntry, BinaryFromFormatOrUrl) {
  struct Case {
    Json entry;
    bool binary;
  } cases[] = {
      {{{"tag", "a"}, {"url", "https://x/a.srs"}}, true},
      {{{"tag", "a"}, {"url", "https://x/a.srs?v=1"}}, true},
      {{{"tag", "a"}, {"url", "https://x/a.srs#frag"}}, true},
      {{{"tag", "a"}, {"url", "https://x/a.json"}}, false},
      {{{"tag", "a"}, {"url", ".srs"}}, true},
      {{{"tag", "a"}, {"url", "srs"}}, false},
      {{{"tag", "a"}, {"url", "https://x/a.srs"}, {"format", "source"}}, false},
      {{{"tag", "a"}, {"url", "https://x/a.json"}, {"format", "binary"}}, true},
      {{{"tag", "a"}, {"url", "https://x/a.srs"}, {"format", 1}}, true},
  };
  for (const auto& c : cases) {
    auto e = parse_rule_set_entry(c.entry);
    ASSERT_TRUE(e) << c.entry.dump();
    EXPECT_EQ(e->binary, c.binary) << c.entry.dump();
  }
  EXPECT_FALSE(parse_rule_set_entry(Json{{"tag", "a"}}));
  EXPECT_FALSE(parse_rule_set_entry(Json{{"url", "u"}}));
  EXPECT_FALSE(parse_rule_set_entry(Json{{"tag", "a..b"}, {"url", "u"}}));
}

TEST(RuleSetEntry, RemoteRuleSetsInFragmentOrder) {
  Json f = Json::parse(R"({"route":{"rule_set":[
    {"type":"remote","tag":"b","url":"u1"},
    {"type":"local","tag":"l","path":"/x"},
    {"type":"remote","tag":"..","url":"u"},
    "junk",
    {"type":"remote","tag":"a","url":"u2","update_interval":"1h"}]}})");
  auto sets = remote_rule_sets(f);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].tag, "b");
  EXPECT_EQ(sets[1].tag, "a");
  EXPECT_EQ(sets[1].update_interval, 3600s);
  EXPECT_TRUE(remote_rule_sets(Json::parse(R"({"route":{"rule_set":{}}})")).empty());
  EXPECT_TRUE(remote_rule_sets(Json::array()).empty());
}

TEST(HasLocalCopy, RegularNonEmptyFileOnly) {
  testing::TempDir d;
  EXPECT_FALSE(has_local_copy(d.path() / "missing"));
  std::ofstream(d.path() / "empty");
  EXPECT_FALSE(has_local_copy(d.path() / "empty"));
  std::ofstream(d.path() / "full") << "x";
  EXPECT_TRUE(has_local_copy(d.path() / "full"));
  fs::create_directory(d.path() / "dir");
  EXPECT_FALSE(has_local_copy(d.path() / "dir"));
}

Json fragment_with(std::vector<Json> sets) {
  Json arr = Json::array();
  for (auto& s : sets) arr.push_back(std::move(s));
  return {{"route", {{"rule_set", arr}}}};
}

const BuiltinRuleSet kTable[] = {{"geosite-cn", "SRS\x01seeded-cn"}, {"geoip-cn", "SRS\x01seeded-ip"}};

std::time_t mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

TEST(SeedRuleSets, SeedsMissingBinarySetsFromTheTableDatedStale) {
  testing::capture_logs();
  testing::TempDir d;
  fs::create_directories(d.path() / "rulesets");
  std::ofstream(d.path() / "rulesets" / "geoip-cn.srs") << "SRS\x01mine";
  std::ofstream(d.path() / "rulesets" / "empty.srs");
  Json f = fragment_with({
      {{"type", "remote"}, {"tag", "geosite-cn"}, {"url", "https://x/geosite-cn.srs"}},
      {{"type", "remote"}, {"tag", "geoip-cn"}, {"url", "https://x/geoip-cn.srs"}},           // has a copy
      {{"type", "remote"}, {"tag", "not-built-in"}, {"url", "https://x/n.srs"}},              // not in table
      {{"type", "remote"}, {"tag", "geosite-cn2"}, {"url", "https://x/a.json"}, {"format", "source"}},
  });
  seed_rule_sets(d.path(), f, kTable);
  const auto seeded = d.path() / "rulesets" / "geosite-cn.srs";
  EXPECT_EQ(*kit::read_file(seeded), "SRS\x01seeded-cn");
  EXPECT_EQ(mtime(seeded), 86400);
  struct stat st {};
  ::stat(seeded.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*kit::read_file(d.path() / "rulesets" / "geoip-cn.srs"), "SRS\x01mine");
  EXPECT_FALSE(fs::exists(d.path() / "rulesets" / "not-built-in.srs"));
  EXPECT_TRUE(testing::logged_contains(
      fmt::format("ruleset geosite-cn seeded from the bundled copy ({} bytes)", kTable[0].data.size())));
  EXPECT_EQ(missing_rule_sets(d.path(), f), (std::vector<std::string>{"not-built-in", "geosite-cn2"}));
}

TEST(SeedRuleSets, EmptyCopyCountsAsMissingAndIsReseeded) {
  testing::TempDir d;
  fs::create_directories(d.path() / "rulesets");
  std::ofstream(d.path() / "rulesets" / "geosite-cn.srs");
  seed_rule_sets(d.path(), fragment_with({{{"type", "remote"}, {"tag", "geosite-cn"}, {"url", "u.srs"}}}), kTable);
  EXPECT_EQ(*kit::read_file(d.path() / "rulesets" / "geosite-cn.srs"), "SRS\x01seeded-cn");
}

TEST(BuiltinRuleSets, SixCompiledSetsInTableOrder) {
  auto table = builtin_rule_sets();
  if (table.empty()) GTEST_SKIP() << "built without the core: no compiled rule sets";
  const char* names[] = {"geosite-category-ads-all", "geosite-category-ai-!cn", "geosite-google",
                         "geosite-geolocation-!cn", "geosite-cn", "geoip-cn"};
  ASSERT_EQ(table.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(table[i].name, names[i]);
    ASSERT_GT(table[i].data.size(), 4u);
    EXPECT_EQ(table[i].data.substr(0, 4), std::string_view("SRS\x01", 4)) << names[i];
  }
}

// A fetch that answers from a table keyed by (url, proxy) and records the calls.
struct FakeFetch {
  struct Call {
    std::string url, ua;
    std::optional<std::string> proxy;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::pair<std::string, std::string>, kit::Result<FetchReply>> answers;

  FetchFn fn() {
    return [this](const std::string& url, const std::string& ua, const std::optional<std::string>& proxy,
                  std::chrono::milliseconds limit) -> kit::Result<FetchReply> {
      EXPECT_EQ(limit, 20s);
      std::lock_guard lock(mu);
      calls.push_back({url, ua, proxy});
      auto it = answers.find({url, proxy.value_or("")});
      if (it == answers.end()) return kit::fail("connection refused");
      return it->second;
    };
  }
};

void run_refresh(const fs::path& dir, const Json& fragment, std::optional<std::uint16_t> port, FakeFetch& fetch) {
  kit::Runtime rt(2, 2);
  auto f = boost::asio::co_spawn(rt.executor(), refresh_rule_sets(rt, dir, "UA/1", fragment, port, fetch.fn()),
                                 boost::asio::use_future);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  f.get();
}

TEST(RefreshRuleSets, ThroughTheLineFirstThenDirect) {
  testing::capture_logs();
  testing::clear_logged();
  testing::TempDir d;
  FakeFetch fetch;
  fetch.answers[{"https://x/a.srs", "http://127.0.0.1:4321"}] = FetchReply{404, "nope"};
  fetch.answers[{"https://x/a.srs", ""}] = FetchReply{200, "SRS\x01" "fresh"};
  fetch.answers[{"https://x/b.json", "http://127.0.0.1:4321"}] = FetchReply{200, "{\"version\":1}"};
  Json f = fragment_with({{{"type", "remote"}, {"tag", "a"}, {"url", "https://x/a.srs"}},
                          {{"type", "remote"}, {"tag", "b"}, {"url", "https://x/b.json"}, {"format", "source"}}});
  run_refresh(d.path(), f, 4321, fetch);
  EXPECT_EQ(*kit::read_file(d.path() / "rulesets" / "a.srs"), "SRS\x01" "fresh");
  EXPECT_EQ(*kit::read_file(d.path() / "rulesets" / "b.srs"), "{\"version\":1}");
  ASSERT_EQ(fetch.calls.size(), 3u);
  EXPECT_EQ(fetch.calls[0].proxy, "http://127.0.0.1:4321");
  EXPECT_EQ(fetch.calls[1].proxy, std::nullopt);
  EXPECT_EQ(fetch.calls[0].ua, "UA/1");
  EXPECT_TRUE(testing::logged_contains("ruleset a refreshed (9 bytes, direct)"));
  EXPECT_TRUE(testing::logged_contains("ruleset b refreshed (13 bytes, through the line)"));
}

TEST(RefreshRuleSets, FreshCopiesAreSkippedAndSeededOnesAreDue) {
  testing::TempDir d;
  fs::create_directories(d.path() / "rulesets");
  std::ofstream(d.path() / "rulesets" / "fresh.srs") << "SRS\x01old";
  Json f = fragment_with({{{"type", "remote"}, {"tag", "fresh"}, {"url", "https://x/fresh.srs"}},
                          {{"type", "remote"}, {"tag", "geosite-cn"}, {"url", "https://x/cn.srs"}}});
  seed_rule_sets(d.path(), f, kTable);
  FakeFetch fetch;
  fetch.answers[{"https://x/cn.srs", ""}] = FetchReply{200, "SRS\x01new"};
  run_refresh(d.path(), f, std::nullopt, fetch);
  ASSERT_EQ(fetch.calls.size(), 1u);
  EXPECT_EQ(fetch.calls[0].url, "https://x/cn.srs");
  EXPECT_EQ(*kit::read_file(d.path() / "rulesets" / "geosite-cn.srs"), "SRS\x01new");
  EXPECT_EQ(*kit::read_file(d.path() / "rulesets" / "fresh.srs"), "SRS\x01old");
}

TEST(RefreshRuleSets, FailuresKeepTheCopyAndSayWhy) {
  testing::capture_logs();
  testing::clear_logged();
  testing::TempDir d;
  fs::create_directories(d.path() / "rulesets");
  std::ofstream(d.path() / "rulesets" / "kept.srs") << "SRS\x01keep";
  ::utimensat(AT_FDCWD, (d.path() / "rulesets" / "kept.srs").c_str(),
              std::array<timespec, 2>{timespec{86400, 0}, timespec{86400, 0}}.data(), 0);
  FakeFetch fetch;
  fetch.answers[{"https://x/kept.srs", ""}] = FetchReply{200, "<html>"};
  fetch.answers[{"https://x/gone.srs", ""}] = FetchReply{200, ""};
  fetch.answers[{"https://x/short.srs", ""}] = FetchReply{200, "SR"};
  fetch.answers[{"https://x/http.srs", ""}] = FetchReply{503, "busy"};
  Json f = fragment_with({{{"type", "remote"}, {"tag", "kept"}, {"url", "https://x/kept.srs"}},
                          {{"type", "remote"}, {"tag", "gone"}, {"url", "https://x/gone.srs"}},
                          {{"type", "remote"}, {"tag", "short"}, {"url", "https://x/short.srs"}},
                          {{"type", "remote"}, {"tag", "http"}, {"url", "https://x/http.srs"}},
                          {{"type", "remote"}, {"tag", "down"}, {"url", "https://x/down.srs"}}});
  run_refresh(d.path(), f, std::nullopt, fetch);
  EXPECT_EQ(*kit::read_file(d.path() / "rulesets" / "kept.srs"), "SRS\x01keep");
  EXPECT_TRUE(testing::logged_contains("ruleset kept refresh failed (下到的不是规则集文件); keeping the copy we have"));
  EXPECT_TRUE(testing::logged_contains("ruleset gone refresh failed (空响应); will stay remote"));
  EXPECT_TRUE(testing::logged_contains("ruleset short refresh failed (下到的不是规则集文件); will stay remote"));
  EXPECT_TRUE(testing::logged_contains("ruleset http refresh failed (HTTP 503); will stay remote"));
  EXPECT_TRUE(testing::logged_contains("ruleset down refresh failed (connection refused); will stay remote"));
  EXPECT_FALSE(fs::exists(d.path() / "rulesets" / "gone.srs"));
}

TEST(RefreshRuleSets, UnwritableDirectoryIsLoggedAndNothingIsFetched) {
  testing::capture_logs();
  testing::clear_logged();
  testing::TempDir d;
  std::ofstream(d.path() / "rulesets") << "a file where the folder should be";
  FakeFetch fetch;
  run_refresh(d.path(), fragment_with({{{"type", "remote"}, {"tag", "a"}, {"url", "u.srs"}}}), std::nullopt, fetch);
  EXPECT_TRUE(fetch.calls.empty());
  EXPECT_TRUE(testing::logged_contains("ruleset dir: "));
}

TEST(CollectRuleSetFiles, ReadableNonEmptyCopiesInOrderEncoded) {
  testing::TempDir d;
  fs::create_directories(d.path() / "rulesets");
  std::ofstream(d.path() / "rulesets" / "b.srs") << "BB";
  std::ofstream(d.path() / "rulesets" / "a.srs") << "A";
  std::ofstream(d.path() / "rulesets" / "e.srs");
  Json f = fragment_with({{{"type", "remote"}, {"tag", "b"}, {"url", "u"}},
                          {{"type", "remote"}, {"tag", "e"}, {"url", "u"}},
                          {{"type", "remote"}, {"tag", "missing"}, {"url", "u"}},
                          {{"type", "remote"}, {"tag", "a"}, {"url", "u"}}});
  auto files = collect_rule_set_files(d.path(), f);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "b.srs");
  EXPECT_EQ(files[1].first, "a.srs");
  auto enc = encode_rule_set_files(files);
  EXPECT_EQ(enc[0].name, "b.srs");
  EXPECT_EQ(enc[0].data_b64, "QkI=");
  EXPECT_EQ(enc[1].data_b64, "QQ==");
}

}  // namespace
}  // namespace proxy
