// The front-end commands for files, pictures and the computer-use screen, and the live-frame
// watcher's thread.
#include <thread>

#include <fmt/format.h>

#include "assistant/assistant.h"
#include "assistant/computer.h"
#include "assistant/files.h"
#include "assistant/images.h"
#include "assistant/live_frames.h"
#include "kit/paths.h"

namespace assistant {

namespace {

using app::CommandArgs;
using app::CommandResult;

// Whole seconds since the Unix epoch, for the saved files' names; 0 when the clock reads earlier.
std::uint64_t seconds_now(const kit::Clock& clock) {
  const std::int64_t now = clock.unix_now();
  // A negative reading would wrap in the unsigned cast, -1 becoming 18446744073709551615, so it is
  // cut off first.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Fits results whose value is itself the answer: an error rejects the command, a value becomes
// JSON. Handlers with an optional value, or with none, build their reply themselves because they
// have to send null.
template <typename T>
CommandResult answer(const kit::Result<T>& r) {
  if (!r) return app::reject(r.error());
  return app::reply(kit::Json(*r));
}

// The chooser waits for the user, so it goes through the runtime's blocking call while this
// coroutine is suspended. Cancelling arrives as an empty list, which is a normal reply and not a
// rejection.
boost::asio::awaitable<CommandResult> cmd_pick_images(std::shared_ptr<const AssistantEnv> env) {
  auto job = [] { return choose_files(); };
  auto chosen = co_await env->runtime->blocking(std::move(job));
  co_return answer(chosen);
}

boost::asio::awaitable<CommandResult> cmd_pick_folder(std::shared_ptr<const AssistantEnv> env) {
  auto job = [] { return choose_folder(); };
  auto chosen = co_await env->runtime->blocking(std::move(job));
  // Three outcomes stay apart: a chooser that could not run rejects, a cancelled one replies null,
  // and a chosen folder replies with its path. Hence the two dereferences, one for the result and
  // one for the optional.
  if (!chosen) co_return app::reject(chosen.error());
  if (!*chosen) co_return app::reply_null();
  co_return app::reply(kit::Json(**chosen));
}

// The arguments come by value because the coroutine can outlive the row's lambda that called it; a
// reference would dangle after the first suspension.
boost::asio::awaitable<CommandResult> cmd_path_kinds(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto paths = args.texts("paths");
  if (!paths) co_return app::reject(paths.error());
  // Stays empty when no images folder can be named; classify_paths then reports HEIF photos as
  // plain files.
  std::optional<fs::path> images;
  if (auto dir = assistant_images_dir(env->data_dir)) images = *dir;
  auto job = [list = std::move(*paths), images] { return classify_paths(list, images); };
  auto kinds = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(kinds);
}

boost::asio::awaitable<CommandResult> cmd_open_path(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return app::reject(path.error());
  auto reveal = args.optional_bool("reveal");
  if (!reveal) co_return app::reject(reveal.error());
  // The job holds env because open_path hands the opener to its runtime, and the job may sit in
  // the confirmation dialog until the user answers. A missing "reveal" counts as false.
  auto job = [env, p = std::move(*path), r = reveal->value_or(false)] { return open_path(*env->runtime, p, r); };
  auto opened = co_await env->runtime->blocking(std::move(job));
  if (!opened) co_return app::reject(opened.error());
  // Null also answers a confirmation that the user cancelled, since open_path reports that as
  // success.
  co_return app::reply_null();
}

boost::asio::awaitable<CommandResult> cmd_save_file(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto data = args.text("data");
  if (!data) co_return app::reject(data.error());
  auto name = args.text("name");
  if (!name) co_return app::reject(name.error());
  // The clock is read inside the job, so the name carries the time of saving and not that of the
  // request.
  auto job = [dir = env->data_dir, clock = env->clock, d = std::move(*data), n = std::move(*name)] {
    return save_pasted_file(dir, d, n, seconds_now(*clock));
  };
  auto saved = co_await env->runtime->blocking(std::move(job));
  co_return answer(saved);
}

boost::asio::awaitable<CommandResult> cmd_read_image(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return app::reject(path.error());
  auto job = [p = std::move(*path)] { return read_image_file(p); };
  auto url = co_await env->runtime->blocking(std::move(job));
  co_return answer(url);
}

boost::asio::awaitable<CommandResult> cmd_list_apps(std::shared_ptr<const AssistantEnv> env) {
  auto job = [] { return list_installed_apps(); };
  auto apps = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(app_refs_to_json(apps));
}

boost::asio::awaitable<CommandResult> cmd_check_computer_use(std::shared_ptr<const AssistantEnv> env) {
  auto job = [env] { return run_computer_use_doctor(env->component_file("node"), platform::resource_dir(), *env->clock); };
  auto report = co_await env->runtime->blocking(std::move(job));
  if (!report) co_return app::reject(report.error());
  co_return app::reply(*report);
}

}  // namespace

// Rows that use the environment hold their own shared pointer to it, so it lives at least as long
// as they do. Sync rows finish inside the handler and can borrow the arguments; async rows that
// need them move them into the coroutine.
app::CommandRows file_command_rows(std::shared_ptr<const AssistantEnv> a) {
  app::CommandRows rows;
  rows.push_back(app::async_row("assistant_pick_images", [a](CommandArgs) { return cmd_pick_images(a); }));
  rows.push_back(app::async_row("assistant_pick_folder", [a](CommandArgs) { return cmd_pick_folder(a); }));
  rows.push_back(app::async_row("assistant_path_kinds", [a](CommandArgs args) { return cmd_path_kinds(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_open_path", [a](CommandArgs args) { return cmd_open_path(a, std::move(args)); }));
  rows.push_back(app::sync_row("assistant_save_image", [a](const CommandArgs& args) -> CommandResult {
    auto data = args.text("data");
    if (!data) return app::reject(data.error());
    auto ext = args.text("ext");
    if (!ext) return app::reject(ext.error());
    return answer(save_image(a->data_dir, *data, *ext, seconds_now(*a->clock)));
  }));
  rows.push_back(app::async_row("assistant_save_file", [a](CommandArgs args) { return cmd_save_file(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_read_image", [a](CommandArgs args) { return cmd_read_image(a, std::move(args)); }));
  rows.push_back(app::sync_row("assistant_export_image", [](const CommandArgs& args) -> CommandResult {
    auto path = args.text("path");
    if (!path) return app::reject(path.error());
    // The folder is looked up per call, so a changed setting takes effect without rebuilding the
    // rows. It may be empty, which export_image turns into an error.
    return answer(export_image(*path, downloads_dir()));
  }));
  rows.push_back(app::sync_row("assistant_save_download", [](const CommandArgs& args) -> CommandResult {
    auto data = args.text("data");
    if (!data) return app::reject(data.error());
    auto name = args.text("name");
    if (!name) return app::reject(name.error());
    return answer(save_download(*data, *name, downloads_dir()));
  }));
  rows.push_back(app::async_row("assistant_list_apps", [a](CommandArgs) { return cmd_list_apps(a); }));
  rows.push_back(app::async_row("assistant_check_computer_use", [a](CommandArgs) { return cmd_check_computer_use(a); }));
  return rows;
}

// Success means that the thread was started, not that a frame has been seen.
kit::Status start_live_frames(std::shared_ptr<const AssistantEnv> env, const std::filesystem::path& events_path) {
  auto emit = [env](const std::string& json) { env->emit("assistant-live-frame", json); };
  try {
    // The thread owns copies of the path and of emit, and emit holds env, so nothing it uses
    // depends on the caller's frame.
    std::thread watcher([events_path, emit] {
      ::pthread_setname_np(::pthread_self(), "live-frames");
      watch_live_frames(events_path, emit);
    });
    // Destroying a joinable std::thread terminates the program, so it has to be detached before
    // the scope ends.
    watcher.detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when the system cannot start another thread; callers get
    // that as a failed status.
    return kit::fail(e.what());
  }
  return {};
}

}  // namespace assistant
