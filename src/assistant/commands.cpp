// The assistant's front-end commands and the start of the agent.
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "assistant/assistant.h"
#include "assistant/config.h"
#include "assistant/distill.h"
#include "assistant/experts.h"
#include "assistant/model.h"
#include "assistant/process.h"
#include "assistant/settings_status.h"
#include "assistant/skills.h"
#include "assistant/tasks_commands.h"
#include "kit/log.h"
#include "kit/text.h"

namespace assistant {

namespace {

using app::CommandArgs;
using app::CommandResult;

using Env = std::shared_ptr<const AssistantEnv>;

// Turns front-end commands into calls on the assistant's parts, and starts the agent process.
// assistant_command_rows builds the table; its handlers share one AssistantEnv through a shared
// pointer, so the environment lives as long as a row or a running coroutine holds it. A handler
// turns a failed result into a rejection and a success into a reply. Starting goes through checks,
// configuration, working directory and environment before the spawn, and the first failure ends
// it, so a refused start leaves no process behind.
kit::Status start_assistant(const AssistantEnv& env) {
  auto state = env.agent;
  // One start at a time: a second caller waits here and then finds the first one's run.
  std::lock_guard start(state->start_lock);
  // An agent that already runs counts as success and keeps the configuration it was started with.
  if (state->running()) return {};
  AssistantConfig a = env.assistant_config();
  // Trimming serves the check only: a key made of blanks is refused, and any other is passed on as
  // stored.
  if (kit::trim_unicode(a.api_key).empty()) return kit::fail("还没有填写 API Key");
  if (!a.base_url.starts_with("https://") && !a.base_url.starts_with("http://"))
    return kit::fail("API 地址必须以 http(s):// 开头");
  auto engine = env.component_file("codex");
  if (!engine) return kit::fail("助手引擎尚未下载");
  const fs::path home = codex_home(env.data_dir);
  // Node is not checked here as the engine is: the lookup result goes as it is into the
  // configuration and the environment.
  auto node = find_node(env.component_file("node"));
  ComputerConfig computer = env.computer_config();
  const fs::path cwd = working_directory(a);
  ConfigPlaces places = ConfigPlaces::for_host(env.data_dir, cwd);
  // Written anew from the current settings on each start, and before the spawn, so the engine
  // never comes up with the settings of an earlier run.
  if (auto written = write_codex_config(places, home, a, computer, node); !written) return written;
  std::error_code ec;
  // An existing directory is no error here. The folder has to exist by the time the agent is
  // spawned with it as its working directory.
  fs::create_directories(cwd, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("无法创建工作目录 {}", cwd.string())));

  AgentCommand cmd;
  cmd.program = *engine;
  cmd.args = {"app-server"};
  cmd.cwd = cwd;
  // Only the path is passed on; the folder itself is not created here.
  const fs::path image_dir = cwd / "图片";
  std::optional<std::string> inherited;
  // Copied at once because getenv returns a pointer into the environment. An unset PATH stays
  // none, distinct from an empty one.
  if (const char* p = std::getenv("PATH")) inherited = p;
  agent_environment(cmd, home, a.api_key, a.base_url, image_dir, node, inherited);
  // The start lock is still held during the spawn, so a waiting caller checks running() only after
  // this attempt has finished.
  return spawn_agent(state, cmd, env.emit);
}

// The version text is copied, but runtime and clock remain plain pointers and must outlive each
// request made with the result.
ModelEnv model_env(const AssistantEnv& env) {
  ModelEnv m;
  m.runtime = env.runtime;
  m.clock = env.clock;
  m.app_version = env.app_version;
  return m;
}

// Reads the settings at the time of the call; a change made while a request runs does not affect
// that request.
ModelEndpoint endpoint(const AssistantEnv& env) { return ModelEndpoint::from(env.assistant_config()); }

CommandResult status_reply(const AssistantEnv& env) { return app::reply(assistant_status_json(probe_assistant(env))); }

// Every argument of a co_await'ed call is a named local: g++ 12 destroys temporaries inside a
// co_await expression twice.
boost::asio::awaitable<CommandResult> cmd_title(Env e, CommandArgs args) {
  auto text = args.text("text");
  if (!text) co_return app::reject(text.error());
  ModelEnv env = model_env(*e);
  ModelEndpoint ep = endpoint(*e);
  std::string first = std::move(*text);
  auto title = co_await assistant_title(std::move(env), std::move(ep), std::move(first));
  if (!title) co_return app::reject(title.error());
  co_return app::reply(kit::Json(*title));
}

// The environment is taken by value, so the coroutine's own frame keeps it alive while the request
// is suspended.
boost::asio::awaitable<CommandResult> cmd_list_models(Env e, CommandArgs) {
  ModelEnv env = model_env(*e);
  ModelEndpoint ep = endpoint(*e);
  auto ids = co_await assistant_list_models(std::move(env), std::move(ep));
  if (!ids) co_return app::reject(ids.error());
  co_return app::reply(kit::Json(*ids));
}

boost::asio::awaitable<CommandResult> cmd_pricing(Env e, CommandArgs) {
  ModelEnv env = model_env(*e);
  ModelEndpoint ep = endpoint(*e);
  auto prices = co_await assistant_pricing(std::move(env), std::move(ep));
  if (!prices) co_return app::reject(prices.error());
  // The prices are already JSON and need no wrapping, unlike the title and the model ids.
  co_return app::reply(*prices);
}

// Saves first and probes afterwards, so the status sent back reflects the new record. Both steps
// go through blocking(), since update_config must not run on the event loop's thread.
boost::asio::awaitable<CommandResult> cmd_set_computer(Env e, CommandArgs args) {
  auto config = args.record("config", computer_config_from_value);
  if (!config) co_return app::reject(config.error());
  ComputerConfig value = std::move(*config);
  // The job captures copies, so it depends on nothing in the coroutine's frame.
  auto job = [e, value] { return assistant_set_computer(*e, value); };
  auto saved = co_await e->runtime->blocking(std::move(job));
  if (!saved) co_return app::reject(saved.error());
  auto probe = [e] { return status_reply(*e); };
  co_return co_await e->runtime->blocking(std::move(probe));
}

}  // namespace

std::shared_ptr<AssistantState> make_assistant_state() { return std::make_shared<AssistantState>(); }

// With no agent state there is nothing to stop, and that counts as success too.
kit::Status stop_assistant(const AssistantEnv& env) {
  if (env.agent) stop_agent(*env.agent);
  return {};
}

app::CommandRows assistant_command_rows(std::shared_ptr<const AssistantEnv> env) {
  Env a = env;
  app::CommandRows rows;
  rows.push_back(app::sync_row("assistant_start", [a](const CommandArgs&) -> CommandResult {
    // A failed start is logged with its whole error chain as well as being rejected.
    if (auto started = start_assistant(*a); !started) {
      VLOG_WARN("virelo_desktop_lib::assistant", "assistant: start failed: {}", started.error().chain());
      return app::reject(started.error());
    }
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("assistant_send", [a](const CommandArgs& args) -> CommandResult {
    auto line = args.text("line");
    if (!line) return app::reject(line.error());
    if (auto sent = send_line(*a->agent, *line); !sent) return app::reject(sent.error());
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("assistant_stop", [a](const CommandArgs&) -> CommandResult {
    if (auto stopped = stop_assistant(*a); !stopped) return app::reject(stopped.error());
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("assistant_status", [a](const CommandArgs&) { return status_reply(*a); }));
  rows.push_back(app::sync_row("assistant_set_config", [a](const CommandArgs& args) -> CommandResult {
    auto config = args.record("config", assistant_config_from_value);
    if (!config) return app::reject(config.error());
    auto restart = assistant_set_config(*a, *config);
    if (!restart) return app::reject(restart.error());
    return app::reply(kit::Json(*restart));
  }));
  rows.push_back(app::sync_row("assistant_use_managed", [a](const CommandArgs&) -> CommandResult {
    if (auto used = assistant_use_managed(*a); !used) return app::reject(used.error());
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("assistant_open_privacy", [a](const CommandArgs& args) -> CommandResult {
    auto pane = args.text("pane");
    if (!pane) return app::reject(pane.error());
    if (auto opened = assistant_open_privacy(*a->runtime, *pane); !opened) return app::reject(opened.error());
    return app::reply_null();
  }));
  // The lambda is an ordinary function that passes its capture and the arguments into the
  // coroutine as parameters. Were it a coroutine itself, its captures would have to outlive each
  // suspension.
  rows.push_back(app::async_row("assistant_set_computer", [a](CommandArgs args) { return cmd_set_computer(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_title", [a](CommandArgs args) { return cmd_title(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_list_models", [a](CommandArgs args) { return cmd_list_models(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_pricing", [a](CommandArgs args) { return cmd_pricing(a, std::move(args)); }));
  // The joined functions return their rows by value; the loop keeps that temporary alive, so its
  // rows can be moved out.
  for (auto& row : task_command_rows(env)) rows.push_back(std::move(row));
  for (auto& row : file_command_rows(env)) rows.push_back(std::move(row));
  for (auto& row : skill_command_rows(env)) rows.push_back(std::move(row));
  for (auto& row : expert_command_rows(env)) rows.push_back(std::move(row));
  for (auto& row : distill_command_rows(env)) rows.push_back(std::move(row));
  return rows;
}

}  // namespace assistant
