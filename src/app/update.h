// Application updates: the updater built from the account's endpoints, the check (direct,
// then through the local proxy while connected), the two commands, the six-hourly background
// check, and the stored UpdateStatus that get_status reports.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/update_status.h"
#include "shell/updater.h"

namespace app {

// The account endpoint with its trailing "/" removed and the update path appended, or none
// when the endpoint does not read as a URL.
std::optional<std::string> update_endpoint_url(std::string_view endpoint);

// RFC 3339 ("2026-12-24T08:05:09.250Z") as "2026-12-24 8:05:09.25 +00:00:00"; none when it
// does not read.
std::optional<std::string> release_date_text(std::string_view rfc3339);

// The status's compact JSON with its nine members in order.
std::string update_status_json(const UpdateStatus& s);

// Updater settings for this application: the context's key and default endpoint, the running
// version and the program tree to replace.
shell::UpdaterSettings updater_settings(const AppHandle& app);

kit::Result<shell::Updater> build_updater(AppHandle& app, std::chrono::seconds limit, std::optional<std::string> proxy);
kit::asio::awaitable<kit::Result<UpdateStatus>> check_for_update(AppHandle& app);

kit::asio::awaitable<CommandResult> cmd_check_update(AppHandle& app, CommandArgs args);
kit::asio::awaitable<CommandResult> cmd_install_update(AppHandle& app, CommandArgs args);

// Spawns the life-long background check: 20 s after start, then every 6 hours, with an account.
void start_update_check_loop(AppHandle& app);

CommandRows update_command_rows(AppHandle& app);

}  // namespace app
