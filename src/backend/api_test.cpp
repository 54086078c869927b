/*
 * Runs the request engine against a loopback backend and checks what is sent, which failures move
 * on to another endpoint or route, and which end the call. The first tests cover the pure helpers
 * and need no server. The Api fixture starts a testbed, takes an account from its enrolment code
 * and wires ctx_ to its own members, so a test changes account_ or the proxy port and the next
 * call sees it. Faults set on the testbed shape the replies, and its request log shows how often a
 * request arrived. VIRELO_API belongs to the whole process, so tests that set it unset it after
 * their calls.
 */
#include "backend/api.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/enrolment.h"
#include "net/http.h"
#include "backend/testing/loopback.h"
#include "backend/testing/testbed.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using backend::testing::RefusingPort;
using backend::testing::TestProxy;

// Rows cover an unset value, values with nothing left after trimming, and invalid UTF-8, which
// discards the whole value and not just one piece. Nothing checks that a piece is a URL.
TEST(ApiBases, Table) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> bases;
  } cases[] = {
      {std::nullopt, {std::string(backend::kDefaultApiBase)}},
      {"", {std::string(backend::kDefaultApiBase)}},
      {" , ,\t,", {std::string(backend::kDefaultApiBase)}},
      {" https://a.example:8443/ ,, https://b.example// ", {"https://a.example:8443", "https://b.example"}},
      {"http://127.0.0.1:9", {"http://127.0.0.1:9"}},
      {"not checked here", {"not checked here"}},
      {std::string("https://a\xff"), {std::string(backend::kDefaultApiBase)}},  // not valid Unicode
  };
  for (const auto& c : cases) EXPECT_EQ(backend::api_bases_from(c.value), c.bases) << c.value.value_or("<unset>");
}

TEST(ApiBases, ReadsTheEnvironment) {
  ::setenv("VIRELO_API", "https://x.example/,https://y.example", 1);
  EXPECT_EQ(backend::api_bases(), (std::vector<std::string>{"https://x.example", "https://y.example"}));
  ::unsetenv("VIRELO_API");
  EXPECT_EQ(backend::api_bases(), std::vector<std::string>{std::string(backend::kDefaultApiBase)});
}

TEST(ApiTexts, UncertainMessageByPathEnding) {
  EXPECT_EQ(backend::uncertain_message("/v1/account/email/start"),
            "网络不太稳，不确定验证码发出去没有。收到了就直接填；没收到，等倒计时走完再点重发");
  EXPECT_EQ(backend::uncertain_message("/v1/auth/email/verify"),
            "网络不太稳，没等到结果。请再点一次；要是提示验证码过期了，就重新获取一个");
  EXPECT_EQ(backend::uncertain_message("/v1/invite/bind"), "网络不太稳，没等到结果。先刷新看看办成了没有，没有再试一次");
}

class Api : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can rely on tb_ and
  // account_.
  void SetUp() override {
    auto tb = backend::testing::Testbed::start();
    ASSERT_TRUE(tb) << tb.error().chain();
    tb_ = std::move(*tb);
    account_ = backend::parse_enrolment_code(tb_->info().code).value();
    ctx_.runtime = &rt_;
    ctx_.app_version = "1.1.1";
    // Returns a copy of the member as it is at call time, so edits to account_ made later in a
    // test take effect.
    ctx_.account = [this] { return account_; };
  }

  kit::Result<json> call(const std::string& path, std::optional<std::string> body, bool send_once) {
    return backend::testing::run_sync(rt_, backend::api_call(ctx_, path, std::move(body), send_once));
  }
  // Goes below api_call to show the raw variant, where a refusal's status and the unconfirmed mark
  // are still visible.
  backend::ApiOutcome request(std::vector<std::string> endpoints, const std::string& path, std::optional<std::string> body,
                              bool send_once) {
    return backend::testing::run_sync(rt_, backend::api_request(ctx_, std::move(body), std::move(endpoints), path, account_, send_once));
  }
  // Makes the context report a running connection, which adds the proxy route. Only the port
  // number is kept, so the proxy must stay alive for as long as calls are made.
  void connected_through(const TestProxy& proxy) {
    ctx_.connected_port = [port = proxy.port()] { return std::optional<std::uint16_t>(port); };
  }
  std::size_t hits(const std::string& path) { return tb_->requests_to(path).size(); }

  // Declared first and so destroyed last, after the testbed and the context that points to it.
  kit::Runtime rt_{2, 4};
  std::unique_ptr<backend::testing::Testbed> tb_;
  std::optional<backend::Account> account_;
  backend::BackendContext ctx_;
};

TEST_F(Api, NoAccountSendsNothing) {
  account_.reset();
  auto r = call("/v1/account", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "还没有导入激活码");
  // An empty log shows that api_call gave up before any request was made, not merely that the
  // request failed.
  EXPECT_TRUE(tb_->log().empty());
}

TEST_F(Api, ValueWithTheCommonHeaders) {
  auto r = call("/v1/account", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["user_id"], "u-1001");
  auto log = tb_->requests_to("/v1/account");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  const auto& h = log[0]["headers"];
  EXPECT_TRUE(h["user-agent"].get<std::string>().starts_with("Virelo/1.1.1 ("));
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["authorization"], "Bearer " + tb_->info().token);
  EXPECT_EQ(h["x-virelo-device"], account_->device_id);
  std::vector<std::string> order;
  // Host is not among the headers api_request sets, so it is left out before the order is
  // compared.
  for (const auto& n : log[0]["header_order"])
    if (n != "Host") order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"User-Agent", "Accept", "Authorization", "X-Virelo-Device"}));

  auto post = call("/v1/account/email/start", R"({"email":"a@b.c"})", true);
  ASSERT_TRUE(post) << post.error().chain();
  EXPECT_EQ((*post)["ok"], true);
  // at(0) throws when no request arrived, which fails the test instead of reading past the end.
  auto sent = tb_->requests_to("/v1/account/email/start").at(0);
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent["body"], R"({"email":"a@b.c"})");
}

TEST_F(Api, RefusedConnectionMovesOnToTheNextEndpoint) {
  RefusingPort closed;
  // The first endpoint refuses the connection and the second is the real testbed, so success
  // proves the move.
  account_->endpoints = {closed.url(), tb_->info().base};
  auto r = call("/v1/account", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().chain();
  // A request that never left may move on even when it must not be sent twice.
  auto once = call("/v1/account/email/start", R"({"email":"a@b.c"})", true);
  ASSERT_TRUE(once) << once.error().chain();
  EXPECT_EQ(hits("/v1/account/email/start"), 1u);
}

TEST_F(Api, AnyOtherStatusIsARefusalAndStopsAtOnce) {
  // Both entries lead to the same server, and the trailing slash is trimmed, so a second attempt
  // would show up as a second hit on the same path.
  account_->endpoints = {tb_->info().base, tb_->info().base + "/"};
  struct Case {
    json fault;
    std::uint16_t status;
    std::optional<std::string> message;
    std::string call_text;
  } cases[] = {
      {{{"status", 500}}, 500, std::nullopt, "服务器返回 500"},
      {{{"status", 429}, {"json", {{"message", "慢一点"}}}}, 429, "慢一点", "慢一点"},
      {{{"status", 400}, {"json", {{"message", 5}}}}, 400, std::nullopt, "服务器返回 400"},
      {{{"status", 204}}, 204, std::nullopt, "服务器返回 204"},
      {{{"status", 302}}, 302, std::nullopt, "服务器返回 302"},  // no Location: nothing to follow
  };
  // The message is used only when it is a string: the 429 row passes its text through, while the
  // 400 row holds the number 5 and falls back to the status text.
  for (const auto& c : cases) {
    tb_->reset();
    tb_->set_faults({{"/v1/account", c.fault}});
    auto outcome = request(account_->endpoints, "/v1/account", std::nullopt, false);
    auto* refused = std::get_if<backend::ApiRefused>(&outcome);
    ASSERT_TRUE(refused) << c.fault.dump();
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->message, c.message);
    // Has to be checked before the call below, which adds a hit of its own.
    EXPECT_EQ(hits("/v1/account"), 1u) << "the second endpoint is not tried";
    auto r = call("/v1/account", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.call_text);
  }
}

TEST_F(Api, EmptyBodyIsNullAndHtmlTriesTheNextEndpoint) {
  // A 200 fault without text or JSON sends an empty body, which becomes a JSON null and not an
  // error.
  tb_->set_faults({{"/v1/account", {{"status", 200}}}});
  auto empty = call("/v1/account", std::nullopt, false);
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_TRUE(empty->is_null());

  account_->endpoints = {tb_->info().base, tb_->info().base + "/"};
  tb_->reset();
  tb_->set_faults({{"/v1/account", {{"status", 200}, {"text", "<html>portal</html>"}}}});
  auto html = call("/v1/account", std::nullopt, false);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "服务器返回的内容看不懂");
  // Both endpoints were asked, and the error of the last one came back.
  EXPECT_EQ(hits("/v1/account"), 2u);

  // With one endpoint left working, the repeatable call gets there.
  tb_->reset();
  // The fault applies once: the first endpoint gets the page, the second the normal reply, which
  // makes two hits and a success.
  tb_->set_faults({{"/v1/account", {{"status", 200}, {"text", "<html>portal</html>"}, {"times", 1}}}});
  EXPECT_TRUE(call("/v1/account", std::nullopt, false));
  EXPECT_EQ(hits("/v1/account"), 2u);
}

TEST_F(Api, SendOnceStopsAsSoonAsTheRequestMayHaveArrived) {
  // Two endpoints over two routes would allow four attempts. The checks below want exactly one hit
  // and no proxy connection, so neither loop may go on.
  TestProxy proxy(tb_->info().port);
  connected_through(proxy);
  account_->endpoints = {tb_->info().base, tb_->info().base + "/"};
  struct Case {
    const char* name;
    const char* path;
    json fault;
    std::string text;
  } cases[] = {
      {"cut after the request arrived", "/v1/account/email/start", {{"cut", true}},
       "网络不太稳，不确定验证码发出去没有。收到了就直接填；没收到，等倒计时走完再点重发"},
      {"200 but not JSON", "/v1/account/email/verify", {{"status", 200}, {"text", "oops"}},
       "网络不太稳，没等到结果。请再点一次；要是提示验证码过期了，就重新获取一个"},
  };
  for (const auto& c : cases) {
    tb_->reset();
    // Both faults strike after the request has arrived: one loses the reply, the other returns one
    // that cannot be read. For a send_once call they mean the same, that the server may have
    // acted.
    tb_->set_faults({{c.path, c.fault}});
    auto r = call(c.path, R"({"email":"a@b.c","code":"1"})", true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(net::is_no_answer(r.error())) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(r.error().messages().size(), 2u) << "the cause is dropped: " << r.error().chain();
    EXPECT_EQ(hits(c.path), 1u) << c.name << ": sent once, never twice";
    EXPECT_EQ(proxy.connections(), 0u) << c.name;
  }
  // The engine's own failure carries the Unconfirmed marker around the transport error.
  tb_->reset();
  tb_->set_faults({{"/v1/invite/bind", {{"cut", true}}}});
  // Uses request because api_call would already have swapped this error for a no_answer.
  auto outcome = request(account_->endpoints, "/v1/invite/bind", "{}", true);
  auto* failed = std::get_if<backend::ApiFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(net::is_unconfirmed(failed->error));
  EXPECT_EQ(failed->error.message(), net::kUnconfirmedText);
  // Message 0 is the marker's own text; message 1 is the transport error it wraps.
  EXPECT_TRUE(failed->error.messages().at(1).starts_with("网络请求失败："));
}

TEST_F(Api, SendOnceTimeoutAfterConnectingIsNotRepeated) {
  ctx_.timeout = 1s;  // raised to the transport's 5 s floor
  account_->endpoints = {tb_->info().base, tb_->info().base + "/"};
  // The 8 s delay is longer than the 5 s limit in force, so the time runs out while the server
  // already holds the request. A delay below 5 s would let the call succeed and prove nothing.
  tb_->set_faults({{"/v1/account/email/start", {{"delay_ms", 8000}}}});
  auto r = call("/v1/account/email/start", R"({"email":"a@b.c"})", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::is_no_answer(r.error()));
  EXPECT_EQ(hits("/v1/account/email/start"), 1u);
}

// The counterpart of the send_once tests: the same cut, but with send_once false, so the second
// endpoint is tried. The cut request did arrive, hence two hits.
TEST_F(Api, RepeatableCallGoesOnAfterACut) {
  account_->endpoints = {tb_->info().base, tb_->info().base + "/"};
  tb_->set_faults({{"/v1/account", {{"cut", true}, {"times", 1}}}});
  auto r = call("/v1/account", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(hits("/v1/account"), 2u);
}

TEST_F(Api, ProxyRouteOnlyWhileConnectedAndInEndpointOrder) {
  RefusingPort a, b;
  TestProxy proxy(tb_->info().port);
  // Neither endpoint accepts a direct connection, so any success below must have come through the
  // proxy, which leads to the testbed's port.
  account_->endpoints = {a.url(), b.url()};

  // Idle: direct attempts only, and the last error comes back.
  auto idle = call("/v1/account", std::nullopt, false);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().message().starts_with("网络请求失败："));
  // Nothing was sent on any attempt, and the error kept from the last one still says so.
  EXPECT_TRUE(net::is_not_sent(idle.error()));
  EXPECT_EQ(proxy.connections(), 0u);

  // Connected: every endpoint again through the local proxy, in the same order.
  connected_through(proxy);
  // Cutting the first proxied request forces a second one; without it the call would succeed at
  // the first endpoint and the order could not be seen.
  tb_->set_faults({{"/v1/account", {{"cut", true}, {"times", 1}}}});
  auto via = call("/v1/account", std::nullopt, false);
  ASSERT_TRUE(via) << via.error().chain();
  // A proxy request line carries the full URL, so it shows which endpoint each attempt was meant
  // for.
  EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{"GET " + a.url() + "/v1/account HTTP/1.1",
                                                             "GET " + b.url() + "/v1/account HTTP/1.1"}));
  // The routes are read once, at the start of the call.
  int reads = 0;
  ctx_.connected_port = [&, port = proxy.port()] {
    ++reads;
    return std::optional<std::uint16_t>(port);
  };
  ASSERT_TRUE(call("/v1/account", std::nullopt, false));
  // The call goes through two direct failures before it reaches the proxy, yet the port is asked
  // for once, because routes_now runs before the loops.
  EXPECT_EQ(reads, 1);
}

TEST_F(Api, SendOnceRefusedEverywhereIsAPlainFailure) {
  // The supposed proxy port refuses connections too, so all four attempts, two direct and two by
  // proxy, fail before anything leaves. That is a certain failure, and a send_once call must not
  // report it as an unknown outcome.
  RefusingPort a, b, mixed;
  account_->endpoints = {a.url(), b.url()};
  ctx_.connected_port = [port = mixed.port()] { return std::optional<std::uint16_t>(port); };
  auto r = call("/v1/account/email/start", R"({"email":"a@b.c"})", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("网络请求失败：")) << r.error().message();
  EXPECT_FALSE(net::is_unconfirmed(r.error()));
  EXPECT_FALSE(net::is_no_answer(r.error()));

  ::setenv("VIRELO_API", (a.url() + "," + b.url()).c_str(), 1);
  // Public calls take their endpoints from VIRELO_API and not from the account, so the refusing
  // ports have to be set there again.
  auto pub = backend::testing::run_sync(rt_, backend::public_api_call(ctx_, "/v1/auth/email/start", json{{"email", "a@b.c"}}));
  ::unsetenv("VIRELO_API");
  ASSERT_FALSE(pub);
  // Unlike api_call, which passes the transport error on, the public call logs it and shows a
  // fixed text.
  EXPECT_EQ(pub.error().message(), "连不上服务器，检查一下网络再试");
}

TEST_F(Api, NoEndpointAtAll) {
  // With no endpoint the loops make no attempt and leave no last error, which leads to the
  // engine's final fallback.
  account_->endpoints.clear();
  auto r = call("/v1/account", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "没有可用的服务器地址");
}

TEST_F(Api, PublicCallsCarryNoAccount) {
  ::setenv("VIRELO_API", (tb_->info().base + "/").c_str(), 1);
  // ctx_ does have an account here, so the missing headers below show that public_api_call leaves
  // it out on purpose and not for lack of one.
  auto ok = backend::testing::run_sync(rt_, backend::public_api_call(ctx_, "/v1/auth/email/start", json{{"email", "a@b.c"}}));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ((*ok)["resend_after"], 60);
  auto sent = tb_->requests_to("/v1/auth/email/start").at(0);
  EXPECT_FALSE(sent["headers"].contains("authorization"));
  EXPECT_FALSE(sent["headers"].contains("x-virelo-device"));
  EXPECT_EQ(sent["body"], R"({"email":"a@b.c"})");

  auto refused = backend::testing::run_sync(rt_, backend::public_api_call(ctx_, "/v1/auth/email/start", json{{"email", "nope"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "邮箱地址不对");
  // A 502 without a message gets the public call's general text, where api_call would name the
  // status.
  tb_->set_faults({{"/v1/auth/email/start", {{"status", 502}}}});
  auto bare = backend::testing::run_sync(rt_, backend::public_api_call(ctx_, "/v1/auth/email/start", json{{"email", "a@b.c"}}));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "服务器暂时出了点问题，稍后再试");
  tb_->set_faults({{"/v1/auth/email/verify", {{"cut", true}}}});
  auto lost = backend::testing::run_sync(
      rt_, backend::public_api_call(ctx_, "/v1/auth/email/verify", json{{"email", "a@b.c"}, {"code", "123456"}}));
  ::unsetenv("VIRELO_API");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(net::is_no_answer(lost.error()));
  EXPECT_EQ(lost.error().message(), "网络不太稳，没等到结果。请再点一次；要是提示验证码过期了，就重新获取一个");
  // public_api_call is send_once by itself, so a cut is not followed by another attempt.
  EXPECT_EQ(tb_->requests_to("/v1/auth/email/verify").size(), 1u);
}

// Walks the whole login: request a code, read it from the testbed's mail, verify it, parse the
// enrolment code in the reply and make a call with the resulting account.
TEST_F(Api, EmailLoginHandsOutAWorkingCode) {
  ::setenv("VIRELO_API", tb_->info().base.c_str(), 1);
  auto sent = backend::testing::run_sync(rt_, backend::public_api_call(ctx_, "/v1/auth/email/start", json{{"email", "new@b.c"}}));
  ASSERT_TRUE(sent) << sent.error().chain();
  // The testbed stands in for the mailbox and returns the code last sent to this address.
  const std::string code = tb_->last_mail_code("new@b.c");
  ASSERT_EQ(code.size(), 6u);
  auto r = backend::testing::run_sync(
      rt_, backend::public_api_call(ctx_, "/v1/auth/email/verify", json{{"email", "new@b.c"}, {"code", code}}));
  ::unsetenv("VIRELO_API");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["created"], true);
  auto account = backend::parse_enrolment_code((*r)["activation"].get<std::string>());
  ASSERT_TRUE(account) << account.error().chain();
  EXPECT_EQ(account->public_key, tb_->info().public_key);
  // The context reads account_ on each call, so the next request carries the new token; the e-mail
  // in its reply then proves that the token belongs to the new user.
  account_ = *account;
  auto me = call("/v1/account", std::nullopt, false);
  ASSERT_TRUE(me) << me.error().chain();
  EXPECT_EQ((*me)["email"], "new@b.c");
}

}  // namespace
