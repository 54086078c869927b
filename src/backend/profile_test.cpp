#include "backend/profile.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "kit/ed25519.h"
#include "backend/enrolment.h"
#include "net/http.h"
#include "backend/testing/loopback.h"
#include "backend/testing/testbed.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"
#include "kit/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json minimal_profile() {
  return json::parse(R"({
    "singbox": {
      "outbounds": [
        {"type": "selector", "tag": "PROXY", "outbounds": ["AUTO"]},
        {"type": "urltest", "tag": "AUTO", "outbounds": ["n1"]},
        {"type": "vless", "tag": "n1"}
      ],
      "route": {"final": "PROXY"}
    }
  })");
}

TEST(ProfileContent, ValidateTable) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"minimal", [](json&) {}, nullptr},
      {"final null passes", [](json& p) { p["singbox"]["route"]["final"] = nullptr; }, nullptr},
      {"not an object", [](json& p) { p = json::array(); }, "配置缺少 singbox 段"},
      {"no singbox", [](json& p) { p.erase("singbox"); }, "配置缺少 singbox 段"},
      {"singbox not an object", [](json& p) { p["singbox"] = "x"; }, "配置缺少 singbox 段"},
      {"no outbounds", [](json& p) { p["singbox"].erase("outbounds"); }, "配置缺少 outbounds"},
      {"outbounds an object", [](json& p) { p["singbox"]["outbounds"] = json::object(); }, "配置缺少 outbounds"},
      {"proxy in lower case", [](json& p) { p["singbox"]["outbounds"][0]["tag"] = "proxy"; }, "配置缺少 PROXY / AUTO 出站组"},
      {"no AUTO", [](json& p) { p["singbox"]["outbounds"].erase(1); }, "配置缺少 PROXY / AUTO 出站组"},
      {"tag not a string", [](json& p) { p["singbox"]["outbounds"][1]["tag"] = 1; }, "配置缺少 PROXY / AUTO 出站组"},
      {"no route", [](json& p) { p["singbox"].erase("route"); }, "配置缺少 route.final"},
      {"route without final", [](json& p) { p["singbox"]["route"] = json::object(); }, "配置缺少 route.final"},
      {"route an array", [](json& p) { p["singbox"]["route"] = json::array({1}); }, "配置缺少 route.final"},
  };
  for (const auto& c : cases) {
    json p = minimal_profile();
    c.change(p);
    auto r = backend::validate_profile(p);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ProfileContent, MetaTable) {
  backend::Account named;
  named.name = "来自激活码";
  named.endpoints = {"https://from-account"};
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::function<void(const backend::ProfileMeta&)> check;
    bool with_account = true;
  } cases[] = {
      {"interval 60 -> 300", [](json& p) { p["update_interval"] = 60; }, [](auto& m) { EXPECT_EQ(m.update_interval, 300u); }},
      {"interval 7200", [](json& p) { p["update_interval"] = 7200; }, [](auto& m) { EXPECT_EQ(m.update_interval, 7200u); }},
      {"interval -5", [](json& p) { p["update_interval"] = -5; }, [](auto& m) { EXPECT_EQ(m.update_interval, 3600u); }},
      {"interval 90.5", [](json& p) { p["update_interval"] = 90.5; }, [](auto& m) { EXPECT_EQ(m.update_interval, 3600u); }},
      {"interval \"600\"", [](json& p) { p["update_interval"] = "600"; }, [](auto& m) { EXPECT_EQ(m.update_interval, 3600u); }},
      {"interval missing", [](json&) {}, [](auto& m) { EXPECT_EQ(m.update_interval, 3600u); }},
      {"node count",
       [](json& p) {
         p["singbox"]["outbounds"] = json::parse(R"([{"type":"selector","tag":"PROXY"},{"type":"urltest","tag":"AUTO"},
             {"type":"direct"},{"type":"block"},{"type":"dns"},{"type":"vless"},{"type":"vless"},{"tag":"no type"},"text"])");
       },
       [](auto& m) { EXPECT_EQ(m.node_count, 4u); }},  // two vless, one without type, one non-object
      {"blocked trimmed", [](json& p) { p["blocked"] = "  expired \n"; }, [](auto& m) { EXPECT_EQ(m.blocked_reason, "expired"); }},
      {"blocked blank", [](json& p) { p["blocked"] = "   "; }, [](auto& m) { EXPECT_FALSE(m.blocked_reason); }},
      {"blocked not a string", [](json& p) { p["blocked"] = true; }, [](auto& m) { EXPECT_FALSE(m.blocked_reason); }},
      {"name from profile, empty included", [](json& p) { p["name"] = ""; }, [](auto& m) { EXPECT_EQ(m.name, ""); }},
      {"name from account", [](json&) {}, [](auto& m) { EXPECT_EQ(m.name, "来自激活码"); }},
      {"name default", [](json&) {}, [](auto& m) { EXPECT_EQ(m.name, "Virelo"); }, false},
      {"endpoints filtered",
       [](json& p) { p["endpoints"] = json::parse(R"(["https://n1//", " https://lead", "ftp://x", 3, "http://127.0.0.1:1"])"); },
       [](auto& m) { EXPECT_EQ(m.endpoints, (std::vector<std::string>{"https://n1", "http://127.0.0.1:1"})); }},
      {"endpoints of other schemes keep the account's",
       [](json& p) { p["endpoints"] = json::parse(R"(["ftp://x", "wss://y"])"); },
       [](auto& m) { EXPECT_EQ(m.endpoints, (std::vector<std::string>{"https://from-account"})); }},
      {"user and app",
       [](json& p) {
         p["user"] = {{"id", "u1"}, {"expires_at", "2030-01-01"}};
         p["app"] = {{"latest_version", "1.2.0"}, {"min_version", "1.0.0"}, {"download_url", 5}};
       },
       [](auto& m) {
         EXPECT_EQ(m.user_id, "u1");
         EXPECT_EQ(m.expires_at, "2030-01-01");
         EXPECT_EQ(m.latest_version, "1.2.0");
         EXPECT_EQ(m.min_version, "1.0.0");
         EXPECT_FALSE(m.download_url);
       }},
      {"user id not a string", [](json& p) { p["user"] = {{"id", 7}}; }, [](auto& m) { EXPECT_EQ(m.user_id, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json p = minimal_profile();
    c.change(p);
    auto m = backend::profile_meta_from(p, c.with_account ? std::optional(named) : std::nullopt, 1'700'000'000);
    EXPECT_EQ(m.last_sync, 1'700'000'000u);
    c.check(m);
  }
}

TEST(ProfileContent, BlockedTexts) {
  EXPECT_EQ(backend::blocked_reason_message("no_nodes"), "当前账号没有可用线路，请联系管理员");
  EXPECT_EQ(backend::blocked_reason_message("expired"), "线路还没开通或已到期：在 设置 → 账户 里开通");
  EXPECT_EQ(backend::blocked_reason_message("disabled"), "账号已被停用，请联系管理员");
}

class ProfileDir : public ::testing::Test {
 protected:
  kit::testing::TempDir tmp_{"virelo-profile"};
  const fs::path& dir_ = tmp_.path();
};

TEST_F(ProfileDir, MetaFileLayout) {
  backend::ProfileMeta m;
  m.name = "n";
  m.user_id = "u";
  m.last_sync = 5;
  m.endpoints = {"https://e"};
  m.node_count = 2;
  ASSERT_TRUE(backend::save_profile_meta(dir_, m));
  EXPECT_EQ(kit::read_file(dir_ / "profile.meta.json").value(),
            "{\n  \"name\": \"n\",\n  \"user_id\": \"u\",\n  \"expires_at\": null,\n  \"last_sync\": 5,\n"
            "  \"update_interval\": 3600,\n  \"endpoints\": [\n    \"https://e\"\n  ],\n  \"node_count\": 2,\n"
            "  \"blocked_reason\": null,\n  \"latest_version\": null,\n  \"min_version\": null,\n  \"download_url\": null\n}\n");

}

// --- Against the test backend ------------------------------------------------------------------

class ProfileFetch : public ProfileDir {
 protected:
  void SetUp() override {
    ProfileDir::SetUp();
    auto tb = backend::testing::Testbed::start();
    ASSERT_TRUE(tb) << tb.error().chain();
    tb_ = std::move(*tb);
    auto a = backend::parse_enrolment_code(tb_->info().code);
    ASSERT_TRUE(a) << a.error().chain();
    account_ = *a;
    ctx_.runtime = &rt_;
    ctx_.app_version = "1.1.1";
    store_.data_dir = dir_;
    store_.account = &accounts_;
    store_.profile = &profiles_;
    store_.store_lock = &store_lock_;
  }

  kit::Result<backend::ProfileFetch> fetch(const backend::Account& a, backend::Route route = backend::Route::direct()) {
    return backend::testing::run_sync(rt_, backend::fetch_profile(ctx_, a, route));
  }

  // Fetch and, when a profile came, store it: what an import or a sync does with the reply.
  kit::Result<backend::StoredProfile> refresh() {
    auto f = fetch(account_);
    if (!f) return kit::fail(std::move(f.error()));
    auto* got = std::get_if<backend::ProfileFetched>(&*f);
    if (!got) return kit::fail("not a profile");
    return backend::store_profile(store_, account_, *got, std::nullopt);
  }

  std::string served_bytes() {
    net::HttpRequest r;
    r.url = tb_->info().base + "/v1/profile";
    r.headers = {{"Authorization", "Bearer " + tb_->info().token}};
    auto reply = net::http_send_blocking(r);
    return reply ? reply->body : "";
  }

  kit::Runtime rt_{2, 4};
  std::unique_ptr<backend::testing::Testbed> tb_;
  backend::Account account_;
  backend::BackendContext ctx_;
  backend::AccountCell accounts_;
  backend::ProfileCell profiles_;
  std::mutex store_lock_;
  backend::ProfileStore store_;
};

TEST_F(ProfileFetch, GoodSignatureIsKeptByteForByte) {
  auto stored = refresh();
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_TRUE(stored->changed);
  const std::string raw = kit::read_file(dir_ / "profile.json").value();
  EXPECT_EQ(raw, served_bytes());  // white space and key order included
  EXPECT_NE(raw.find("\n  \"name\""), std::string::npos);
  // The stored copy still carries a valid signature: verify it again from the file.
  auto cached = backend::profile_snapshot(profiles_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->raw, raw);
  EXPECT_EQ(cached->meta.node_count, 2u);
  EXPECT_EQ(cached->meta.name, "Virelo 测试组织");
  EXPECT_EQ(cached->meta.endpoints, std::vector<std::string>{tb_->info().base});
  auto meta_file = kit::read_json_file(dir_ / "profile.meta.json");
  ASSERT_TRUE(meta_file);
  EXPECT_EQ(backend::profile_meta_from_json(*meta_file).value(), cached->meta);
  auto account = backend::read_account_file(dir_).value();
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->etag && account->etag->starts_with("\""));
  EXPECT_EQ(account->name, "Virelo 测试组织");
  EXPECT_EQ(account->public_key, tb_->info().public_key);
  EXPECT_EQ(backend::account_snapshot(accounts_), account);

  // The request carried the headers in their order.
  auto log = tb_->requests_to("/v1/profile");
  ASSERT_EQ(log.size(), 2u);  // ours, then the test's own look at the served bytes
  const auto& h = log[0]["headers"];
  EXPECT_EQ(h["authorization"], "Bearer " + tb_->info().token);
  EXPECT_EQ(h["x-virelo-device"], account_.device_id);
  EXPECT_EQ(h["x-virelo-allow-expired"], "1");
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_TRUE(h["user-agent"].get<std::string>().starts_with("Virelo/1.1.1 ("));
  EXPECT_FALSE(h.contains("if-none-match"));
  std::vector<std::string> order;
  for (const auto& n : log[0]["header_order"]) {
    std::string s = n.get<std::string>();
    if (s == "Authorization" || s == "User-Agent" || s == "X-Virelo-Device" || s == "Accept" || s == "X-Virelo-Allow-Expired") order.push_back(s);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Authorization", "User-Agent", "X-Virelo-Device", "Accept", "X-Virelo-Allow-Expired"}));

  // Storing the same bytes again reports no change.
  auto again = refresh();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
}

TEST_F(ProfileFetch, RefusedProfilesLeaveTheStoredOneUntouched) {
  ASSERT_TRUE(refresh());
  const std::string before = kit::read_file(dir_ / "profile.json").value();
  const std::string meta_before = kit::read_file(dir_ / "profile.meta.json").value();
  const std::string account_before = kit::read_file(dir_ / "account.json").value();
  json unvalidated = json::parse(served_bytes());
  unvalidated["singbox"]["outbounds"][1]["tag"] = "auto";
  json no_singbox = json::parse(served_bytes());
  no_singbox.erase("singbox");
  struct Case {
    const char* name;
    json fault;
    std::string error;
  } cases[] = {
      {"missing signature", {{"no_signature", true}}, "服务器响应缺少签名"},
      {"bad signature", {{"bad_signature", true}}, std::string(kit::kSignatureRejected)},
      {"body changed by one byte", {{"tamper", true}}, std::string(kit::kSignatureRejected)},
      {"signed but failing validation", {{"replace_body", unvalidated.dump(2)}}, "配置缺少 PROXY / AUTO 出站组"},
      {"signed without singbox", {{"replace_body", no_singbox.dump()}}, "配置缺少 singbox 段"},
      {"signed but not JSON", {{"replace_body", "<html>maintenance</html>"}}, "服务器返回的配置不是有效 JSON"},
      {"signed, with a NUL and more after the profile", {{"replace_body", served_bytes() + std::string("\0{}", 3)}},
       "服务器返回的配置不是有效 JSON"},
      {"signature not base64", {{"headers", {{"X-Virelo-Signature", "***"}}}}, "签名编码错误"},
      {"401", {{"status", 401}, {"json", {{"message", "x"}}}}, "激活码无效，请联系管理员（401）"},
      {"429", {{"status", 429}}, "请求过于频繁，请稍后再试"},
      {"500", {{"status", 500}}, "服务器返回了意外的状态码 500"},
      {"302", {{"status", 302}}, "服务器返回了意外的状态码 302"},
  };
  for (const auto& c : cases) {
    tb_->set_faults({{"/v1/profile", c.fault}});
    auto r = refresh();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(kit::read_file(dir_ / "profile.json").value(), before) << c.name;
    EXPECT_EQ(kit::read_file(dir_ / "profile.meta.json").value(), meta_before) << c.name;
    EXPECT_EQ(kit::read_file(dir_ / "account.json").value(), account_before) << c.name;
    EXPECT_EQ(backend::profile_snapshot(profiles_)->raw, before) << c.name;
  }
}

TEST_F(ProfileFetch, SignatureRules) {
  // A lower-case header name is found.
  tb_->set_faults({{"/v1/profile", {{"signature_header", "x-virelo-signature"}}}});
  auto lower = fetch(account_);
  ASSERT_TRUE(lower) << lower.error().chain();
  EXPECT_TRUE(std::holds_alternative<backend::ProfileFetched>(*lower));
  // Without a key in the account, no signature is needed; with one, it is.
  tb_->set_faults({{"/v1/profile", {{"no_signature", true}, {"times", 2}}}});
  backend::Account unsigned_account = account_;
  unsigned_account.public_key.reset();
  auto plain = fetch(unsigned_account);
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_TRUE(std::holds_alternative<backend::ProfileFetched>(*plain));
  auto refused = fetch(account_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "服务器响应缺少签名");
  // A key from another run does not verify this run's signatures.
  auto other = backend::testing::Testbed::start();
  ASSERT_TRUE(other);
  backend::Account wrong_key = account_;
  wrong_key.public_key = (*other)->info().public_key;
  auto wrong = fetch(wrong_key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), kit::kSignatureRejected);
}

TEST_F(ProfileFetch, NotModifiedBlockedAndEtag) {
  auto first = fetch(account_);
  ASSERT_TRUE(first);
  auto& got = std::get<backend::ProfileFetched>(*first);
  ASSERT_TRUE(got.etag);
  backend::Account with_etag = account_;
  with_etag.etag = got.etag;
  auto second = fetch(with_etag);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<backend::ProfileNotModified>(*second));
  EXPECT_EQ(tb_->requests_to("/v1/profile").back()["headers"]["if-none-match"], *got.etag);

  tb_->set_profile({{"blocked", "expired"}});
  auto blocked = fetch(account_);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(std::holds_alternative<backend::ProfileBlocked>(*blocked));
  EXPECT_EQ(std::get<backend::ProfileBlocked>(*blocked).reason, "expired");
  tb_->set_profile(json::object());

  struct Case {
    json fault;
    std::string reason;
  } cases[] = {
      {{{"status", 403}, {"text", "forbidden"}}, "disabled"},
      {{{"status", 403}, {"json", {{"error", ""}}}}, ""},
      {{{"status", 403}, {"json", {{"error", 5}}}}, "disabled"},
      {{{"status", 403}, {"json", json::array({"no_nodes"})}}, "disabled"},
  };
  for (const auto& c : cases) {
    tb_->set_faults({{"/v1/profile", c.fault}});
    auto r = fetch(account_);
    ASSERT_TRUE(r) << c.fault.dump();
    ASSERT_TRUE(std::holds_alternative<backend::ProfileBlocked>(*r)) << c.fault.dump();
    EXPECT_EQ(std::get<backend::ProfileBlocked>(*r).reason, c.reason) << c.fault.dump();
  }
}

TEST_F(ProfileFetch, EndpointsInTurnUntilOneAnswers) {
  backend::testing::RefusingPort closed;
  backend::Account a = account_;
  a.endpoints = {closed.url(), tb_->info().base + "/"};
  auto r = fetch(a);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(std::holds_alternative<backend::ProfileFetched>(*r));

  // Any reply ends the loop: a 500 from the first is not retried on the second.
  a.endpoints = {tb_->info().base, tb_->info().base + "//"};
  tb_->reset();
  tb_->set_faults({{"/v1/profile", {{"status", 500}, {"times", 1}}}});
  auto e = fetch(a);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "服务器返回了意外的状态码 500");
  EXPECT_EQ(tb_->requests_to("/v1/profile").size(), 1u);

  a.endpoints = {closed.url()};
  auto down = fetch(a);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("网络请求失败："));
  a.endpoints.clear();
  auto none = fetch(a);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "没有可用的服务器地址");
}

TEST_F(ProfileFetch, RoutedFetchUsesTheLocalProxyOnlyWhileConnected) {
  backend::testing::RefusingPort closed;
  backend::testing::TestProxy proxy(tb_->info().port);  // reaches the backend whatever is asked
  backend::Account a = account_;
  a.endpoints = {closed.url()};

  auto idle = backend::testing::run_sync(rt_, backend::fetch_profile_routed(ctx_, a));
  ASSERT_FALSE(idle);
  EXPECT_TRUE(net::is_not_sent(idle.error()));
  EXPECT_EQ(proxy.connections(), 0u);

  ctx_.connected_port = [&] { return std::optional<std::uint16_t>(proxy.port()); };
  auto via = backend::testing::run_sync(rt_, backend::fetch_profile_routed(ctx_, a));
  ASSERT_TRUE(via) << via.error().chain();
  EXPECT_TRUE(std::holds_alternative<backend::ProfileFetched>(*via));
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "GET " + closed.url() + "/v1/profile HTTP/1.1");

  // A refusal counts as an error too, so it is tried once more through the proxy.
  tb_->set_faults({{"/v1/profile", {{"status", 429}, {"times", 1}}}});
  auto retried = backend::testing::run_sync(rt_, backend::fetch_profile_routed(ctx_, account_));
  ASSERT_TRUE(retried) << retried.error().chain();
  EXPECT_EQ(proxy.request_lines().size(), 2u);

  // A direct fetch that works never touches the proxy.
  auto direct = backend::testing::run_sync(rt_, backend::fetch_profile_routed(ctx_, account_));
  ASSERT_TRUE(direct);
  EXPECT_EQ(proxy.request_lines().size(), 2u);
}

TEST_F(ProfileFetch, StoreDropsAResultFetchedWithAReplacedAccount) {
  auto f = fetch(account_);
  ASSERT_TRUE(f);
  backend::Account other = account_;
  other.token = "someone-else";
  accounts_.set(other);
  auto r = backend::store_profile(store_, account_, std::get<backend::ProfileFetched>(*f), account_.token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "账号已经换了，这次同步的结果不要了");
  EXPECT_FALSE(fs::exists(dir_ / "profile.json"));
  accounts_.set(account_);
  EXPECT_TRUE(backend::store_profile(store_, account_, std::get<backend::ProfileFetched>(*f), account_.token));
}

// A store that cannot write one of its files leaves all three files and memory as the store
// before it left them: never a new profile beside the old account.
TEST_F(ProfileFetch, AFailedWriteLeavesTheEarlierStoreWhole) {
  const char* blocked[] = {"account.json", "profile.meta.json", "profile.json", "account.json.new"};
  for (const char* name : blocked) {
    SCOPED_TRACE(name);
    for (const char* f : {"account.json", "profile.json", "profile.meta.json", "account.json.new"})
      fs::remove_all(dir_ / f);
    accounts_.set(account_);
    profiles_.set(std::nullopt);
    tb_->set_profile(nlohmann::json::object());
    auto first = refresh();
    ASSERT_TRUE(first) << first.error().chain();
    const std::string profile_before = kit::read_file(dir_ / "profile.json").value();
    const std::string meta_before = kit::read_file(dir_ / "profile.meta.json").value();
    const std::string account_before = kit::read_file(dir_ / "account.json").value();
    const auto account_in_memory = accounts_.snapshot();

    tb_->set_profile({{"merge", {{"name", "renamed"}}}});
    fs::remove_all(dir_ / name);
    fs::create_directories(dir_ / name / "in-the-way");
    auto second = refresh();
    ASSERT_FALSE(second);
    fs::remove_all(dir_ / name);

    if (std::string(name) != "profile.json")
      EXPECT_EQ(kit::read_file(dir_ / "profile.json").value(), profile_before);
    if (std::string(name) != "profile.meta.json")
      EXPECT_EQ(kit::read_file(dir_ / "profile.meta.json").value(), meta_before);
    if (std::string(name) != "account.json")
      EXPECT_EQ(kit::read_file(dir_ / "account.json").value(), account_before);
    EXPECT_EQ(accounts_.snapshot(), account_in_memory);
    ASSERT_TRUE(profiles_.snapshot());
    EXPECT_EQ(profiles_.snapshot()->raw, profile_before);
    for (const char* f : {"profile.json.new", "profile.meta.json.new", "account.json.new"})
      EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  }
}

}  // namespace
