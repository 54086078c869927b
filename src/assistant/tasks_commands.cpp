#include "assistant/tasks_commands.h"

#include <limits>

#include "app/app.h"
#include "app/proxy_link.h"
#include "assistant/assistant.h"
#include "assistant/keep_awake.h"
#include "assistant/tasks_store.h"
#include "assistant/tasks_wake.h"

namespace assistant {

namespace {

using app::CommandArgs;
using app::CommandResult;

boost::asio::awaitable<CommandResult> cmd_tasks_load(app::AppHandle* app, CommandArgs) {
  const std::filesystem::path dir = app->state->data_dir;
  const std::int64_t now = app->clock.unix_now();
  auto job = [dir, now] { return tasks_load(dir, now); };
  auto loaded = co_await app->runtime.blocking(std::move(job));
  if (!loaded) co_return app::reject(loaded.error());
  co_return app::reply(*loaded);
}

boost::asio::awaitable<CommandResult> cmd_tasks_save(app::AppHandle* app, CommandArgs args) {
  auto data = args.value("data");
  if (!data) co_return app::reject(data.error());
  const std::filesystem::path dir = app->state->data_dir;
  auto job = [dir, value = std::move(*data)] { return tasks_save(dir, value); };
  auto saved = co_await app->runtime.blocking(std::move(job));
  if (!saved) co_return app::reject(saved.error());
  co_return app::reply_null();
}

boost::asio::awaitable<CommandResult> cmd_wake_at(app::AppHandle* app, CommandArgs args) {
  // Unsigned or null: a negative or fractional time is an argument error before anything else.
  auto at = args.optional_unsigned_int("at");
  if (!at) co_return app::reject(at.error());
  std::optional<std::int64_t> when;
  if (*at) {
    if (**at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      co_return app::reject("invalid args `at` for command `assistant_wake_at`: out of range");
    when = static_cast<std::int64_t>(**at);
  }
  auto job = [app, when] { return assistant_wake_at(proxy::service_channel(), when, app->keep_awake->wake_pending); };
  WakeAnswer answer = co_await app->runtime.blocking(std::move(job));
  co_return app::reply(wake_answer_json(answer));
}

boost::asio::awaitable<CommandResult> cmd_wake_install(app::AppHandle* app, CommandArgs) {
  proxy::ProxyHandle handle = app::proxy_handle(*app);
  proxy::ServiceChannel channel = proxy::service_channel();
  auto ensured = co_await proxy::ensure_service(handle, channel);
  // The whole chain: the front end looks for "取消" of a cancelled prompt anywhere in it.
  if (!ensured) co_return app::reject(ensured.error().chain());
  co_return app::reply_null();
}

}  // namespace

std::shared_ptr<KeepAwake> make_keep_awake() { return std::make_shared<KeepAwake>(); }

void end_keep_awake(app::AppHandle& app) {
  if (app.keep_awake) release_keep_awake(take_keep_awake(*app.keep_awake));
}

bool take_wake_pending(app::AppHandle& app) { return app.keep_awake && app.keep_awake->wake_pending.exchange(false); }

kit::Status cancel_wake_at_exit() { return cancel_wake(proxy::service_channel()); }

app::CommandRows task_command_rows(app::AppHandle& app) {
  app::AppHandle* a = &app;
  app::CommandRows rows;
  rows.push_back(app::async_row("assistant_tasks_load", [a](CommandArgs args) { return cmd_tasks_load(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_tasks_save", [a](CommandArgs args) { return cmd_tasks_save(a, std::move(args)); }));
  rows.push_back(app::sync_row("assistant_keep_awake", [a](const CommandArgs& args) -> CommandResult {
    auto on = args.boolean("on");
    if (!on) return app::reject(on.error());
    if (!a->keep_awake) return app::reject("caffeinate：没有保持唤醒的状态");
    if (auto kept = assistant_keep_awake(*a->keep_awake, *on); !kept) return app::reject(kept.error());
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("assistant_tasks_active", [](const CommandArgs& args) -> CommandResult {
    auto on = args.boolean("on");
    if (!on) return app::reject(on.error());
    hold_activity("tasks", *on);
    return app::reply_null();
  }));
  rows.push_back(app::async_row("assistant_wake_install", [a](CommandArgs args) { return cmd_wake_install(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_wake_at", [a](CommandArgs args) { return cmd_wake_at(a, std::move(args)); }));
  return rows;
}

}  // namespace assistant
