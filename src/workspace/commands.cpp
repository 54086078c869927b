// The front-end commands of workspace content. Each body reads its arguments, then runs its
// file work as one job on the blocking pool.
#include <algorithm>
#include <set>

#include "kit/fs.h"
#include "kit/text.h"
#include "workspace/file_info.h"
#include "workspace/launcher.h"
#include "workspace/search.h"
#include "workspace/session_window.h"
#include "workspace/sites.h"
#include "workspace/text_of.h"
#include "workspace/versions.h"
#include "workspace/workspace.h"

namespace workspace {

namespace {

using app::CommandArgs;
using app::CommandResult;
using Env = std::shared_ptr<const WorkspaceEnv>;

// Rejects with the whole chain of the error, so the context added on the way up reaches the front
// end too.
CommandResult chain_error(const kit::Error& e) { return app::reject(e.chain()); }

// A folder set in the environment wins over the one that versions_temp_dir() picks.
kit::Result<fs::path> temp_dir(const WorkspaceEnv& env) {
  if (!env.versions_temp.empty()) return env.versions_temp;
  return versions_temp_dir();
}

// A coroutine that takes its environment and arguments by value, as the other commands do: the
// copies live in its frame and outlast the caller's while it is suspended.
kit::asio::awaitable<CommandResult> cmd_snapshot(Env env, CommandArgs args) {
  auto paths = args.texts("paths");
  if (!paths) co_return app::reject(paths.error());
  auto label = args.text("label");
  if (!label) co_return app::reject(label.error());
  // The job owns its inputs, and its copy of the shared pointer keeps the environment alive while
  // the work runs.
  auto job = [env, paths = std::move(*paths), label = std::move(*label)] {
    // Read once, so that the versions recorded by one call share one timestamp.
    std::uint64_t now = now_millis();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : paths) {
      nlohmann::ordered_json row;
      row["path"] = p;
      // The outcome of each path becomes text in its own row, so one failed file does not reject
      // the others.
      row["result"] = outcome_text(record_version(*env->versions, kit::expand_home(p), label, now));
      out.push_back(std::move(row));
    }
    return out;
  };
  auto out = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(out);
}

// Answers with an object keyed by the paths as they were sent. Paths without stored versions are
// left out, so a missing key means an empty history.
kit::asio::awaitable<CommandResult> cmd_versions(Env env, CommandArgs args) {
  auto paths = args.texts("paths");
  if (!paths) co_return app::reject(paths.error());
  auto job = [env, paths = std::move(*paths)] {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::set<std::string> done;
    for (const auto& p : paths) {
      // Duplicates are found by the text as sent: "~/a" and its expanded form count as two keys,
      // though both lead to the same store folder.
      if (!done.insert(p).second) continue;
      fs::path expanded = kit::expand_home(p);
      // The store folder is derived from the expanded path, while the answer below keeps the
      // caller's spelling.
      Index index = load_index(store_folder(env->versions->root(), text_of(expanded)));
      if (index.versions.empty()) continue;
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& v : index.versions) list.push_back(version_json(v));
      out[p] = std::move(list);
    }
    return out;
  };
  auto out = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(out);
}

// Settles the destination folder first, so nothing is extracted when there is none. Runs inside
// the job, as it does file work.
kit::Result<fs::path> extract_for(const WorkspaceEnv& env, const std::string& path, const std::string& id) {
  auto dest = temp_dir(env);
  if (!dest) return kit::fail(std::move(dest.error()));
  return extract_version(*env.versions, kit::expand_home(path), id, *dest);
}

// Serves two commands: both extract a copy of the stored version, then one answers with the path
// of the copy and the other opens it and answers null.
kit::asio::awaitable<CommandResult> cmd_version_path(Env env, CommandArgs args, bool open) {
  auto path = args.text("path");
  if (!path) co_return app::reject(path.error());
  auto id = args.text("id");
  if (!id) co_return app::reject(id.error());
  // The return type is spelled out because the branches return different types, a failure and a
  // string.
  auto job = [env, path = std::move(*path), id = std::move(*id), open]() -> kit::Result<std::string> {
    auto copy = extract_for(*env, path, id);
    if (!copy) return kit::fail(std::move(copy.error()));
    if (open) {
      // Opening happens inside the job as well, and a failure here rejects the command even though
      // the copy has been made.
      auto opened = env->open_path(copy->native(), false);
      if (!opened) return kit::fail(std::move(opened.error()));
    }
    return text_of(*copy);
  };
  auto copy = co_await env->runtime->blocking(std::move(job));
  if (!copy) co_return chain_error(copy.error());
  if (open) co_return app::reply_null();
  co_return app::reply(kit::Json(*copy));
}

// Answers null on success; a failure of the restore comes back as a rejection with its full chain.
kit::asio::awaitable<CommandResult> cmd_restore(Env env, CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return app::reject(path.error());
  auto id = args.text("id");
  if (!id) co_return app::reject(id.error());
  auto job = [env, path = std::move(*path), id = std::move(*id)] {
    return restore_version(*env->versions, kit::expand_home(path), id);
  };
  auto restored = co_await env->runtime->blocking(std::move(job));
  if (!restored) co_return chain_error(restored.error());
  co_return app::reply_null();
}

// Gives one row per path in the order sent, duplicates included. A missing or unreadable path is a
// row with that kind, not a rejection.
kit::asio::awaitable<CommandResult> cmd_file_info(Env env, CommandArgs args) {
  auto paths = args.texts("paths");
  if (!paths) co_return app::reject(paths.error());
  auto job = [paths = std::move(*paths)] {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : paths) out.push_back(describe_path(p));
    return out;
  };
  auto out = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(out);
}

kit::asio::awaitable<CommandResult> cmd_thumbnail(Env env, CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return app::reject(path.error());
  auto job = [env, path = std::move(*path)] {
    // Filled by position, so the order has to match the fields of ThumbnailOptions: limit, poll,
    // size, clock.
    ThumbnailOptions options{env->thumbnail_limit, env->thumbnail_poll, env->thumbnail_size, env->clock};
    return make_thumbnail(path, env->data_dir / "codex" / "thumbs", options);
  };
  auto made = co_await env->runtime->blocking(std::move(job));
  if (!made) co_return chain_error(made.error());
  co_return app::reply(kit::Json(text_of(*made)));
}

// A refused PDF rejects with the message of read_pdf().
kit::asio::awaitable<CommandResult> cmd_read_pdf(Env env, CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return app::reject(path.error());
  auto job = [path = std::move(*path)] { return read_pdf(path); };
  auto bytes = co_await env->runtime->blocking(std::move(job));
  if (!bytes) co_return chain_error(bytes.error());
  // Base64 is plain ASCII: the answer is written as a JSON string without a DOM round trip.
  co_return CommandResult(app::JsonText{"\"" + *bytes + "\""});
}

kit::asio::awaitable<CommandResult> cmd_search(Env env, CommandArgs args) {
  auto query = args.text("query");
  if (!query) co_return app::reject(query.error());
  auto limit = args.optional_unsigned_int("limit");
  if (!limit) co_return app::reject(limit.error());
  // Clamped while still 64 bits wide, before the cast: no limit gives 30, 0 gives 1 and 500 gives
  // 100.
  std::size_t n = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit->value_or(30), 1, 100));
  // The query is cut to its bound before the job starts, so the search never sees the longer text.
  auto job = [env, q = kit::utf8_prefix(*query, kQueryChars), n] {
    // The cache belongs to the environment and is shared by successive searches, which may run on
    // different pool threads.
    auto hits = search_sessions(env->data_dir / "codex" / "sessions", q, n, *env->search_cache);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& h : hits) out.push_back(hit_json(h));
    return out;
  };
  auto out = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(out);
}

}  // namespace

// Sets the data folder and what is derived from it, plus a fresh search cache. The other fields,
// such as the runtime and the opener that the commands use, are left for the caller to fill.
std::shared_ptr<WorkspaceEnv> make_workspace_env(const std::filesystem::path& data_dir) {
  auto env = std::make_shared<WorkspaceEnv>();
  env->data_dir = data_dir;
  env->versions = std::make_shared<VersionStore>(data_dir / "artifacts" / "versions");
  env->search_cache = std::make_shared<SearchCache>();
  return env;
}

app::CommandRows workspace_command_rows(Env e) {
  app::CommandRows rows;
  // Wraps a body into a row. The closure holds its own copy of the shared pointer, so the
  // environment lives at least as long as the rows.
  auto row = [&](const char* name, auto body) {
    rows.push_back(app::async_row(name, [e, body](CommandArgs args) { return body(e, std::move(args)); }));
  };
  row("artifact_snapshot", cmd_snapshot);
  row("artifact_versions", cmd_versions);
  // A plain lambda that fixes the last argument. It is not a coroutine itself; the environment and
  // arguments pass on into the frame of cmd_version_path.
  row("artifact_version_path", [](Env env, CommandArgs args) { return cmd_version_path(env, std::move(args), false); });
  row("artifact_open_version", [](Env env, CommandArgs args) { return cmd_version_path(env, std::move(args), true); });
  row("artifact_restore", cmd_restore);
  row("assistant_file_info", cmd_file_info);
  row("assistant_thumbnail", cmd_thumbnail);
  row("assistant_read_pdf", cmd_read_pdf);
  row("assistant_search_content", cmd_search);
  // The rows of the other modules are moved out of the returned list, which the loop keeps alive
  // until it ends.
  for (auto& r : site_command_rows(e)) rows.push_back(std::move(r));
  for (auto& r : launcher_command_rows(e)) rows.push_back(std::move(r));
  for (auto& r : session_window_command_rows(e)) rows.push_back(std::move(r));
  return rows;
}

}  // namespace workspace
