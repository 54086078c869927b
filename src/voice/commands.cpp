/*
 * Carries out the voice commands: reporting, installing and removing the component, and starting,
 * stopping or cancelling the one session. The session slot in the shared state is read and changed
 * under its async lock, which is let go during slow steps such as the permission request and the
 * device open, so voice_start checks the slot again before filling it. A session's stop flag is
 * shared by its capture thread, its task and the slot. Stopping waits for the session's result,
 * while cancelling sets a further flag and waits only for the capture thread.
 */
#include "voice/commands.h"

#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "kit/fs.h"
#include "kit/log.h"
#include "voice/log_target.h"

namespace voice {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Status 3 is the value that voice_start lets through without asking, so request() is not reached
// from there.
class Authorised final : public MicrophonePermission {
 public:
  std::optional<int> status() override { return 3; }
  asio::awaitable<bool> request() override { co_return true; }
};

constexpr const char* kDenied = "麦克风权限关着：系统设置 → 隐私与安全性 → 麦克风，打开 Virelo";

// Takes the running session out of the slot and ends it without events.
void cancel_session(VoiceState& state) {
  // The caller holds the state's lock and has checked that a session exists. Moving from an
  // optional leaves it engaged, so the slot still needs the reset below to read as free.
  std::optional<VoiceSession> s = std::move(state.session);
  state.session.reset();
  // Cancel is set before stop, so a task that sees stop and then looks at cancel finds it set.
  s->cancel->store(true);
  s->stop->store(true);
  s->capture.stop();
}

}  // namespace

std::shared_ptr<MicrophonePermission> authorised_permission() { return std::make_shared<Authorised>(); }

// True when each required file exists, the record parses and each file it lists has exactly the
// recorded size. Contents are not hashed, so a file changed without changing its length still
// counts as installed.
bool voice_component_installed(const fs::path& data_dir) {
  const fs::path dir = data_dir / "voice";
  std::error_code ec;
  for (const char* f : kRequiredFiles)
    if (!fs::is_regular_file(dir / f, ec)) return false;
  auto text = kit::read_file(dir / "installed.json");
  if (!text) return false;
  auto m = backend::manifest_from_text(*text);
  if (!m) return false;
  for (const auto& f : m->files) {
    auto size = fs::file_size(dir / f.name, ec);
    if (ec || size != f.size) return false;
  }
  return true;
}

asio::awaitable<app::CommandResult> voice_status(std::shared_ptr<VoiceCommandEnv> env) {
  bool listening = false;
  {
    // Held just for this read, so that fetching the manifest below does not block the other
    // commands.
    auto guard = co_await env->state->lock.lock();
    listening = env->state->session.has_value();
  }
  nlohmann::ordered_json out{{"installed", false}, {"platform", env->platform}, {"download_bytes", 0},
                             {"error", nullptr}, {"listening", listening}};
  if (voice_component_installed(env->voice->data_dir)) {
    out["installed"] = true;
    co_return app::reply(out);
  }
  auto m = co_await env->fetch_manifest();
  if (!m) {
    // A failed fetch is still a successful reply: the text goes into "error", and the installed
    // and listening fields stay usable.
    out["error"] = m.error().chain();
    co_return app::reply(out);
  }
  std::uint64_t bytes = 0;
  const fs::path dir = env->voice->component_dir();
  for (const auto& f : m->files) {
    std::error_code ec;
    auto size = fs::file_size(dir / f.name, ec);
    // Files already present at full size cost nothing. A missing file of size 100 with a download
    // size of 40 adds 40, and without a download size it adds 100.
    if (ec || size != f.size) bytes += f.download_size.value_or(f.size);
  }
  out["download_bytes"] = bytes;
  co_return app::reply(out);
}

asio::awaitable<app::CommandResult> voice_install(std::shared_ptr<VoiceCommandEnv> env) {
  auto m = co_await env->fetch_manifest();
  if (!m) co_return app::reject(m.error().chain());
  // Checked before anything is downloaded, because voice_component_installed would never accept a
  // component without these files.
  for (const char* required : kRequiredFiles) {
    bool listed = false;
    for (const auto& f : m->files) listed = listed || f.name == required;
    if (!listed) co_return app::reject("语音组件清单里少了 " + std::string(required) + "，联系管理员");
  }
  backend::Manifest manifest = *m;
  auto installed = co_await env->install_component(manifest);
  if (!installed) co_return app::reject(installed.error().chain());
  // Written atomically, so a crash never leaves a record that names half a component.
  const std::string record = nlohmann::ordered_json::parse(backend::manifest_to_json(manifest)).dump(2);
  // Written last: until the record is there, voice_component_installed answers false.
  if (auto w = kit::write_atomic(env->voice->component_dir() / "installed.json", record, 0644); !w)
    co_return app::reject("记录安装结果失败：" + w.error().chain());
  VLOG_INFO(kLogTarget, "voice component {} installed", manifest.version);
  co_return app::reply_null();
}

asio::awaitable<app::CommandResult> voice_remove(std::shared_ptr<VoiceCommandEnv> env) {
  {
    auto guard = co_await env->state->lock.lock();
    // The session and the warm state are let go before the folder they were started from is
    // deleted.
    if (env->state->session) cancel_session(*env->state);
    ++env->state->expiry_generation;
    env->state->warm.reset();
  }
  const fs::path dir = env->voice->component_dir();
  std::error_code last;
  // Deletion may fail while something still uses the files, so it is tried ten times with 300 ms
  // after each failure, about three seconds in all, before the last error is reported.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) co_return app::reply_null();
    last = ec;
    co_await env->voice->clock->sleep_for(300ms);
  }
  co_return app::reject("删不掉 " + dir.string() + "：" + last.message());
}

asio::awaitable<app::CommandResult> voice_start(std::shared_ptr<VoiceCommandEnv> env, std::string window) {
  auto& state = *env->state;
  if (!voice_component_installed(env->voice->data_dir)) co_return app::reject("not_installed");
  {
    // An early answer that spares the permission prompt and the device. The lock ends with this
    // block, so the check is repeated before the slot is filled.
    auto guard = co_await state.lock.lock();
    if (state.session) co_return app::reject("已经在听了");
  }
  // No status means there is nothing to ask and the start goes on. Otherwise 0 prompts, 1 is a
  // restriction with its own text, 3 passes and other values count as denied.
  if (auto status = env->permission->status()) {
    if (*status == 0) {
      if (!co_await env->permission->request()) co_return app::reject(kDenied);
    } else if (*status == 1) {
      co_return app::reject("这台电脑限制了麦克风（屏幕使用时间或描述文件里设的）");
    } else if (*status != 3) {
      co_return app::reject(kDenied);
    }
  }
  // Taken before the device opens because the error context carries it. A start that fails later
  // uses up its number, so serials can have gaps.
  const std::uint64_t serial = ++state.serial;
  auto audio = std::make_shared<SharedAudio>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto stop_channel = std::make_shared<StopChannel>();
  std::promise<StartReport> promise;
  // A std::future can only be moved; the shared pointer lets the closure that waits on it be
  // copied.
  auto report = std::make_shared<std::future<StartReport>>(promise.get_future());
  CaptureErrorContext context{env->voice->emit, stop, serial};
  CaptureHandle capture;
  try {
    capture = CaptureHandle(stop_channel, std::thread(run_capture_thread, std::move(promise), stop_channel, audio,
                                                      context, env->capture));
  } catch (const std::system_error& e) {
    co_return app::reject("开不了录音线程：" + std::string(e.what()));
  }
  // A device open that never returns must not hold the start for good: after the limit the
  // thread is left to end by itself.
  const auto limit = env->start_report_limit;
  auto wait_report = [report, limit]() -> std::optional<StartReport> {
    if (report->wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
      return report->get();
    } catch (const std::future_error&) {
      // A thread that ended without answering breaks its promise, which is treated like one that
      // never answered.
      return std::nullopt;
    }
  };
  // Two levels: an empty outer value means no report, an empty inner one means success, and a text
  // inside is the error to show.
  std::optional<StartReport> got = co_await env->runtime->blocking(std::move(wait_report));
  if (!got) {
    stop->store(true);
    // Joining could hang on the stuck open. The stop message sent here stays set, so if the device
    // does open later, the thread's wait returns at once and it closes the stream.
    capture.abandon();
    co_return app::reject("录音线程没起来");
  }
  if (*got) {
    capture.stop();
    co_return app::reject(**got);
  }

  auto guard = co_await state.lock.lock();
  if (state.session) {
    capture.stop();
    co_return app::reject("已经在听了");
  }
  // A window closed during the open found no session to cancel, so its closing has to be noticed
  // here. From this point the held lock makes cancel_voice_for_window wait until the slot is
  // filled.
  if (env->window_exists && !env->window_exists(window)) {
    capture.stop();
    co_return app::reject("窗口已经关了");
  }
  ++state.expiry_generation;
  SessionInputs in{env->voice, env->state, env->voice->component_dir(), std::move(state.warm), audio, stop, cancel,
                   serial};
  auto outcome = spawn_voice_session(std::move(in));
  // The slot keeps the same two flags that the task received, which is how later commands reach
  // it.
  state.session = VoiceSession{std::move(capture), window, stop, cancel, outcome, serial};
  VLOG_INFO(kLogTarget, "voice #{} started", serial);
  co_return app::reply(kit::Json(serial));
}

asio::awaitable<app::CommandResult> voice_stop(std::shared_ptr<VoiceCommandEnv> env) {
  std::shared_ptr<SessionOutcome> outcome;
  {
    auto guard = co_await env->state->lock.lock();
    auto& slot = env->state->session;
    if (!slot) co_return app::reply_null();
    VLOG_INFO(kLogTarget, "voice #{} stop requested", slot->serial);
    slot->stop->store(true);
    slot->capture.stop();
    // The outcome is taken out of the slot so that the wait below runs without the lock. A new
    // session may start while the old one is still finishing.
    outcome = slot->task;
    slot.reset();
  }
  auto r = co_await outcome->wait();
  if (!r) co_return app::reject(r.error().message());
  co_return app::reply(kit::Json(*r));
}

asio::awaitable<app::CommandResult> voice_cancel(std::shared_ptr<VoiceCommandEnv> env) {
  auto guard = co_await env->state->lock.lock();
  if (env->state->session) {
    VLOG_INFO(kLogTarget, "voice #{} cancelled", env->state->session->serial);
    cancel_session(*env->state);
  }
  co_return app::reply_null();
}

asio::awaitable<void> cancel_voice_for_window(std::shared_ptr<VoiceCommandEnv> env, std::string label) {
  auto guard = co_await env->state->lock.lock();
  // Only the window that started the session ends it by closing; other windows leave it running.
  if (env->state->session && env->state->session->owner == label) {
    VLOG_INFO(kLogTarget, "voice #{} cancelled: window {} closed", env->state->session->serial, label);
    cancel_session(*env->state);
  }
}

app::CommandRows voice_command_rows(std::shared_ptr<VoiceCommandEnv> env) {
  // Each row's closure holds its own share of the environment. Only voice_start needs the call's
  // arguments, for the label that makes the calling window the owner.
  app::CommandRows rows;
  rows.push_back(app::async_row("voice_status", [env](app::CommandArgs) { return voice_status(env); }));
  rows.push_back(app::async_row("voice_install", [env](app::CommandArgs) { return voice_install(env); }));
  rows.push_back(app::async_row("voice_remove", [env](app::CommandArgs) { return voice_remove(env); }));
  rows.push_back(app::async_row("voice_start",
                                [env](app::CommandArgs args) { return voice_start(env, args.window_label()); }));
  rows.push_back(app::async_row("voice_stop", [env](app::CommandArgs) { return voice_stop(env); }));
  rows.push_back(app::async_row("voice_cancel", [env](app::CommandArgs) { return voice_cancel(env); }));
  return rows;
}

}  // namespace voice
