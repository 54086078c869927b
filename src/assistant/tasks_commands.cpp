/*
 * Connects the scheduled-task commands to the list on disk, the keep-awake state and the wake-up
 * service. Handlers check their arguments first, then pass file and wake-time work to the
 * runtime's blocking call and turn the outcome into a reply or a rejection. The free functions
 * give other code access to the same task state, and those that use it do nothing when the
 * environment has none.
 */
#include "assistant/tasks_commands.h"

#include <limits>

#include "assistant/assistant.h"
#include "assistant/keep_awake.h"
#include "assistant/tasks_store.h"
#include "assistant/tasks_wake.h"

namespace assistant {

namespace {

using app::CommandArgs;
using app::CommandResult;
using Env = std::shared_ptr<const AssistantEnv>;

boost::asio::awaitable<CommandResult> cmd_tasks_load(Env env, CommandArgs) {
  const std::int64_t now = env->clock->unix_now();
  // The job holds its own copy of the shared pointer, so the environment outlives the work. `now`
  // ends up in the name of the file a corrupt list is moved to.
  auto job = [env, now] { return tasks_load(env->data_dir, now, env->tasks->tasks_file_lock); };
  auto loaded = co_await env->runtime->blocking(std::move(job));
  if (!loaded) co_return app::reject(loaded.error());
  co_return app::reply(*loaded);
}

boost::asio::awaitable<CommandResult> cmd_tasks_save(Env env, CommandArgs args) {
  // This checks that `data` is present; its shape is checked by tasks_save, whose refusal comes
  // back as a rejection.
  auto data = args.value("data");
  if (!data) co_return app::reject(data.error());
  auto job = [env, value = std::move(*data)] { return tasks_save(env->data_dir, value, env->tasks->tasks_file_lock); };
  auto saved = co_await env->runtime->blocking(std::move(job));
  if (!saved) co_return app::reject(saved.error());
  co_return app::reply_null();
}

boost::asio::awaitable<CommandResult> cmd_wake_at(Env env, CommandArgs args) {
  // Unsigned or null: a negative or fractional time is an argument error before anything else.
  auto at = args.optional_unsigned_int("at");
  if (!at) co_return app::reject(at.error());
  std::optional<std::int64_t> when;
  if (*at) {
    // An unsigned argument can exceed 9223372036854775807, the largest signed value, and the cast
    // below would then turn it into a negative time. A null `at` skips this and leaves `when`
    // empty.
    if (**at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      co_return app::reject("invalid args `at` for command `assistant_wake_at`: out of range");
    when = static_cast<std::int64_t>(**at);
  }
  auto job = [env, when] { return assistant_wake_at(env->service, when, env->tasks->wake_pending); };
  // Past the argument checks the outcome travels inside the answer, so it is sent as a reply and
  // not as a rejection.
  WakeAnswer answer = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(wake_answer_json(answer));
}

boost::asio::awaitable<CommandResult> cmd_wake_install(Env env, CommandArgs) {
  auto ensuring = env->service.ensure_service();
  auto ensured = co_await std::move(ensuring);
  // The whole chain: the front end looks for "取消" of a cancelled prompt anywhere in it.
  if (!ensured) co_return app::reject(ensured.error().chain());
  co_return app::reply_null();
}

}  // namespace

std::shared_ptr<KeepAwake> make_keep_awake() { return std::make_shared<KeepAwake>(); }

void end_keep_awake(const AssistantEnv& env) {
  if (env.tasks) release_keep_awake(take_keep_awake(*env.tasks));
}

// The exchange reads and clears the flag in one step, so of two simultaneous callers just one sees
// a pending wake-up.
bool take_wake_pending(const AssistantEnv& env) { return env.tasks && env.tasks->wake_pending.exchange(false); }

kit::Status cancel_wake_at_exit(const AssistantEnv& env) { return cancel_wake(env.service); }

void hold_activity(const AssistantEnv& env, const std::string& owner, bool on) {
  if (env.tasks) env.tasks->activity.hold(owner, on);
}

app::CommandRows task_command_rows(std::shared_ptr<const AssistantEnv> env) {
  // Each row's lambda copies this pointer, which keeps the environment alive as long as the rows
  // exist.
  Env a = env;
  app::CommandRows rows;
  rows.push_back(app::async_row("assistant_tasks_load", [a](CommandArgs args) { return cmd_tasks_load(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_tasks_save", [a](CommandArgs args) { return cmd_tasks_save(a, std::move(args)); }));
  rows.push_back(app::sync_row("assistant_keep_awake", [a](const CommandArgs& args) -> CommandResult {
    auto on = args.boolean("on");
    if (!on) return app::reject(on.error());
    // Missing state is reported here, while assistant_tasks_active below accepts the call and
    // changes nothing.
    if (!a->tasks) return app::reject("caffeinate：没有保持唤醒的状态");
    if (auto kept = assistant_keep_awake(*a->tasks, *on); !kept) return app::reject(kept.error());
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("assistant_tasks_active", [a](const CommandArgs& args) -> CommandResult {
    auto on = args.boolean("on");
    if (!on) return app::reject(on.error());
    hold_activity(*a, "tasks", *on);
    return app::reply_null();
  }));
  rows.push_back(app::async_row("assistant_wake_install", [a](CommandArgs args) { return cmd_wake_install(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_wake_at", [a](CommandArgs args) { return cmd_wake_at(a, std::move(args)); }));
  return rows;
}

}  // namespace assistant
