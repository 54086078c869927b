#include "app/dispatcher.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/assistant_link.h"
#include "app/backend_link.h"
#include "backend/backend.h"
#include "app/log.h"
#include "app/proxy_link.h"
#include "app/voice_link.h"
#include "app/workspace_link.h"
#include "app/remote_link.h"
#include "app/component_commands.h"
#include "app/update.h"
#include "assistant/assistant.h"
#include "kit/log.h"
#include "proxy/proxy.h"

namespace app {

// ---- the table

// The calls of one sync row waiting to run; at most one drain runs them at a time.
struct CommandTable::Lane {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  bool draining = false;                   // guarded by mu

  static void drain(std::shared_ptr<Lane> lane) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(lane->mu);
        if (lane->jobs.empty()) {
          lane->draining = false;
          return;
        }
        job = std::move(lane->jobs.front());
        lane->jobs.pop_front();
      }
      job();
    }
  }
};

kit::Result<std::shared_ptr<const CommandTable>> CommandTable::join(std::vector<CommandRows> lists) {
  std::shared_ptr<CommandTable> table(new CommandTable());
  for (auto& list : lists)
    for (auto& row : list) table->rows_.push_back(std::move(row));
  // The index points into rows_, which no longer grows.
  for (const auto& row : table->rows_) {
    if (row.runs == Runs::sync ? !row.sync : !row.async)
      return kit::fail(fmt::format("command `{}` has no body", row.name));
    if (!table->index_.emplace(row.name, &row).second)
      return kit::fail(fmt::format("command `{}` is given twice", row.name));
    if (row.runs == Runs::sync) table->lanes_.emplace(&row, std::make_shared<Lane>());
  }
  return std::shared_ptr<const CommandTable>(std::move(table));
}

void CommandTable::post_in_order(const CommandRow& row, kit::asio::thread_pool& pool, std::function<void()> job) const {
  std::shared_ptr<Lane> lane = lanes_.at(&row);
  {
    std::lock_guard lock(lane->mu);
    lane->jobs.push_back(std::move(job));
    if (lane->draining) return;
    lane->draining = true;
  }
  kit::asio::post(pool, [lane] { Lane::drain(lane); });
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.name);
  return out;
}

std::vector<CommandRows> command_rows(AppHandle& app) {
  std::vector<CommandRows> lists;
  lists.push_back(app_command_rows(app));
  lists.push_back(proxy::proxy_command_rows(proxy_command_env(app)));
  lists.push_back(backend::backend_command_rows(backend_handle(app)));
  lists.push_back(component_command_rows(app));
  lists.push_back(update_command_rows(app));
  lists.push_back(assistant::assistant_command_rows(make_assistant_env(app)));
  if (app.voice) lists.push_back(voice::voice_command_rows(app.voice));
  lists.push_back(workspace::workspace_command_rows(workspace_env(app)));
  if (app.remote) lists.push_back(remote::remote_command_rows(app.remote));
  return lists;
}

kit::Status install_commands(AppHandle& app, std::vector<CommandRows> more) {
  std::vector<CommandRows> lists = command_rows(app);
  for (auto& list : more) lists.push_back(std::move(list));
  auto table = CommandTable::join(std::move(lists));
  if (!table) {
    VLOG_ERROR(kLogTarget, "the command table is refused: {}", table.error().message());
    return kit::fail(std::move(table.error()).context("无法建立命令表"));
  }
  app.commands = std::move(*table);
  return {};
}

namespace {

// Guards the one-answer rule even if a body path were to answer twice, and lets only JSON
// reach the page: an answer travels on as text, so a body that wrote malformed text is caught
// here (checked without building a value), never passed on or turned into null.
class OnceResolver {
 public:
  OnceResolver(std::string command, Resolver r) : command_(std::move(command)), resolve_(std::move(r)) {}
  void operator()(CommandResult result) {
    if (done_.exchange(true)) {
      VLOG_ERROR(kLogTarget, "a command answered twice; the second answer was dropped");
      return;
    }
    if (result && !kit::is_json_document(result->text)) {
      VLOG_ERROR(kLogTarget, "command {} answered text that is not JSON", command_);
      result = reject(fmt::format("内部错误：命令 {} 的回答不是有效的 JSON", command_));
    }
    if (resolve_) resolve_(std::move(result));
  }

 private:
  std::string command_;
  Resolver resolve_;
  std::atomic<bool> done_{false};
};

// A sync body runs on the blocking pool: it may wait on a process, a file or a pipe, and the
// window's thread, which dispatched it, must go on painting and answering other calls.
void run_sync(const SyncBody& body, const CommandArgs& args, OnceResolver& resolve) {
  CommandResult result;
  try {
    result = body(args);
  } catch (const std::exception& e) {
    VLOG_ERROR(kLogTarget, "command failed unexpectedly: {}", e.what());
    result = reject(fmt::format("内部错误：{}", e.what()));
  }
  resolve(std::move(result));
}

kit::asio::awaitable<void> run_async(AsyncBody body, CommandArgs args,
                                     std::shared_ptr<OnceResolver> resolve) {
  CommandResult result;
  try {
    result = co_await body(std::move(args));
  } catch (const std::exception& e) {
    // Bodies report failures as values; an escaped exception is a fault, still answered once.
    VLOG_ERROR(kLogTarget, "command failed unexpectedly: {}", e.what());
    result = reject(fmt::format("内部错误：{}", e.what()));
  }
  (*resolve)(std::move(result));
}

}  // namespace

bool dispatch_command(AppHandle& app, CommandCall call) {
  const CommandRow* row = app.commands ? app.commands->find(call.name) : nullptr;
  if (!row) return false;
  auto resolve = std::make_shared<OnceResolver>(call.name, std::move(call.resolve));
  CommandArgs args(std::move(call.name), std::move(call.args), std::move(call.window_label));
  if (row->runs == Runs::sync) {
    // The job holds the table, so the row and its lane outlive it.
    auto job = [table = app.commands, row, args = std::move(args), resolve = std::move(resolve)] {
      run_sync(row->sync, args, *resolve);
    };
    app.commands->post_in_order(*row, app.runtime.pool(), std::move(job));
  } else {
    app.runtime.spawn(run_async(row->async, std::move(args), std::move(resolve)));
  }
  return true;
}

}  // namespace app
