// The account, e-mail login, invitation and payment calls: form checks before anything is
// sent, the request bodies, and the few rules applied to the replies.
#include <cmath>

#include <fmt/format.h>

#include "backend/api.h"
#include "backend/backend.h"
#include "backend/profile.h"
#include "net/http.h"
#include "kit/text.h"
#include "kit/codec.h"
#include "kit/log.h"

namespace backend {

namespace {

constexpr const char* kTarget = "virelo::backend::calls";

using Json = nlohmann::json;

// The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw from dump()
// on such text. Non-ASCII characters stay as they are, and the -1 indent keeps the body on one
// line.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// api_call with the handle's context; every argument is a named value before the co_await.
asio::awaitable<kit::Result<Json>> call(BackendHandle h, std::string path, std::optional<std::string> body, bool once) {
  // The request works on its own copy of the context. The once flag is handed on unchanged:
  // callers pass true for the e-mail and invitation posts, and false for reads and for posts whose
  // body carries a request_id.
  BackendContext ctx = h->ctx;
  auto pending = api_call(std::move(ctx), std::move(path), std::move(body), once);
  auto r = co_await std::move(pending);
  co_return r;
}

// Used by the two e-mail login calls, which run before there is an account to call as.
asio::awaitable<kit::Result<Json>> public_call(BackendHandle h, std::string path, Json body) {
  BackendContext ctx = h->ctx;
  auto pending = public_api_call(std::move(ctx), std::move(path), std::move(body));
  auto r = co_await std::move(pending);
  co_return r;
}

asio::awaitable<kit::Result<Json>> get(BackendHandle h, std::string path) {
  auto pending = call(std::move(h), std::move(path), std::nullopt, false);
  auto r = co_await std::move(pending);
  co_return r;
}

// An asio awaitable does not start until it is awaited, so body is read only then. The reference
// must therefore stay valid through the caller's co_await; callers keep the body as a local of
// their own coroutine.
asio::awaitable<kit::Result<Json>> post(BackendHandle h, std::string path, const Json& body, bool once) {
  std::optional<std::string> bytes = compact(body);
  auto pending = call(std::move(h), std::move(path), std::move(bytes), once);
  auto r = co_await std::move(pending);
  co_return r;
}

// A JSON unsigned integer of at least 1 (written without fraction or exponent).
std::optional<std::uint64_t> positive_count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores a number without a minus sign as unsigned, but a value built in C++ from an
  // int, such as 45, is stored as signed. Both kinds are read, and 0 fails either way.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v >= 1 ? std::optional(v) : std::nullopt;
  }
  // Checked before the cast, since -5 converted to unsigned would become a huge valid count.
  auto v = it->get<std::int64_t>();
  return v >= 1 ? std::optional(static_cast<std::uint64_t>(v)) : std::nullopt;
}

// Strict on purpose of type: a missing key, the number 1, the text "true" or a value that is no
// object all give false, and nothing throws.
bool is_true(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool has_object(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object();
}

// Folds missing, wrongly typed and empty into nullopt, so callers need one test before using the
// text.
std::optional<std::string> nonempty_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Strips Unicode blanks as well as ASCII ones, such as the ideographic space U+3000 that an input
// method can leave around a code.
std::string trimmed(std::string_view s) { return std::string(kit::trim_unicode(s)); }

}  // namespace

// --- Account and e-mail codes ----------------------------------------------------------------

nlohmann::ordered_json email_code_status_json(const EmailCodeStatus& s) {
  // ordered_json keeps the members in the order they are inserted here, where plain Json would
  // sort them by key.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["resend_after"] = s.resend_after;
  j["expires_in"] = s.expires_in;
  j["unconfirmed"] = s.unconfirmed;
  return j;
}

// Splits outcomes by whether the mail may have gone out. A lost answer or a 200 without ok:true
// leaves that open, so it comes back as a success with unconfirmed set, and the user can still
// type a code. A plain refusal stays an error. With ok:true the reply's figures are used.
kit::Result<EmailCodeStatus> email_code_status_from(const kit::Result<Json>& outcome, std::string_view path) {
  EmailCodeStatus maybe{60, 600, true};
  if (!outcome) {
    if (net::is_no_answer(outcome.error())) return maybe;
    return kit::fail(outcome.error());
  }
  if (!is_true(*outcome, "ok")) {
    VLOG_WARN(kTarget, "{}: 200 without ok:true", path);
    return maybe;
  }
  EmailCodeStatus s;
  // Each figure falls back separately: resend_after 0 with expires_in 300 gives 60 and 300.
  s.resend_after = positive_count(*outcome, "resend_after").value_or(60);
  s.expires_in = positive_count(*outcome, "expires_in").value_or(600);
  s.unconfirmed = false;
  return s;
}

asio::awaitable<kit::Result<Json>> get_account(BackendHandle h) {
  auto pending = get(std::move(h), "/v1/account");
  auto r = co_await std::move(pending);
  co_return r;
}

asio::awaitable<kit::Result<EmailCodeStatus>> account_email_start(BackendHandle h, std::string email) {
  const std::string path = "/v1/account/email/start";
  Json body = {{"email", trimmed(email)}};
  auto pending = post(std::move(h), path, body, true);
  auto r = co_await std::move(pending);
  co_return email_code_status_from(r, path);
}

// Returns the whole reply, but only if it has ok:true and a non-empty email. Unlike the start
// call, an unclear answer is an error here, of the same no-answer kind as a lost reply, because
// there is no harmless default for whether the address was bound.
asio::awaitable<kit::Result<Json>> account_email_verify(BackendHandle h, std::string email, std::string code) {
  const std::string path = "/v1/account/email/verify";
  Json body = {{"email", trimmed(email)}, {"code", trimmed(code)}};
  auto pending = post(std::move(h), path, body, true);
  auto r = co_await std::move(pending);
  if (!r) co_return kit::fail(std::move(r.error()));
  if (is_true(*r, "ok") && nonempty_text(*r, "email")) co_return std::move(*r);
  VLOG_WARN(kTarget, "{}: unexpected 200 reply", path);
  co_return kit::fail(net::no_answer(uncertain_message(path)));
}

// --- E-mail login ----------------------------------------------------------------------------

std::optional<InviteOutcome> invite_outcome_from(const Json& v) {
  // Both reply layouts are reduced to these three pointers, so the type checks below are written
  // once. Null means absent. They point into v and are valid only while v is.
  const Json* ok = nullptr;
  const Json* message = nullptr;
  const Json* reward = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("ok"); it != v.end()) ok = &*it;
    if (auto it = v.find("message"); it != v.end()) message = &*it;
    if (auto it = v.find("reward"); it != v.end()) reward = &*it;
  } else if (v.is_array() && !v.empty() && v.size() <= 3) {
    // Array form, read by position: [false, null, ["x"]] is a refusal without a message and with
    // one reward. One to three entries are accepted; four or none give nullopt.
    ok = &v[0];
    if (v.size() > 1) message = &v[1];
    if (v.size() > 2) reward = &v[2];
  } else {
    return std::nullopt;
  }
  // ok is the one required member; message and reward may be left out.
  if (!ok || !ok->is_boolean()) return std::nullopt;
  InviteOutcome out;
  out.ok = ok->get<bool>();
  // A null message counts as absent, while any other non-text value voids the whole outcome.
  if (message && !message->is_null()) {
    if (!message->is_string()) return std::nullopt;
    out.message = message->get<std::string>();
  }
  // A reward that is present has to be an array, so null does not pass here as it does for
  // message. One entry that is not text voids the outcome rather than being skipped.
  if (reward) {
    if (!reward->is_array()) return std::nullopt;
    for (const auto& r : *reward) {
      if (!r.is_string()) return std::nullopt;
      out.reward.push_back(r.get<std::string>());
    }
  }
  return out;
}

namespace {

// message is always written, as null when there is none, but reward is left out when empty.
// Readers must expect the key to be missing.
nlohmann::ordered_json invite_outcome_json(const InviteOutcome& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = o.ok;
  j["message"] = o.message ? nlohmann::ordered_json(*o.message) : nlohmann::ordered_json(nullptr);
  if (!o.reward.empty()) j["reward"] = o.reward;
  return j;
}

}  // namespace

// The source is sent only along with an invitation: a blank invite drops both. " 654321 " goes out
// as "654321", while the source is passed on untrimmed.
Json email_login_body(const LoginRequest& r) {
  Json body = {{"email", trimmed(r.email)}, {"code", trimmed(r.code)}};
  if (r.invite) {
    std::string invite = trimmed(*r.invite);
    if (!invite.empty()) {
      body["invite"] = invite;
      if (r.invite_source && !r.invite_source->empty()) body["invite_source"] = *r.invite_source;
    }
  }
  return body;
}

asio::awaitable<kit::Result<EmailCodeStatus>> email_login_start(BackendHandle h, std::string email) {
  const std::string path = "/v1/auth/email/start";
  Json body = {{"email", trimmed(email)}};
  auto pending = public_call(std::move(h), path, std::move(body));
  auto r = co_await std::move(pending);
  co_return email_code_status_from(r, path);
}

// Checks the code with the server, imports the account named by the reply's activation text, and
// only then builds the result. A returned value therefore means that the import succeeded. The
// handle is copied into the first call because the import needs it again.
asio::awaitable<kit::Result<nlohmann::ordered_json>> email_login_verify(BackendHandle h, LoginRequest request) {
  const std::string path = "/v1/auth/email/verify";
  Json body = email_login_body(request);
  auto pending = public_call(h, path, std::move(body));
  auto r = co_await std::move(pending);
  if (!r) co_return kit::fail(std::move(r.error()));
  // Without this text there is nothing to import, so a 200 lacking it is treated like an answer
  // that never came.
  auto activation = nonempty_text(*r, "activation");
  if (!activation) co_return kit::fail(net::no_answer(uncertain_message(path)));

  auto importing = import_enrolment_code(h, std::move(*activation));
  auto imported = co_await std::move(importing);
  if (!imported) co_return kit::fail(std::move(imported.error()));

  // nonempty_text yields a value only for an object, so the lookups below can rely on reply being
  // one.
  const Json& reply = *r;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto user = reply.find("user_id");
  // The imported account's id stands in when the reply gives none as text.
  out["user_id"] = user != reply.end() && user->is_string() ? user->get<std::string>() : imported->user_id;
  auto created = reply.find("created");
  const bool is_new = created != reply.end() && created->is_boolean() && created->get<bool>();
  out["created"] = is_new;
  std::optional<InviteOutcome> invite;
  // A malformed invitation part does not undo the login; it is reported as null, just like an
  // absent one.
  if (auto it = reply.find("invite"); it != reply.end()) invite = invite_outcome_from(*it);
  out["invite"] = invite ? invite_outcome_json(*invite) : nlohmann::ordered_json(nullptr);
  VLOG_INFO(kTarget, "email login: user {} (created={}, invite={})", out["user_id"].get<std::string>(), is_new,
            invite ? fmt::format("Some({})", invite->ok) : std::string("None"));
  co_return out;
}

// --- Invitations -----------------------------------------------------------------------------

bool invite_code_form(std::string_view code) {
  // Accepts 100000 to 999999 written in ASCII digits. The length is counted in bytes, so six
  // digits of another script fail already here.
  if (code.size() != 6 || code[0] == '0') return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

asio::awaitable<kit::Result<bool>> invite_check(BackendHandle h, std::string code) {
  // A malformed code is an answer, not an error, and costs no request. What passes is digits only
  // and can be appended to the path without escaping.
  if (!invite_code_form(code)) co_return false;
  BackendContext ctx = h->ctx;
  std::vector<std::string> bases = api_bases();
  std::string path = "/v1/invite/" + code;
  // Uses api_request directly because the status is needed below. The nullopt in the account's
  // place lets the check run before any account exists.
  auto pending = api_request(std::move(ctx), std::nullopt, std::move(bases), std::move(path), std::nullopt, false);
  ApiOutcome outcome = co_await std::move(pending);
  // A 200 decides by ok, so an empty or odd body means false. A 404 also means an unknown code;
  // every other refusal and failure stays an error, so that a server fault is not shown as a bad
  // code.
  if (auto* v = std::get_if<ApiValue>(&outcome)) co_return is_true(v->value, "ok");
  if (auto* refused = std::get_if<ApiRefused>(&outcome)) {
    if (refused->status == 404) co_return false;
    co_return kit::fail(refused->message ? *refused->message : fmt::format("服务器返回 {}", refused->status));
  }
  co_return kit::fail(std::move(std::get<ApiFailed>(outcome).error));
}

asio::awaitable<kit::Result<Json>> invite_info(BackendHandle h) {
  auto pending = get(std::move(h), "/v1/invite");
  auto r = co_await std::move(pending);
  co_return r;
}

// Sends the bind once and, when the answer leaves the result open, reads the invitation record
// instead of sending again. An absent source becomes "manual"; an empty one is sent as given.
asio::awaitable<kit::Result<Json>> invite_bind(BackendHandle h, std::string code, std::optional<std::string> source) {
  const std::string path = "/v1/invite/bind";
  Json body = {{"code", trimmed(code)}, {"source", source ? *source : std::string("manual")}};
  auto pending = post(h, path, body, true);
  auto r = co_await std::move(pending);
  if (r && has_object(*r, "bound")) co_return std::move(*r);
  // A refusal is a definite answer, so the record is not consulted.
  if (!r && !net::is_no_answer(r.error())) co_return kit::fail(std::move(r.error()));
  if (r) VLOG_WARN(kTarget, "{}: 200 without bound info", path);
  // The bind may have happened: the record tells.
  auto reading = invite_info(h);
  auto record = co_await std::move(reading);
  // Here the caller gets the record rather than the bind's own reply; bound being an object is
  // what both have in common.
  if (record && has_object(*record, "bound")) co_return std::move(*record);
  co_return kit::fail(net::no_answer(uncertain_message(path)));
}

// --- Membership and payments -----------------------------------------------------------------

bool id_form(std::string_view id, std::size_t max) {
  // max is inclusive and counts bytes. The permitted characters need no escaping in a URL, whereas
  // a slash or a dot could change which path is requested.
  if (id.empty() || id.size() > max) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Absent and empty both mean no choice and leave the key out. The match is exact, so "WeChat" is
// refused. On failure body is unchanged.
kit::Status parse_pay_method(Json& body, const std::optional<std::string>& method) {
  if (!method || method->empty()) return {};
  if (*method != "wechat" && *method != "alipay") return kit::fail("付款方式不对");
  body["method"] = *method;
  return {};
}

kit::Result<Json> pay_create_body(const PayCreate& p) {
  Json body = {{"platform", kPayPlatform}, {"request_id", p.request_id}};
  if (auto m = parse_pay_method(body, p.method); !m) return kit::fail(std::move(m.error()));
  if (p.package && !p.package->empty()) body["package"] = *p.package;
  // JSON has no NaN or infinity, so such an amount is sent as an explicit null, which differs from
  // leaving yuan out.
  if (p.yuan) body["yuan"] = std::isfinite(*p.yuan) ? Json(*p.yuan) : Json(nullptr);
  return body;
}

kit::Result<Json> pay_create_plan_body(const std::string& plan, const std::string& request_id,
                                       const std::optional<std::string>& method) {
  // The plan is checked before the method, so when both are wrong the plan's message is the one
  // shown.
  if (!id_form(plan, 40)) return kit::fail("套餐不对");
  Json body = {{"plan", plan}, {"platform", kPayPlatform}, {"request_id", request_id}};
  if (auto m = parse_pay_method(body, method); !m) return kit::fail(std::move(m.error()));
  return body;
}

// "desk-" plus 16 random bytes in hex: 5 + 32 = 37 characters.
std::string card_request_id() { return "desk-" + kit::random_hex(16); }

asio::awaitable<kit::Result<Json>> pay_options(BackendHandle h) {
  auto pending = get(std::move(h), "/v1/pay/options");
  auto r = co_await std::move(pending);
  co_return r;
}

asio::awaitable<kit::Result<Json>> membership_status(BackendHandle h) {
  auto pending = get(std::move(h), fmt::format("/v1/membership?platform={}", kPayPlatform));
  auto r = co_await std::move(pending);
  co_return r;
}

asio::awaitable<kit::Result<Json>> pay_orders(BackendHandle h) {
  auto pending = get(std::move(h), "/v1/pay/orders?limit=20");
  auto r = co_await std::move(pending);
  co_return r;
}

asio::awaitable<kit::Result<Json>> pay_order(BackendHandle h, std::string id) {
  // Must come before the request, as the id becomes a path segment.
  if (!id_form(id, 64)) co_return kit::fail("订单号不对");
  auto pending = get(std::move(h), "/v1/pay/orders/" + id);
  auto r = co_await std::move(pending);
  co_return r;
}

// The request_id is the caller's, unlike in purchase_card, which makes its own. A form error
// returns before anything is sent.
asio::awaitable<kit::Result<Json>> pay_create(BackendHandle h, PayCreate p) {
  auto body = pay_create_body(p);
  if (!body) co_return kit::fail(std::move(body.error()));
  auto pending = post(std::move(h), "/v1/pay/orders", *body, false);
  auto r = co_await std::move(pending);
  co_return r;
}

// Posts to the same path as pay_create; the plan member in the body takes the place of package and
// yuan.
asio::awaitable<kit::Result<Json>> pay_create_plan(BackendHandle h, std::string plan, std::string request_id,
                                                   std::optional<std::string> method) {
  auto body = pay_create_plan_body(plan, request_id, method);
  if (!body) co_return kit::fail(std::move(body.error()));
  auto pending = post(std::move(h), "/v1/pay/orders", *body, false);
  auto r = co_await std::move(pending);
  co_return r;
}

asio::awaitable<kit::Result<Json>> purchase_card(BackendHandle h, std::string card_id) {
  // One id for every attempt of this purchase, so the backend charges it once.
  Json body = {{"card_id", card_id}, {"request_id", card_request_id()}};
  auto pending = post(h, "/v1/line/purchase", body, false);
  auto r = co_await std::move(pending);
  if (!r) co_return kit::fail(std::move(r.error()));
  // The card is already paid for at this point, so a failed sync is only logged. Returning it as
  // an error would make a completed purchase look failed and invite a second one.
  auto syncing = sync_profile(h);
  auto synced = co_await std::move(syncing);
  if (!synced) VLOG_WARN(kTarget, "sync after purchase failed: {}", synced.error().message());
  // {"account": {"balance": 430}} resolves to {"balance": 430}; a reply without that member is
  // returned whole.
  if (r->is_object())
    if (auto it = r->find("account"); it != r->end()) co_return *it;
  co_return std::move(*r);
}

}  // namespace backend
