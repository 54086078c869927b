// The account, e-mail login, invitation and payment calls against the testbed backend.
#include <set>

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/profile.h"
#include "net/http.h"
#include "backend/testing/backend_env.h"

namespace {

using backend::testing::run_sync;
using json = nlohmann::json;

// The testbed, runtime, handle and the account and profile stores come from the base fixture. The
// tests act through run_sync and then compare both the result and the requests the testbed
// recorded.
class Calls : public backend::testing::BackendEnvTest {
 protected:
  // Comparing this count before and after a call shows whether anything was sent.
  std::size_t logged() const { return tb_->log().size(); }
  // The log holds bodies as text, so they are parsed to compare by content and not by member
  // order. Null when the path was never requested.
  json last_body(const std::string& path) const {
    auto sent = tb_->requests_to(path);
    if (sent.empty()) return nullptr;
    return json::parse(sent.back()["body"].get<std::string>());
  }
  // Logs in by e-mail with the code from the mail log; the account is then imported.
  json login(const std::string& email, std::optional<std::string> invite = std::nullopt) {
    // The start call has to come first: it causes the mail from which last_mail_code then takes
    // the code.
    auto sent = run_sync(rt_, backend::email_login_start(handle_, email));
    EXPECT_TRUE(sent) << sent.error().chain();
    auto r = run_sync(rt_, backend::email_login_verify(handle_, {email, tb_->last_mail_code(email), invite, "manual"}));
    // EXPECT does not stop the helper, so a failed login still reaches the return and must not be
    // dereferenced. Dumping and parsing again turns ordered_json into plain json, which the tests
    // compare with.
    EXPECT_TRUE(r) << r.error().chain();
    return r ? json::parse(r->dump()) : json(nullptr);
  }
};

TEST(EmailCodeStatus, FromEachKindOfOutcome) {
  using backend::EmailCodeStatus;
  struct Case {
    const char* name;
    kit::Result<json> outcome;
    std::optional<EmailCodeStatus> want;  // none: the error comes back
  };
  // Figures are judged singly, so a bad resend_after leaves a good expires_in of 300 alone. 30.0
  // is refused although it is whole, because it is stored as a float. The int literals are stored
  // as signed, so these rows take the signed branch of positive_count. The last row is the only
  // one without a wanted status: a refusal, unlike a lost answer, stays an error.
  const Case cases[] = {
      {"figures given", json{{"ok", true}, {"resend_after", 45}, {"expires_in", 900}}, EmailCodeStatus{45, 900, false}},
      {"zero", json{{"ok", true}, {"resend_after", 0}, {"expires_in", 300}}, EmailCodeStatus{60, 300, false}},
      {"with a fraction", json{{"ok", true}, {"resend_after", 30.0}}, EmailCodeStatus{60, 600, false}},
      {"as text", json{{"ok", true}, {"expires_in", "900"}}, EmailCodeStatus{60, 600, false}},
      {"negative", json{{"ok", true}, {"resend_after", -5}}, EmailCodeStatus{60, 600, false}},
      {"ok false", json{{"ok", false}}, EmailCodeStatus{60, 600, true}},
      {"ok missing", json::object(), EmailCodeStatus{60, 600, true}},
      {"not an object", json(nullptr), EmailCodeStatus{60, 600, true}},
      {"answer lost", kit::fail(net::no_answer("lost")), EmailCodeStatus{60, 600, true}},
      {"refused", kit::fail("验证码发送太频繁"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = backend::email_code_status_from(c.outcome, "/v1/account/email/start");
    // The ASSERT stops the test before an error could be dereferenced as a status.
    if (c.want) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "验证码发送太频繁");
    }
  }
}

TEST(InviteOutcome, ObjectAndArrayForms) {
  using backend::InviteOutcome;
  struct Case {
    const char* name;
    json value;
    std::optional<InviteOutcome> want;
  };
  // The first rows cover both layouts and show that unknown object members are ignored; the rest
  // each break one rule and must give nullopt as a whole. json::array is spelled out so that no
  // brace list is taken for an object.
  const Case cases[] = {
      {"object refused", json{{"ok", false}, {"message", "邀请码不存在"}}, InviteOutcome{false, "邀请码不存在", {}}},
      {"object rewarded", json{{"ok", true}, {"reward", {"7 天会员", "100 积分"}}, {"extra", 1}},
       InviteOutcome{true, std::nullopt, {"7 天会员", "100 积分"}}},
      {"array of one", json::array({true}), InviteOutcome{true, std::nullopt, {}}},
      {"array of three", json::array({false, nullptr, json::array({"x"})}), InviteOutcome{false, std::nullopt, {"x"}}},
      {"array of four", json::array({true, nullptr, json::array(), 1}), std::nullopt},
      {"empty array", json::array(), std::nullopt},
      {"ok missing", json{{"message", "m"}}, std::nullopt},
      {"ok not boolean", json{{"ok", 1}}, std::nullopt},
      {"message a number", json{{"ok", true}, {"message", 3}}, std::nullopt},
      {"reward not texts", json{{"ok", true}, {"reward", {1}}}, std::nullopt},
      {"a text", json("ok"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::invite_outcome_from(c.value), c.want) << c.name;
}

TEST(LoginBody, InviteOnlyWhenNotBlank) {
  struct Case {
    std::optional<std::string> invite, source;
    json want;
  };
  // A blank invite must also drop its source, as the first row shows. An empty and an absent
  // source both leave invite_source out while the invite itself is still sent.
  const Case cases[] = {
      {"   ", "manual", {{"email", "a@b.c"}, {"code", "123"}}},
      {" 654321 ", "manual", {{"email", "a@b.c"}, {"code", "123"}, {"invite", "654321"}, {"invite_source", "manual"}}},
      {"654321", "", {{"email", "a@b.c"}, {"code", "123"}, {"invite", "654321"}}},
      {"654321", std::nullopt, {{"email", "a@b.c"}, {"code", "123"}, {"invite", "654321"}}},
      {std::nullopt, "manual", {{"email", "a@b.c"}, {"code", "123"}}},
  };
  // The newline and the ideographic space U+3000 around the inputs check that e-mail and code are
  // trimmed of more than plain spaces.
  for (const auto& c : cases) EXPECT_EQ(backend::email_login_body({" a@b.c\n", "\u3000123 ", c.invite, c.source}), c.want);
}

// Refusals that send nothing: the request log does not grow.
TEST_F(Calls, FormChecksSendNothing) {
  // With an account in place, an unchanged log is due to the form checks; without one the calls
  // would send nothing anyway.
  import_testbed_code();
  // One character over the limit of 40 for plan ids.
  const std::string plan41(41, 'a');
  struct Case {
    const char* name;
    // Each call is wrapped so that it runs in the loop, after the log has been counted, and not
    // while the table is being built.
    std::function<kit::Result<json>()> run;
    std::string text;
  };
  const Case cases[] = {
      {"method in another letter case",
       [&] { return run_sync(rt_, backend::pay_create(handle_, {std::nullopt, 30.0, "r-1", "WeChat"})); }, "付款方式不对"},
      {"unknown method", [&] { return run_sync(rt_, backend::pay_create(handle_, {"p30", std::nullopt, "r-1", "card"})); },
       "付款方式不对"},
      {"plan id of 41 characters, bad method too",
       [&] { return run_sync(rt_, backend::pay_create_plan(handle_, plan41, "r-1", "WeChat")); }, "套餐不对"},
      {"plan id with a blank", [&] { return run_sync(rt_, backend::pay_create_plan(handle_, "basic month", "r-1", {})); },
       "套餐不对"},
      {"plan id with a slash", [&] { return run_sync(rt_, backend::pay_create_plan(handle_, "basic/month", "r-1", {})); },
       "套餐不对"},
      {"good plan, method in another letter case", [&] { return run_sync(rt_, backend::pay_create_plan(handle_, "basic-month", "r-1", "Alipay")); },
       "付款方式不对"},
      {"order id with a slash", [&] { return run_sync(rt_, backend::pay_order(handle_, "ord/1")); }, "订单号不对"},
      {"order id with a dot", [&] { return run_sync(rt_, backend::pay_order(handle_, "ord.1")); }, "订单号不对"},
      {"empty order id", [&] { return run_sync(rt_, backend::pay_order(handle_, "")); }, "订单号不对"},
      {"order id of 65", [&] { return run_sync(rt_, backend::pay_order(handle_, std::string(65, 'a'))); }, "订单号不对"},
  };
  // Counted after the import, so requests made by the import itself do not matter.
  const auto before = logged();
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // " 12345" and "12345 " are six bytes long and fail on the blank, which shows that invite_check
  // does not trim. The Arabic-Indic digits take two bytes each and fail on length.
  for (const char* code : {"12345", "1234567", "012345", " 12345", "12345 ", "١٢٣٤٥٦", "12a456"}) {
    auto r = run_sync(rt_, backend::invite_check(handle_, code));
    // A malformed code resolves to false; it must not surface as an error.
    ASSERT_TRUE(r) << code;
    EXPECT_FALSE(*r) << code;
  }
  EXPECT_EQ(logged(), before) << "nothing was sent";
}

TEST_F(Calls, WithoutAnAccountNothingIsSent) {
  using Run = std::function<kit::Result<json>()>;
  // Covers plain reads as well as calls with steps after the request. invite_bind must not go on
  // to read the record and purchase_card must not start a sync, because the missing account is a
  // definite error and not a lost answer.
  const Run runs[] = {
      [&] { return run_sync(rt_, backend::get_account(handle_)); },
      [&] { return run_sync(rt_, backend::invite_info(handle_)); },
      [&] { return run_sync(rt_, backend::invite_bind(handle_, "123456", {})); },
      [&] { return run_sync(rt_, backend::pay_options(handle_)); },
      [&] { return run_sync(rt_, backend::membership_status(handle_)); },
      [&] { return run_sync(rt_, backend::pay_orders(handle_)); },
      [&] { return run_sync(rt_, backend::purchase_card(handle_, "card-7")); },
      [&] { return run_sync(rt_, backend::account_email_verify(handle_, "a@b.c", "1")); },
  };
  for (const auto& run : runs) {
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "还没有导入激活码");
  }
  // No account is imported in this test, so the log can be compared with zero directly.
  EXPECT_EQ(logged(), 0u);
}

TEST_F(Calls, AccountAndEmailBinding) {
  import_testbed_code();
  auto account = run_sync(rt_, backend::get_account(handle_));
  ASSERT_TRUE(account) << account.error().chain();
  for (const char* member : {"line", "assistant", "cards", "ledger", "available", "balance", "plan_points", "max_devices",
                             "points_per_yuan", "email"})
    EXPECT_TRUE(account->contains(member)) << member;

  auto sent = run_sync(rt_, backend::account_email_start(handle_, "  me@example.com \n"));
  ASSERT_TRUE(sent) << sent.error().chain();
  // These figures equal the fallback ones; unconfirmed being false is what tells a real answer
  // from a lost one.
  EXPECT_EQ(*sent, (backend::EmailCodeStatus{60, 600, false}));
  EXPECT_EQ(last_body("/v1/account/email/start"), (json{{"email", "me@example.com"}}));

  auto wrong = run_sync(rt_, backend::account_email_verify(handle_, "me@example.com", "000000x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "验证码不对");
  // The blank in front of the right code checks that the code is trimmed before it is sent.
  auto right = run_sync(rt_, backend::account_email_verify(handle_, "me@example.com", " " + tb_->last_mail_code("me@example.com")));
  ASSERT_TRUE(right) << right.error().chain();
  EXPECT_EQ((*right)["email"], "me@example.com");
  EXPECT_TRUE(right->contains("account")) << "the whole reply";

  // A 200 with ok:true but an empty email must not pass as a binding. It has to come back as a
  // no-answer error with the text for this path.
  tb_->set_faults({{"/v1/account/email/verify", {{"status", 200}, {"json", {{"ok", true}, {"email", ""}}}}}});
  auto hollow = run_sync(rt_, backend::account_email_verify(handle_, "me@example.com", "1"));
  ASSERT_FALSE(hollow);
  EXPECT_TRUE(net::is_no_answer(hollow.error()));
  EXPECT_EQ(hollow.error().message(), "网络不太稳，没等到结果。请再点一次；要是提示验证码过期了，就重新获取一个");

  // A refusal keeps the server's own message, in contrast to the cut connection below.
  tb_->set_faults({{"/v1/account/email/start", {{"status", 429}, {"json", {{"message", "发送太频繁"}}}}}});
  auto busy = run_sync(rt_, backend::account_email_start(handle_, "me@example.com"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "发送太频繁");
  // The same loss that is an error for the verify call is a success here, marked unconfirmed,
  // since the mail may be on its way.
  tb_->set_faults({{"/v1/account/email/start", {{"cut", true}}}});
  auto lost = run_sync(rt_, backend::account_email_start(handle_, "me@example.com"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, (backend::EmailCodeStatus{60, 600, true}));
}

TEST_F(Calls, EmailLoginImportsTheAccountAndReportsTheInvitation) {
  struct Case {
    const char* name;
    std::optional<std::string> invite;
    // Compared after the helper has parsed the result, so a null message must be present as a key,
    // while reward must be missing when there is none.
    json want_invite;
  };
  const Case cases[] = {
      {"no invitation", std::nullopt, nullptr},
      {"a good code", tb_->info().invite_code, {{"ok", true}, {"message", nullptr}, {"reward", {"7 天会员"}}}},
      {"an unknown code", "999999", {{"ok", false}, {"message", "邀请码不存在"}}},
  };
  // Gives every case a fresh address, so that created is true each time. The repeated login with
  // user1 below relies on this numbering.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "user" + std::to_string(++n) + "@example.com";
    json r = login(email, c.invite);
    EXPECT_EQ(r["created"], true);
    EXPECT_EQ(r["invite"], c.want_invite);
    // The reported id has to be that of the account now stored, which shows the import ran before
    // the result was returned.
    EXPECT_EQ(r["user_id"], profiles_.snapshot()->meta.user_id) << "the imported account";
    // The stored token must differ from the testbed's own, so the account really came from this
    // login.
    EXPECT_NE(accounts_.snapshot()->token, tb_->info().token);
  }
  json again = login("user1@example.com");
  EXPECT_EQ(again["created"], false);

  // An empty activation text leaves nothing to import, so the login fails with the no-answer text
  // instead of trying the import.
  tb_->set_faults({{"/v1/auth/email/verify", {{"status", 200}, {"json", {{"activation", ""}}}}}});
  auto hollow = run_sync(rt_, backend::email_login_verify(handle_, {"a@b.c", "1", {}, {}}));
  ASSERT_FALSE(hollow);
  EXPECT_EQ(hollow.error().message(), "网络不太稳，没等到结果。请再点一次；要是提示验证码过期了，就重新获取一个");
  // A bare 400 carries no message, so a general text appears in its place.
  tb_->set_faults({{"/v1/auth/email/verify", {{"status", 400}}}});
  auto refused = run_sync(rt_, backend::email_login_verify(handle_, {"a@b.c", "1", {}, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "服务器暂时出了点问题，稍后再试");
  // Clears the faults, so the refusal that follows is the testbed's own judgement of the code.
  tb_->set_faults(json::object());
  auto wrong = run_sync(rt_, backend::email_login_verify(handle_, {"a@b.c", "1", {}, {}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "验证码不对");
}

TEST_F(Calls, InvitationCheckWorksWithoutAnAccount) {
  struct Case {
    const char* name;
    json fault;  // on the check's path
    // Holds either the wanted answer or the wanted error. Only a 200 and a 404 may turn into a
    // bool; the 500 rows must stay errors, with the server's message if there is one and the bare
    // status otherwise.
    kit::Result<bool> want;
  };
  const std::string known = tb_->info().invite_code;
  const std::string path = "/v1/invite/" + known;
  const Case cases[] = {
      {"known", json::object(), true},
      {"ok false", {{"status", 200}, {"json", {{"ok", false}}}}, false},
      {"empty body", {{"status", 200}, {"text", ""}}, false},
      {"404", {{"status", 404}}, false},
      {"500 with message", {{"status", 500}, {"json", {{"message", "维护中"}}}}, kit::fail("维护中")},
      {"500 bare", {{"status", 500}}, kit::fail("服务器返回 500")},
  };
  for (const auto& c : cases) {
    // An empty fault stands for none and clears what the row before had set.
    tb_->set_faults(c.fault.empty() ? json::object() : json{{path, c.fault}});
    auto r = run_sync(rt_, backend::invite_check(handle_, known));
    // Both sides must agree on success first, as the lines below dereference r and want together.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r) EXPECT_EQ(*r, *c.want) << c.name;
    else EXPECT_EQ(r.error().message(), c.want.error().message()) << c.name;
  }
  tb_->set_faults(json::object());
  // This code has the right form, so unlike the malformed ones it is sent, and the server decides.
  auto unknown = run_sync(rt_, backend::invite_check(handle_, "999999"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // The check has to go out without credentials in every case above.
  for (const auto& sent : tb_->requests_to(path)) EXPECT_FALSE(sent["headers"].contains("authorization"));
}

TEST_F(Calls, BindResolvesOrRefusesByTheRecordWhenTheAnswerIsLost) {
  struct Case {
    const char* name;
    json fault;
    bool bound;
  };
  // "cut_after" drops the answer once the server has acted, "cut" before it acts. Only the first
  // leaves a bind in the record, which is how invite_bind tells two losses apart that look the
  // same to the client.
  const Case cases[] = {
      {"cut after the bind took effect", {{"cut_after", true}, {"times", 1}}, true},
      {"cut before it did", {{"cut", true}, {"times", 1}}, false},
      {"200 without bound", {{"status", 200}, {"json", {{"ok", true}}}, {"times", 1}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A binding stays with its account, so each case needs a new one.
    login("binder" + std::to_string(++n) + "@example.com");
    tb_->set_faults({{"/v1/invite/bind", c.fault}});
    auto r = run_sync(rt_, backend::invite_bind(handle_, " " + tb_->info().invite_code + " ", std::nullopt));
    EXPECT_EQ(last_body("/v1/invite/bind"), (json{{"code", tb_->info().invite_code}, {"source", "manual"}}));
    // The log runs on across the cases: after case n there must be exactly n bind requests. One
    // more would mean that a lost answer had been sent again.
    EXPECT_EQ(tb_->requests_to("/v1/invite/bind").size(), static_cast<std::size_t>(n)) << "sent once";
    if (c.bound) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_TRUE((*r)["bound"].is_object());
    } else {
      ASSERT_FALSE(r);
      // The caller is told that the result is unknown, not that the bind was refused.
      EXPECT_TRUE(net::is_no_answer(r.error()));
      EXPECT_EQ(r.error().message(), "网络不太稳，没等到结果。先刷新看看办成了没有，没有再试一次");
    }
  }
  tb_->set_faults(json::object());
  // The account from the last case is still unbound, because the canned 200 replaced the real
  // handling. An empty source is sent as it is; only an absent one becomes "manual".
  auto ok = run_sync(rt_, backend::invite_bind(handle_, tb_->info().invite_code, ""));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(last_body("/v1/invite/bind")["source"], "");
  // A second bind is refused outright, and that message must come through even though the record
  // now shows a binding.
  auto twice = run_sync(rt_, backend::invite_bind(handle_, tb_->info().invite_code, {}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "已经绑定过邀请码了");
  auto info = run_sync(rt_, backend::invite_info(handle_));
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)["bound"].is_object());
}

TEST_F(Calls, MembershipAndOrders) {
  import_testbed_code();
  auto options = run_sync(rt_, backend::pay_options(handle_));
  ASSERT_TRUE(options) << options.error().chain();
  EXPECT_TRUE((*options)["packages"].is_array());
  auto membership = run_sync(rt_, backend::membership_status(handle_));
  ASSERT_TRUE(membership) << membership.error().chain();
  EXPECT_EQ(tb_->requests_to("/v1/membership").back()["query"], "?platform=mac");

  struct Case {
    const char* name;
    backend::PayCreate order;
    json body;
  };
  // An empty package and an empty method must leave their keys out entirely, which comparing whole
  // bodies proves.
  const Case cases[] = {
      {"empty package, 30 yuan", {"", 30.0, "r-1", std::nullopt}, {{"platform", "mac"}, {"request_id", "r-1"}, {"yuan", 30.0}}},
      {"package, empty method", {"p30", std::nullopt, "r-2", ""}, {{"platform", "mac"}, {"request_id", "r-2"}, {"package", "p30"}}},
      {"alipay", {"p100", std::nullopt, "r-3", "alipay"},
       {{"platform", "mac"}, {"request_id", "r-3"}, {"package", "p100"}, {"method", "alipay"}}},
  };
  for (const auto& c : cases) {
    auto r = run_sync(rt_, backend::pay_create(handle_, c.order));
    ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
    EXPECT_EQ((*r)["order"]["status"], "pending") << c.name;
    EXPECT_EQ(last_body("/v1/pay/orders"), c.body) << c.name;
  }
  // Looks at the raw text because parsed JSON treats 30 and 30.0 as equal. The first request in
  // the log is the 30 yuan row.
  EXPECT_NE(tb_->requests_to("/v1/pay/orders").front()["body"].get<std::string>().find("\"yuan\":30.0"), std::string::npos);

  // 11 characters plus 29 underscores make 40, the longest id the form check lets through. The
  // refusal is therefore the server's and not the local one.
  const std::string plan40 = "basic-month" + std::string(29, '_');
  auto unknown_plan = run_sync(rt_, backend::pay_create_plan(handle_, plan40, "r-4", {}));
  ASSERT_FALSE(unknown_plan);
  EXPECT_EQ(unknown_plan.error().message(), "没有这个套餐") << "40 characters are sent";
  auto plan = run_sync(rt_, backend::pay_create_plan(handle_, "basic-month", "r-5", "wechat"));
  ASSERT_TRUE(plan) << plan.error().chain();
  const std::string id = (*plan)["order"]["id"];
  EXPECT_EQ((*plan)["order"]["plan"]["id"], "basic-month");

  // Stands in for the payment itself, so the order and the membership can be read in their paid
  // state.
  tb_->change_orders({{"id", id}, {"status", "paid"}});
  auto paid = run_sync(rt_, backend::pay_order(handle_, id));
  ASSERT_TRUE(paid) << paid.error().chain();
  EXPECT_EQ((*paid)["order"]["status"], "paid");
  auto after = run_sync(rt_, backend::membership_status(handle_));
  EXPECT_EQ((*after)["current"]["tier"], "basic");

  const std::string first = (*run_sync(rt_, backend::pay_orders(handle_)))["orders"][1]["id"];
  tb_->change_orders({{"id", first}, {"expire", true}});
  EXPECT_EQ((*run_sync(rt_, backend::pay_order(handle_, first)))["order"]["status"], "closed");
  // Three orders by package or amount, two by plan including the refused one, and one listing make
  // six. Requests for a single order go to a longer path and are not counted.
  EXPECT_EQ(tb_->requests_to("/v1/pay/orders").size(), 6u);
  EXPECT_EQ(tb_->requests_to("/v1/pay/orders").back()["query"], "?limit=20");

  // 64 is the longest order id allowed, so it reaches the server, and the count below confirms
  // that it was sent once.
  auto missing = run_sync(rt_, backend::pay_order(handle_, std::string(64, 'z')));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "没有这个订单");
  EXPECT_EQ(tb_->requests_to("/v1/pay/orders/" + std::string(64, 'z')).size(), 1u);
}

TEST_F(Calls, ACardIsChargedOncePerPurchase) {
  import_testbed_code();
  // Two addresses of the same backend; the first answer is cut after the server charged.
  const std::string second = "http://localhost:" + std::to_string(tb_->info().port);
  // The second address goes into the stored account, the cached profile and the profile the
  // testbed serves, so all three still agree after the sync that follows a purchase.
  accounts_.update([&](backend::Account& a) { a.endpoints.push_back(second); });
  profiles_.update([&](backend::CachedProfile& p) { p.meta.endpoints = accounts_.snapshot()->endpoints; });
  tb_->set_profile({{"merge", {{"endpoints", accounts_.snapshot()->endpoints}}}});
  // Kept for the comparison after the purchase: a later expiry in the stored profile shows that
  // the sync ran.
  const std::string expires_before = profiles_.snapshot()->meta.expires_at.value_or("");

  // The server charges on the first request and only the answer is lost, which forces a second
  // attempt for a purchase that has already been made.
  tb_->set_faults({{"/v1/line/purchase", {{"cut_after", true}, {"times", 1}}}});
  auto bought = run_sync(rt_, backend::purchase_card(handle_, "card-7"));
  ASSERT_TRUE(bought) << bought.error().chain();
  // The next purchase below brings 430 down to 360, so the card costs 70. Had the repeated request
  // been charged too, the balance would be 360 already here.
  EXPECT_EQ((*bought)["balance"], 430) << "the reply's account alone";
  auto sent = tb_->requests_to("/v1/line/purchase");
  ASSERT_EQ(sent.size(), 2u);
  // The host header shows that the second attempt went to the added address and not to the first
  // one again.
  EXPECT_EQ(sent[1]["headers"]["host"], "localhost:" + std::to_string(tb_->info().port));
  const json body0 = json::parse(sent[0]["body"].get<std::string>());
  const json body1 = json::parse(sent[1]["body"].get<std::string>());
  // The body is built once, before sending, so both attempts carry one request_id, and that is how
  // the server recognises the repeat.
  EXPECT_EQ(body0, body1) << "the same request id on the next endpoint";
  const std::string id = body0["request_id"];
  EXPECT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("desk-"));
  // The search starts after the five characters of "desk-", which are not all hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // Passing an empty object changes nothing here; the call is used to read the testbed's list of
  // purchases.
  EXPECT_EQ(tb_->change_orders(json::object())["purchases"].size(), 1u) << "charged once";
  EXPECT_GT(profiles_.snapshot()->meta.expires_at.value_or(""), expires_before) << "synced after buying";

  tb_->set_faults(json::object());
  auto again = run_sync(rt_, backend::purchase_card(handle_, "card-7"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["balance"], 360);
  // Three requests have been logged by now, two for the first purchase and one for the second. The
  // set folds the repeat, leaving one id for each purchase.
  std::set<std::string> ids;
  for (const auto& s : tb_->requests_to("/v1/line/purchase")) ids.insert(json::parse(s["body"].get<std::string>())["request_id"]);
  EXPECT_EQ(ids.size(), 2u) << "two purchases, two ids";

  tb_->change_account({{"balance", 10}});
  // Taken after the earlier purchases have synced, so any further profile request would come from
  // the refused one.
  const auto fetches = tb_->requests_to("/v1/profile").size();
  auto poor = run_sync(rt_, backend::purchase_card(handle_, "card-30"));
  ASSERT_FALSE(poor);
  EXPECT_EQ(poor.error().message(), "余额不足");
  EXPECT_EQ(tb_->requests_to("/v1/profile").size(), fetches) << "a refusal starts no sync";
}

TEST_F(Calls, APurchaseWithoutAccountMemberResolvesWithTheWholeReply) {
  import_testbed_code();
  // A good reply that lacks the account member, so there is nothing to unwrap and the caller must
  // receive the reply as it came.
  tb_->set_faults({{"/v1/line/purchase", {{"status", 200}, {"json", {{"ok", true}, {"note", "x"}}}}}});
  auto r = run_sync(rt_, backend::purchase_card(handle_, "card-7"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"ok", true}, {"note", "x"}}));
}

}  // namespace
