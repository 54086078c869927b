// The diagnosis without a connection: sync age texts, the verdict's rules, the profile lines
// and the early end when nothing is connected, and the report's JSON form.
#include "proxy/diagnose.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit/testing/testing.h"

namespace proxy {
namespace {

TEST(Diagnose, SyncAge) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::optional<std::uint64_t> last;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "尚未同步"},
      {now, "0 分钟前同步"},
      {now - 59, "0 分钟前同步"},
      {now - 59 * 60, "59 分钟前同步"},
      {now - 3599, "59 分钟前同步"},
      {now - 3600, "1 小时前同步"},
      {now - 61 * 60, "1 小时前同步"},
      {now - 50 * 3600, "50 小时前同步"},
      {now + 500, "0 分钟前同步"},  // a clock that is behind
  };
  for (const auto& c : cases) EXPECT_EQ(sync_age_text(c.last, now), c.text) << c.last.value_or(0);
}

CheckItem item(std::string group, std::string label, CheckLevel level) { return {group, label, level, "d", ""}; }

TEST(Diagnose, Verdict) {
  using L = CheckLevel;
  const CheckItem domestic_ok = item("连通", "国内网站", L::ok);
  const CheckItem domestic_warn = item("连通", "国内网站", L::warn);
  const CheckItem foreign_fail = item("连通", "境外网站", L::fail);
  const CheckItem routing_fail = item("分流", "规则命中", L::fail);
  const CheckItem other_warn = item("DNS", "x", L::warn);
  const CheckItem other_fail = item("线路", "可用性", L::fail);
  struct Case {
    std::string name;
    std::vector<CheckItem> items;
    std::size_t total, available;
    L overall;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"no line, network fine", {domestic_ok, other_fail}, 3, 0, L::fail,
       "所有线路都连不上，但你的网络是正常的 —— 多半是线路在上游被封了。这不是你能修的，请联系管理员换线路。"},
      {"no line, domestic failing too", {domestic_warn, other_fail}, 3, 0, L::fail,
       "所有线路都连不上，国内网站也打不开 —— 先检查本机的 Wi-Fi 或移动数据。"},
      {"routing leaks", {domestic_ok, routing_fail}, 3, 3, L::fail,
       "线路本身能用，但有些该走代理的网站走了直连，它们会打不开。点「立即同步」拉最新规则。"},
      {"lines fine, foreign site failing", {domestic_ok, foreign_fail}, 2, 2, L::fail,
       "线路测速正常，但实际访问境外网站失败 —— 可能被限速或被目标站点拦截，换一条线路试试。"},
      {"some lines down wins over other failures", {domestic_ok, other_fail, other_warn}, 5, 3, L::fail,
       "5 条线路里有 2 条连不上，自动选择已经避开，可以正常使用。"},
      {"failures counted", {other_fail, other_fail, other_warn}, 0, 0, L::fail, "有 2 项问题会影响使用"},
      {"warnings counted", {domestic_ok, other_warn, other_warn}, 1, 1, L::warn, "基本可用，有 2 项需要留意"},
      {"all fine", {domestic_ok}, 1, 1, L::ok, "一切正常，可以放心使用"},
      {"no nodes at all is not the no-line rule", {domestic_ok}, 0, 0, L::ok, "一切正常，可以放心使用"},
  };
  for (const auto& c : cases) {
    auto [overall, summary] = verdict(c.items, c.total, c.available);
    EXPECT_EQ(overall, c.overall) << c.name;
    EXPECT_EQ(summary, c.summary) << c.name;
  }
}

// An environment with no connection: the run ends after the profile lines.
class Unconnected : public ::testing::Test {
 protected:
  Unconnected() {
    env_ = std::make_shared<ProxyEnv>();
    env_->runtime = &rt_;
    env_->clock = &clock_;
    env_->connection = &cell_;
    env_->app_version = "1.1.1";
  }
  ~Unconnected() override { rt_.shutdown(); }
  DiagnoseReport run(std::optional<backend::ProfileMeta> meta) {
    DiagnoseEnv d;
    d.profile_meta = [meta] { return meta; };
    auto task = run_diagnostics(env_, std::move(d));
    auto r = kit::testing::run_to_completion(rt_, std::move(task));
    EXPECT_TRUE(r);
    return r ? *r : DiagnoseReport{};
  }
  kit::Runtime rt_{2, 2};
  kit::FakeClock clock_{1'800'000'000'000};
  ConnectionCell cell_;
  ProxyHandle env_;
};

TEST_F(Unconnected, WithoutAProfileTwoItemsAndTheSkipSummary) {
  auto r = run(std::nullopt);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0], (CheckItem{"基础", "配置", CheckLevel::fail, "还没有导入激活码", "在首页粘贴管理员给你的激活码"}));
  EXPECT_EQ(r.items[1], (CheckItem{"基础", "连接", CheckLevel::fail, "当前未连接", "回到首页点一下大按钮"}));
  EXPECT_EQ(r.overall, CheckLevel::fail);
  EXPECT_EQ(r.summary, "未连接，后面的检查都跳过了");
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_TRUE(r.routes.empty());
  auto j = diagnose_report_json(r);
  EXPECT_TRUE(j.dump().starts_with(R"({"overall":"fail","summary":"未连接，后面的检查都跳过了","items":[)"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"overall", "summary", "items", "nodes", "routes", "duration_ms"}));
  EXPECT_EQ(j["items"][0].dump(),
            R"({"group":"基础","label":"配置","level":"fail","detail":"还没有导入激活码","hint":"在首页粘贴管理员给你的激活码"})");
}

TEST_F(Unconnected, AccountLines) {
  backend::ProfileMeta meta;
  meta.name = "Team A";
  meta.node_count = 3;
  meta.last_sync = 1'800'000'000 - 59 * 60;
  struct Case {
    std::optional<std::string> reason;
    CheckItem expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"基础", "账号", CheckLevel::ok, "Team A，3 条线路，59 分钟前同步", ""}},
      {"something_else", {"基础", "账号", CheckLevel::ok, "Team A，3 条线路，59 分钟前同步", ""}},
      {"expired", {"基础", "账号", CheckLevel::fail, "线路还没开通或已到期", "在 设置 → 账户 里开通线路"}},
      {"disabled", {"基础", "账号", CheckLevel::fail, "账号已被停用", "联系管理员"}},
      {"no_nodes", {"基础", "账号", CheckLevel::fail, "当前账号没有可用线路", "联系管理员把线路加入你所在的分组"}},
  };
  for (const auto& c : cases) {
    meta.blocked_reason = c.reason;
    auto r = run(meta);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0], c.expected) << c.reason.value_or("none");
    EXPECT_EQ(r.items[1].label, "连接");
  }
}

TEST(Diagnose, NodesJson) {
  EXPECT_EQ(serialize_nodes({{"a", 120}, {"b", std::nullopt}}).dump(), R"([{"name":"a","delay":120},{"name":"b","delay":null}])");
}

TEST(Diagnose, SystemResolverAnswersLocalNamesWithoutTheNetwork) {
  auto r = system_resolve("localhost");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_NE(std::find(r->begin(), r->end(), "127.0.0.1"), r->end());
}

}  // namespace
}  // namespace proxy
