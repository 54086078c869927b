#include "app/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/component_commands.h"
#include "app/update.h"
#include "app/proxy_commands.h"
#include "app/json_read.h"
#include "app/status.h"
#include "kit/log.h"

namespace app {

CommandResult reply(const kit::Json& value) {
  return JsonText{value.dump(-1, ' ', false, kit::Json::error_handler_t::replace)};
}
CommandResult reply(const OrderedJson& value) {
  return JsonText{value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)};
}
CommandResult reply_null() { return JsonText{"null"}; }
CommandResult reject(std::string message) { return std::unexpected(std::move(message)); }
CommandResult reject(const kit::Error& error) { return std::unexpected(error.message()); }

// ---- arguments

CommandArgs::CommandArgs(std::string command, CommandPayload payload, std::string window_label)
    : command_(std::move(command)), payload_(std::move(payload)), window_label_(std::move(window_label)) {}

kit::Error CommandArgs::wrap(std::string_view key, std::string_view cause) const {
  return kit::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause));
}

std::string CommandArgs::sequence_expected(const kit::Json& v) { return invalid_type(v, "a sequence").message(); }

kit::Result<const kit::Json*> CommandArgs::required(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_))
    return kit::fail(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key)));
  const auto& obj = std::get<kit::Json>(payload_);
  // Arguments that are JSON but not an object count as an object without keys.
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
  }
  return kit::fail(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
}

kit::Result<const kit::Json*> CommandArgs::optional(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_))
    return kit::fail(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key)));
  const auto& obj = std::get<kit::Json>(payload_);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Each reader: locate the member, read it, and wrap a reader error in the argument error.
#define VIRELO_ARG_REQUIRED(READ)                       \
  auto m = required(key);                               \
  if (!m) return kit::fail(m.error());                  \
  auto r = READ;                                        \
  if (!r) return kit::fail(wrap(key, r.error().message())); \
  return std::move(*r)

#define VIRELO_ARG_OPTIONAL(T, READ)                        \
  auto m = optional(key);                                   \
  if (!m) return kit::fail(m.error());                      \
  if (!*m) return std::optional<T>{};                       \
  auto r = READ;                                            \
  if (!r) return kit::fail(wrap(key, r.error().message())); \
  return std::optional<T>(std::move(*r))

kit::Result<std::string> CommandArgs::text(std::string_view key) const { VIRELO_ARG_REQUIRED(read_string(**m)); }
kit::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::string, read_string(**m));
}
kit::Result<bool> CommandArgs::boolean(std::string_view key) const { VIRELO_ARG_REQUIRED(read_bool(**m)); }
kit::Result<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(bool, read_bool(**m));
}
kit::Result<std::uint64_t> CommandArgs::unsigned_int(std::string_view key) const {
  VIRELO_ARG_REQUIRED(read_unsigned(**m, kU64Max, "u64"));
}
kit::Result<std::optional<std::uint64_t>> CommandArgs::optional_unsigned_int(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::uint64_t, read_unsigned(**m, kU64Max, "u64"));
}
kit::Result<std::optional<std::int64_t>> CommandArgs::optional_signed_int(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::int64_t, read_i64(**m));
}
kit::Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(double, read_f64(**m));
}
kit::Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  VIRELO_ARG_REQUIRED(read_strings(**m));
}
kit::Result<std::optional<std::vector<std::string>>> CommandArgs::optional_texts(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::vector<std::string>, read_strings(**m));
}

#undef VIRELO_ARG_REQUIRED
#undef VIRELO_ARG_OPTIONAL

kit::Result<kit::Json> CommandArgs::value(std::string_view key) const {
  auto m = required(key);
  if (!m) return kit::fail(m.error());
  return **m;
}

// ---- the table

namespace {

constexpr CommandRow sync_row(std::string_view name, SyncBody body) { return {name, Runs::sync, body, nullptr}; }
constexpr CommandRow async_row(std::string_view name, AsyncBody body) { return {name, Runs::async, nullptr, body}; }

// One row per command whose body is part of the program; the others stay out, so the shell
// answers them "Command {} not found".
const CommandRow kCommands[] = {
    // Application core
    sync_row("get_status", cmd_get_status),
    sync_row("get_settings", cmd_get_settings),
    sync_row("get_logs", cmd_get_logs),
    sync_row("open_url", cmd_open_url),
    sync_row("reveal_logs", cmd_reveal_logs),
    sync_row("session_show_main", cmd_session_show_main),
    sync_row("assistant_restart", cmd_assistant_restart),
    sync_row("assistant_window", cmd_assistant_window),
    sync_row("assistant_notify", cmd_assistant_notify),
    // Proxy control
    async_row("set_settings", cmd_set_settings),
    async_row("connect", cmd_connect),
    async_row("disconnect", cmd_disconnect),
    async_row("set_mode", cmd_set_mode),
    async_row("select_node", cmd_select_node),
    async_row("test_latency", cmd_test_latency),
    async_row("install_service", cmd_install_service),
    async_row("uninstall_service", cmd_uninstall_service),
    async_row("probe_reach", cmd_probe_reach),
    async_row("run_diagnostics", cmd_run_diagnostics),
};

// The table above joined with the rows each subsystem contributes.
const std::vector<CommandRow>& all_rows() {
  static const std::vector<CommandRow> rows = [] {
    std::vector<CommandRow> v(std::begin(kCommands), std::end(kCommands));
    for (const auto& row : component_command_rows()) v.push_back(row);
    for (const auto& row : update_command_rows()) v.push_back(row);
    return v;
  }();
  return rows;
}

const std::unordered_map<std::string_view, const CommandRow*>& index() {
  static const std::unordered_map<std::string_view, const CommandRow*> map = [] {
    std::unordered_map<std::string_view, const CommandRow*> m;
    for (const auto& row : all_rows()) m.emplace(row.name, &row);
    return m;
  }();
  return map;
}

// Guards the one-answer rule even if a body path were to answer twice.
class OnceResolver {
 public:
  explicit OnceResolver(Resolver r) : resolve_(std::move(r)) {}
  void operator()(CommandResult result) {
    if (done_.exchange(true)) {
      VLOG_ERROR(kLogTarget, "a command answered twice; the second answer was dropped");
      return;
    }
    if (resolve_) resolve_(std::move(result));
  }

 private:
  Resolver resolve_;
  std::atomic<bool> done_{false};
};

kit::asio::awaitable<void> run_async(AppHandle* app, AsyncBody body, CommandArgs args,
                                     std::shared_ptr<OnceResolver> resolve) {
  CommandResult result;
  try {
    result = co_await body(*app, std::move(args));
  } catch (const std::exception& e) {
    // Bodies report failures as values; an escaped exception is a fault, still answered once.
    VLOG_ERROR(kLogTarget, "command failed unexpectedly: {}", e.what());
    result = reject(fmt::format("内部错误：{}", e.what()));
  }
  (*resolve)(std::move(result));
}

}  // namespace

std::span<const CommandRow> command_table() { return all_rows(); }

const CommandRow* find_command(std::string_view name) {
  const auto& m = index();
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

bool dispatch_command(AppHandle& app, CommandCall call) {
  const CommandRow* row = find_command(call.name);
  if (!row) return false;
  auto resolve = std::make_shared<OnceResolver>(std::move(call.resolve));
  CommandArgs args(std::move(call.name), std::move(call.args), std::move(call.window_label));
  if (row->runs == Runs::sync) {
    CommandResult result;
    try {
      result = row->sync(app, args);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLogTarget, "command failed unexpectedly: {}", e.what());
      result = reject(fmt::format("内部错误：{}", e.what()));
    }
    (*resolve)(std::move(result));
  } else {
    app.runtime.spawn(run_async(&app, row->async, std::move(args), std::move(resolve)));
  }
  return true;
}

}  // namespace app
