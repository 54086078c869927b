/*
 * Implements the backend client's commands as coroutines that share one pattern: read the named
 * arguments, call the client, and turn its result into a reply or a rejection. The first argument
 * that cannot be read ends the command before the client is called, and the client's error text is
 * passed on unchanged. Bodies use the application only before they suspend, and keep each pending
 * call in a named local before awaiting it. A table at the end ties the front end's command names
 * to the bodies and is handed out as a span.
 */
#include "app/backend_commands.h"

#include "app/backend_link.h"
#include "backend/backend.h"
#include "backend/profile.h"

namespace app {

namespace {

using kit::asio::awaitable;

// For results whose value can go to reply as it is. Bodies whose value must first be converted to
// JSON do the error check themselves instead of calling this.
template <typename T>
CommandResult answer(const kit::Result<T>& r) {
  if (!r) return reject(r.error());
  return reply(*r);
}

// The front end receives only the metadata of the imported profile, converted to JSON, not the
// profile itself.
awaitable<CommandResult> cmd_import_code(AppHandle& app, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto pending = backend::import_enrolment_code(backend_handle(app), std::move(*code));
  auto meta = co_await std::move(pending);
  if (!meta) co_return reject(meta.error());
  co_return reply(backend::profile_meta_to_json(*meta));
}

// The unnamed parameter means that whatever arguments are sent are ignored, here and in the other
// bodies without a name for it.
awaitable<CommandResult> cmd_sync_now(AppHandle& app, CommandArgs) {
  auto pending = backend::sync_profile(backend_handle(app));
  auto synced = co_await std::move(pending);
  if (!synced) co_return reject(synced.error());
  co_return reply(backend::sync_result_json(*synced));
}

awaitable<CommandResult> cmd_get_account(AppHandle& app, CommandArgs) {
  auto pending = backend::get_account(backend_handle(app));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// First half of a two-step exchange, completed by account_email_verify. It answers the status of
// the e-mail code.
awaitable<CommandResult> cmd_account_email_start(AppHandle& app, CommandArgs args) {
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto pending = backend::account_email_start(backend_handle(app), std::move(*email));
  auto r = co_await std::move(pending);
  if (!r) co_return reject(r.error());
  co_return reply(backend::email_code_status_json(*r));
}

// The address is sent again along with the code, because these bodies keep nothing between the two
// commands.
awaitable<CommandResult> cmd_account_email_verify(AppHandle& app, CommandArgs args) {
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto pending = backend::account_email_verify(backend_handle(app), std::move(*email), std::move(*code));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_logout(AppHandle& app, CommandArgs) {
  auto pending = backend::logout(backend_handle(app));
  // The outcome carries nothing to report, but it is still awaited, so the front end gets its null
  // only once the logout has finished.
  co_await std::move(pending);
  co_return reply_null();
}

// Shares its reply shape with account_email_start but begins a login, so it must be followed by
// email_login_verify and not by the account's verify command.
awaitable<CommandResult> cmd_email_login_start(AppHandle& app, CommandArgs args) {
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto pending = backend::email_login_start(backend_handle(app), std::move(*email));
  auto r = co_await std::move(pending);
  if (!r) co_return reject(r.error());
  co_return reply(backend::email_code_status_json(*r));
}

// All four arguments are read before the request is filled, so a malformed optional one stops the
// login before the code is submitted.
awaitable<CommandResult> cmd_email_login_verify(AppHandle& app, CommandArgs args) {
  backend::LoginRequest request;
  auto email = args.text("email");
  if (!email) co_return reject(email.error());
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto invite = args.optional_text("invite");
  // Tests only whether the argument could be read. An absent invite is a success holding no value,
  // so a login without one goes on.
  if (!invite) co_return reject(invite.error());
  // The key is "inviteSource" here, while invite_bind reads the same kind of value from "source";
  // the front end has to send the right one to each.
  auto source = args.optional_text("inviteSource");
  if (!source) co_return reject(source.error());
  request.email = std::move(*email);
  request.code = std::move(*code);
  request.invite = std::move(*invite);
  request.invite_source = std::move(*source);
  auto pending = backend::email_login_verify(backend_handle(app), std::move(request));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_invite_check(AppHandle& app, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto pending = backend::invite_check(backend_handle(app), std::move(*code));
  auto r = co_await std::move(pending);
  if (!r) co_return reject(r.error());
  // The value is wrapped in Json explicitly, which is why this body does not end in answer.
  co_return reply(kit::Json(*r));
}

awaitable<CommandResult> cmd_invite_info(AppHandle& app, CommandArgs) {
  auto pending = backend::invite_info(backend_handle(app));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// The code is required and its source optional: {"code": "x"} reaches the client with no source,
// while a missing code is rejected here.
awaitable<CommandResult> cmd_invite_bind(AppHandle& app, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return reject(code.error());
  auto source = args.optional_text("source");
  if (!source) co_return reject(source.error());
  auto pending = backend::invite_bind(backend_handle(app), std::move(*code), std::move(*source));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_pay_options(AppHandle& app, CommandArgs) {
  auto pending = backend::pay_options(backend_handle(app));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_membership_status(AppHandle& app, CommandArgs) {
  auto pending = backend::membership_status(backend_handle(app));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_pay_orders(AppHandle& app, CommandArgs) {
  auto pending = backend::pay_orders(backend_handle(app));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_pay_order(AppHandle& app, CommandArgs args) {
  auto id = args.text("id");
  if (!id) co_return reject(id.error());
  auto pending = backend::pay_order(backend_handle(app), std::move(*id));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// Package and amount are both optional and are passed on as given; this body does not choose
// between them. For example {"yuan": 20, "requestId": "r1"} yields a request with yuan 20, id "r1"
// and neither package nor method. The request id is the one member that must be present.
awaitable<CommandResult> cmd_pay_create(AppHandle& app, CommandArgs args) {
  backend::PayCreate p;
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
  auto pending = backend::pay_create(backend_handle(app), std::move(p));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// Unlike pay_create, the plan is required and the values travel as separate arguments. Plan and
// request id are both text and stand side by side, so swapping them would still compile.
awaitable<CommandResult> cmd_pay_create_plan(AppHandle& app, CommandArgs args) {
  auto plan = args.text("plan");
  if (!plan) co_return reject(plan.error());
  auto request_id = args.text("requestId");
  if (!request_id) co_return reject(request_id.error());
  auto method = args.optional_text("method");
  if (!method) co_return reject(method.error());
  auto pending = backend::pay_create_plan(backend_handle(app), std::move(*plan), std::move(*request_id), std::move(*method));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

awaitable<CommandResult> cmd_purchase_card(AppHandle& app, CommandArgs args) {
  auto card = args.text("cardId");
  if (!card) co_return reject(card.error());
  auto pending = backend::purchase_card(backend_handle(app), std::move(*card));
  auto r = co_await std::move(pending);
  co_return answer(r);
}

// Marks the row as asynchronous and leaves the slot before the body null, so each row in this
// table carries a coroutine body only.
constexpr CommandRow row(std::string_view name, AsyncBody body) { return {name, Runs::async, nullptr, body}; }

// The strings are the names the front end calls, so renaming one breaks its callers. The bodies
// are local to this file, which makes a row here the only way to reach one.
const CommandRow kRows[] = {
    row("import_code", cmd_import_code),
    row("sync_now", cmd_sync_now),
    row("get_account", cmd_get_account),
    row("account_email_start", cmd_account_email_start),
    row("account_email_verify", cmd_account_email_verify),
    row("logout", cmd_logout),
    row("email_login_start", cmd_email_login_start),
    row("email_login_verify", cmd_email_login_verify),
    row("invite_check", cmd_invite_check),
    row("invite_info", cmd_invite_info),
    row("invite_bind", cmd_invite_bind),
    row("pay_options", cmd_pay_options),
    row("membership_status", cmd_membership_status),
    row("pay_orders", cmd_pay_orders),
    row("pay_order", cmd_pay_order),
    row("pay_create", cmd_pay_create),
    row("pay_create_plan", cmd_pay_create_plan),
    row("purchase_card", cmd_purchase_card),
};

}  // namespace

// The span points into a constant table with static storage, so callers may keep it for the life
// of the process.
std::span<const CommandRow> backend_command_rows() { return kRows; }

}  // namespace app
