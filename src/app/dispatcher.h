// The dispatcher of the front end's commands. The shell hands every call of the application's
// own commands to dispatch_command; it matches the name, reads the arguments by key, runs the
// body on the blocking pool (sync) or as a task on the async runtime (async), and answers the
// call exactly once through its resolver. No body runs on the calling (window's) thread.
//
// Adding a command: write its body beside its subsystem and add its row to that subsystem's
// rows (app_command_rows, proxy::proxy_command_rows, ...); a new subsystem's list joins in
// command_rows (dispatcher.cpp). Rows and argument readers are in command/command.h.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "command/command.h"
#include "kit/error.h"
#include "kit/runtime.h"

namespace app {

// Receives the answer; called exactly once per dispatched call, on a runtime worker.
using Resolver = std::function<void(CommandResult)>;

struct CommandCall {
  std::string name;
  CommandPayload args;
  std::string window_label;  // of the page that called, taken from its web view
  Resolver resolve;
};

// The joined rows of every subsystem, by name. Read-only once joined, so any thread may look
// up in it.
class CommandTable {
 public:
  // Refuses, with an error naming it, a name that two rows (of one list or of two) give, and a
  // row without the body its kind runs.
  static kit::Result<std::shared_ptr<const CommandTable>> join(std::vector<CommandRows> lists);

  const CommandRow* find(std::string_view name) const;
  // The names in the order joined.
  std::vector<std::string> names() const;

  // Runs a sync row's calls one after another on `pool`, in the order they were posted: the
  // page writes the agent's lines back to back without waiting for each answer, so two calls
  // of one command must not overtake each other. Different commands run side by side.
  void post_in_order(const CommandRow& row, kit::asio::thread_pool& pool, std::function<void()> job) const;

 private:
  struct Lane;
  CommandTable() = default;
  std::vector<CommandRow> rows_;
  std::unordered_map<std::string_view, const CommandRow*> index_;
  std::unordered_map<const CommandRow*, std::shared_ptr<Lane>> lanes_;  // one per sync row, made at join
};

// Every subsystem's rows, bound to `app`: the application core's own, proxy control's.
std::vector<CommandRows> command_rows(AppHandle& app);

// Joins command_rows(app) with `more` into app.commands. A refused table is logged as an
// error and leaves app.commands unset; setup then fails.
kit::Status install_commands(AppHandle& app, std::vector<CommandRows> more = {});

// Returns false for a name that is not in the table (exact bytes, case-sensitive); the call is
// then not answered here and the shell rejects it with "Command {} not found". Otherwise the
// call is answered through call.resolve, from a task on app.runtime: a sync body runs on its
// blocking pool, an async one on its workers (argument errors included); this returns at once.
// `app` must outlive the runtime's tasks.
bool dispatch_command(AppHandle& app, CommandCall call);

}  // namespace app
