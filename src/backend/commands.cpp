/*
 * Turns front-end command calls into backend client calls and shapes the results.
 * backend_command_rows binds one handle to a table of named rows, and a row, when invoked, starts
 * the matching coroutine body with a copy of that handle. A body reads its arguments first and
 * rejects on the first one that fails, so the backend is not called with a partly read request. It
 * then moves the handle and values into one backend call, awaits it, and turns the outcome into a
 * reject or a reply. The bodies share no state beyond the handle.
 */
#include "backend/backend.h"

#include "backend/profile.h"

namespace backend {

namespace {

using app::CommandArgs;
using app::CommandResult;
using app::reject;
using app::reply;
using app::reply_null;
using kit::asio::awaitable;

// The bodies take the handle by value, so it lives in their coroutine frames; every call's
// arguments are named locals before its co_await.

template <typename T>
CommandResult answer(const kit::Result<T>& r) {
  // Shared ending for calls whose value can go to reply unchanged. Bodies that must convert the
  // value first, such as those for sync or e-mail codes, do the same error check inline.
  if (!r) return reject(r.error());
  return reply(*r);
}

// The code must be read before the handle is moved away, because h is empty-handed for further use
// once import_enrolment_code has taken it. Success answers with the imported profile's metadata as
// JSON.
awaitable<CommandResult> cmd_import_code(BackendHandle h, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto pending = import_enrolment_code(std::move(h), std::move(*code));
  auto meta = co_await std::move(pending);
  if (!meta) co_return reject(meta.error());
  co_return reply(profile_meta_to_json(*meta));
}

awaitable<CommandResult> cmd_sync_now(BackendHandle h, CommandArgs) {
  auto pending = sync_profile(std::move(h));
  auto synced = co_await std::move(pending);
  if (!synced) co_return reject(synced.error());
  // The sync result goes through sync_result_json, so the reply's shape is decided there and not
  // by reply itself.
  co_return reply(sync_result_json(*synced));
}

awaitable<CommandResult> cmd_get_account(BackendHandle h, CommandArgs) {
  auto pending = get_account(std::move(h));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// First half of attaching an e-mail: it answers with the code status, and the code itself comes
// back later through account_email_verify.
awaitable<CommandResult> cmd_account_email_start(BackendHandle h, CommandArgs args) {
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto pending = account_email_start(std::move(h), std::move(*email));
  auto r = co_await std::move(pending);
  if (!r) co_return reject(r.error());
  co_return reply(email_code_status_json(*r));
}

// The e-mail is passed again along with the code, since nothing from the start command is kept in
// this file between the two calls.
awaitable<CommandResult> cmd_account_email_verify(BackendHandle h, CommandArgs args) {
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto pending = account_email_verify(std::move(h), std::move(*email), std::move(*code));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_logout(BackendHandle h, CommandArgs) {
  auto pending = logout(std::move(h));
  // Nothing logout yields is looked at, so the front end gets null once it completes; the await
  // still matters, as the reply must not go out before then.
  co_await std::move(pending);
  co_return reply_null();
}

// Same flow as account_email_start, but for signing in; the two differ in the backend call they
// make.
awaitable<CommandResult> cmd_email_login_start(BackendHandle h, CommandArgs args) {
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto pending = email_login_start(std::move(h), std::move(*email));
  auto r = co_await std::move(pending);
  if (!r) co_return reject(r.error());
  co_return reply(email_code_status_json(*r));
}

awaitable<CommandResult> cmd_email_login_verify(BackendHandle h, CommandArgs args) {
  LoginRequest request;
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  // For optional arguments the check covers only a failed read. What the result holds, an absent
  // value included, is passed on for the backend to interpret.
  auto invite = args.optional_text("invite");
  if (!invite) co_return reject(invite.error());
  auto source = args.optional_text("inviteSource");
  if (!source) co_return reject(source.error());
  // The request is filled only after all four reads have succeeded. With a bad code and a bad
  // invite together, the caller is told about the code, because it is read first.
  request.email = std::move(*email);
  request.code = std::move(*code);
  request.invite = std::move(*invite);
  request.invite_source = std::move(*source);
  auto pending = email_login_verify(std::move(h), std::move(request));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_invite_check(BackendHandle h, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto pending = invite_check(std::move(h), std::move(*code));
  auto r = co_await std::move(pending);
  if (!r) co_return reject(r.error());
  // The value is wrapped in Json explicitly here, which is why this body does not end in answer.
  co_return reply(kit::Json(*r));
}

awaitable<CommandResult> cmd_invite_info(BackendHandle h, CommandArgs) {
  auto pending = invite_info(std::move(h));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_invite_bind(BackendHandle h, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  // The argument is called "source" here but "inviteSource" in email_login_verify; the front end
  // has to use the matching name for each.
  auto source = args.optional_text("source");
  if (!source) co_return reject(source.error());
  auto pending = invite_bind(std::move(h), std::move(*code), std::move(*source));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_pay_options(BackendHandle h, CommandArgs) {
  auto pending = pay_options(std::move(h));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_membership_status(BackendHandle h, CommandArgs) {
  auto pending = membership_status(std::move(h));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_pay_orders(BackendHandle h, CommandArgs) {
  auto pending = pay_orders(std::move(h));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// Looks up one order by its required id, whereas pay_orders takes no arguments.
awaitable<CommandResult> cmd_pay_order(BackendHandle h, CommandArgs args) {
  auto id = args.text("id");
  if (!id) co_return reject(id.error());
  auto pending = pay_order(std::move(h), std::move(*id));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// Only requestId is required. Package and yuan are both optional and no rule about their
// combination is enforced here, so a call with neither still reaches pay_create.
awaitable<CommandResult> cmd_pay_create(BackendHandle h, CommandArgs args) {
  PayCreate p;
  auto package = args.optional_text("package");
  if (!package) co_return reject(package.error());
  auto yuan = args.optional_number("yuan");
  if (!yuan) co_return reject(yuan.error());
  auto request_id = args.text("requestId");
  if (!request_id) co_return reject(request_id.error());
  auto method = args.optional_text("method");
  if (!method) co_return reject(method.error());
  p.package = std::move(*package);
  p.yuan = *yuan;
  p.request_id = std::move(*request_id);
  p.method = std::move(*method);
  auto pending = pay_create(std::move(h), std::move(p));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// Plan purchases require the plan name as well as requestId; the method stays optional. The values
// go as separate arguments, in this order, instead of in a request struct.
awaitable<CommandResult> cmd_pay_create_plan(BackendHandle h, CommandArgs args) {
  auto plan = args.text("plan");
  if (!plan) co_return reject(plan.error());
  auto request_id = args.text("requestId");
  if (!request_id) co_return reject(request_id.error());
  auto method = args.optional_text("method");
  if (!method) co_return reject(method.error());
  auto pending = pay_create_plan(std::move(h), std::move(*plan), std::move(*request_id), std::move(*method));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_purchase_card(BackendHandle h, CommandArgs args) {
  auto card = args.text("cardId");
  if (!card) co_return reject(card.error());
  auto pending = purchase_card(std::move(h), std::move(*card));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

}  // namespace

app::CommandRows backend_command_rows(BackendHandle h) {
  using Body = awaitable<CommandResult> (*)(BackendHandle, CommandArgs);
  // All bodies must keep the Body signature, even those that ignore their arguments, so that one
  // helper can build every row.
  auto row = [h](std::string name, Body body) {
    // A row can be invoked many times, so h is copied for each call and never moved out of the
    // capture. The lambda is not a coroutine itself: body copies its parameters into its own
    // frame, so the running command does not depend on the lambda staying alive.
    return app::async_row(std::move(name), [h, body](CommandArgs args) { return body(h, std::move(args)); });
  };
  app::CommandRows rows;
  // These strings are the names the front end calls, so renaming one breaks its callers even
  // though the code still compiles.
  rows.push_back(row("import_code", cmd_import_code));
  rows.push_back(row("sync_now", cmd_sync_now));
  rows.push_back(row("get_account", cmd_get_account));
  rows.push_back(row("account_email_start", cmd_account_email_start));
  rows.push_back(row("account_email_verify", cmd_account_email_verify));
  rows.push_back(row("logout", cmd_logout));
  rows.push_back(row("email_login_start", cmd_email_login_start));
  rows.push_back(row("email_login_verify", cmd_email_login_verify));
  rows.push_back(row("invite_check", cmd_invite_check));
  rows.push_back(row("invite_info", cmd_invite_info));
  rows.push_back(row("invite_bind", cmd_invite_bind));
  rows.push_back(row("pay_options", cmd_pay_options));
  rows.push_back(row("membership_status", cmd_membership_status));
  rows.push_back(row("pay_orders", cmd_pay_orders));
  rows.push_back(row("pay_order", cmd_pay_order));
  rows.push_back(row("pay_create", cmd_pay_create));
  rows.push_back(row("pay_create_plan", cmd_pay_create_plan));
  rows.push_back(row("purchase_card", cmd_purchase_card));
  return rows;
}

}  // namespace backend
