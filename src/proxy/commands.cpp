#include "proxy/proxy.h"

#include <memory>

#include <fmt/format.h>

#include "command/json_read.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/diagnose.h"
#include "proxy/install.h"
#include "proxy/node_commands.h"
#include "proxy/reach.h"
#include "proxy/rulesets.h"
#include "proxy/service_client.h"
#include "proxy/types.h"

namespace proxy {

namespace asio = boost::asio;
using app::CommandArgs;
using app::CommandResult;
using app::reject;
using app::reply;
using app::reply_null;

namespace {

// The bodies take what they need by value, so it lives in their coroutine frames. Named
// locals, never temporaries, inside co_await expressions (g++ 12 destroys those twice).

// `connect` and `disconnect`, like the tray's toggle, rebuild the tray at every phase change
// through the environment's refresh_tray.
asio::awaitable<CommandResult> cmd_connect(ProxyHandle h, CommandArgs) {
  auto st = co_await connect_proxy(std::move(h));
  if (!st) co_return reject(st.error());
  co_return reply_null();
}

asio::awaitable<CommandResult> cmd_disconnect(ProxyHandle h, CommandArgs) {
  co_await disconnect_proxy(std::move(h));
  co_return reply_null();
}

asio::awaitable<CommandResult> cmd_set_mode(ProxyHandle h, CommandArgs args) {
  auto mode = args.record<ProxyMode>("mode", proxy_mode_from_value);
  if (!mode) co_return reject(mode.error());
  auto st = co_await apply_mode(std::move(h), *mode);
  if (!st) co_return reject(st.error());
  co_return reply_null();
}

asio::awaitable<CommandResult> cmd_select_node(ProxyHandle h, CommandArgs args) {
  auto name = args.text("name");
  if (!name) co_return reject(name.error());
  std::string node = std::move(*name);
  auto st = co_await select_node(std::move(h), std::move(node));
  if (!st) co_return reject(st.error());
  co_return reply_null();
}

asio::awaitable<CommandResult> cmd_test_latency(ProxyHandle h, CommandArgs) {
  auto delays = co_await test_latency(std::move(h));
  if (!delays) co_return reject(delays.error());
  kit::Json out = kit::Json::object();
  for (const auto& [node, ms] : *delays) out[node] = ms;
  co_return reply(out);
}

asio::awaitable<CommandResult> cmd_install_service(ProxyHandle h, CommandArgs) {
  ServiceChannel channel = service_channel();
  auto status = co_await install_service(std::move(h), std::move(channel));
  if (!status) co_return reject(status.error());
  co_return reply(serialize_service_status(*status));
}

asio::awaitable<CommandResult> cmd_uninstall_service(CommandEnv env, CommandArgs) {
  std::function<kit::Status()> turn_tun_off = env.turn_tun_off;
  auto removed = co_await uninstall_service(std::move(env.proxy), std::move(turn_tun_off));
  if (!removed) co_return reject(removed.error());
  co_return reply_null();
}

asio::awaitable<CommandResult> cmd_probe_reach(ProxyHandle h, CommandArgs) {
  std::vector<ReachTarget> targets = reach_targets();
  auto report = co_await probe_reach(std::move(h), std::move(targets));
  if (!report) co_return reject(report.error());
  co_return reply(reach_report_json(*report));
}

asio::awaitable<CommandResult> cmd_run_diagnostics(CommandEnv env, CommandArgs) {
  DiagnoseEnv diagnose;
  diagnose.profile_meta = env.profile_meta;
  auto report = co_await run_diagnostics(std::move(env.proxy), std::move(diagnose));
  if (!report) co_return reject(report.error());
  co_return reply(diagnose_report_json(*report));
}

}  // namespace

kit::Result<ProxyMode> proxy_mode_from_value(const kit::Json& v) {
  if (!v.is_string()) return kit::fail(app::invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "rule") return ProxyMode::rule;
  if (s == "global") return ProxyMode::global;
  return kit::fail(fmt::format("unknown variant `{}`, expected `rule` or `global`", s));
}

app::CommandRows proxy_command_rows(CommandEnv env) {
  auto shared = std::make_shared<const CommandEnv>(std::move(env));
  using Body = asio::awaitable<CommandResult> (*)(ProxyHandle, CommandArgs);
  auto on_proxy = [shared](std::string name, Body body) {
    return app::async_row(std::move(name), [shared, body](CommandArgs args) { return body(shared->proxy, std::move(args)); });
  };
  using EnvBody = asio::awaitable<CommandResult> (*)(CommandEnv, CommandArgs);
  auto on_env = [shared](std::string name, EnvBody body) {
    return app::async_row(std::move(name), [shared, body](CommandArgs args) { return body(*shared, std::move(args)); });
  };
  app::CommandRows rows;
  rows.push_back(on_proxy("connect", cmd_connect));
  rows.push_back(on_proxy("disconnect", cmd_disconnect));
  rows.push_back(on_proxy("set_mode", cmd_set_mode));
  rows.push_back(on_proxy("select_node", cmd_select_node));
  rows.push_back(on_proxy("test_latency", cmd_test_latency));
  rows.push_back(on_proxy("install_service", cmd_install_service));
  rows.push_back(on_env("uninstall_service", cmd_uninstall_service));
  rows.push_back(on_proxy("probe_reach", cmd_probe_reach));
  rows.push_back(on_env("run_diagnostics", cmd_run_diagnostics));
  return rows;
}

}  // namespace proxy
