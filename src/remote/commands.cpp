/*
 * Carries out the application's remote commands and starts and stops the background work behind
 * them. Setters change the config under config_mu, release it, save, bring the running state in
 * line, emit the status and reply with a snapshot. Relay, sessions and the keep-awake child are
 * guarded by runtime_mu. Where both locks are held, runtime_mu is taken first.
 */
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kit/codec.h"
#include "kit/paths.h"
#include "remote/files.h"
#include "remote/pairing.h"
#include "remote/relay.h"
#include "remote/remote.h"
#include "remote/send.h"

namespace remote {

namespace {

constexpr std::chrono::milliseconds kTickEvery{200};

app::CommandResult status_reply(const Remote& r) { return app::reply(write_status_json(remote_status_snapshot(r))); }

// The caller must hold runtime_mu. Does nothing when no child is running.
void stop_keep_awake(RemoteRuntime& rt) {
  if (rt.keep_awake_child) {
    rt.keep_awake_child->kill();
    rt.keep_awake_child.reset();
  }
}

// Takes the shared_ptr by value so that r stays valid across each suspension.
asio::awaitable<void> remote_tick_loop(std::shared_ptr<Remote> remote) {
  Remote& r = *remote;
  while (!r.stopping) {
    co_await r.env.clock->sleep_for(kTickEvery);
    // Checked again because stop_remote may have run during the sleep; the loop ends at its next
    // wake-up, up to one tick later.
    if (r.stopping) co_return;
    bool any = false;
    {
      std::lock_guard lock(r.runtime_mu);
      any = !r.runtime.sessions.empty();
    }
    if (any && r.env.emit_main) r.env.emit_main("remote://tick", "null");
  }
}

app::CommandResult set_enabled(const std::shared_ptr<Remote>& remote, bool on) {
  Remote& r = *remote;
  // After a failed initialisation nothing is changed or saved; the caller just gets the current
  // status.
  if (r.init_error) return status_reply(r);
  {
    std::lock_guard lock(r.config_mu);
    r.config.enabled = on;
  }
  save_remote_config(r);
  if (on) {
    start_relay(remote);
  } else {
    std::shared_ptr<RelayTask> task;
    {
      // All relay state is cleared under one lock, so no other holder of runtime_mu sees it half
      // torn down.
      std::lock_guard lock(r.runtime_mu);
      auto& rt = r.runtime;
      if (rt.relay_queue) rt.relay_queue->close();
      rt.relay_queue.reset();
      rt.room.reset();
      rt.online.clear();
      rt.handshakes.clear();
      rt.offer.reset();
      rt.pair_requests.clear();
      // The map is emptied first, so each "down" event describes a session already gone. The
      // events go out with runtime_mu still held.
      auto sessions = std::exchange(rt.sessions, {});
      for (const auto& [id, s] : sessions) emit_session(r, id, false);
      rt.relay_status = RelayStatus::off();
      task = std::exchange(rt.relay_task, nullptr);
    }
    // Aborted after the lock is released; the exchange above made this call the task's only taker.
    if (task) task->abort();
    emit_remote_status(r);
  }
  update_keep_awake(r);
  emit_remote_status(r);
  return status_reply(r);
}

app::CommandResult set_keep_awake(Remote& r, bool on) {
  {
    std::lock_guard lock(r.config_mu);
    // Has an effect only while remote access is enabled, since update_keep_awake requires both
    // settings.
    r.config.keep_awake = on;
  }
  save_remote_config(r);
  update_keep_awake(r);
  emit_remote_status(r);
  return status_reply(r);
}

app::CommandResult set_name(Remote& r, const std::string& text) {
  std::string name = clean_display_name(text);
  // Text that cleans to this word is replaced by the computer's name, also when the user typed
  // exactly that.
  if (name == "手机") name = computer_name();
  {
    std::lock_guard lock(r.config_mu);
    r.config.name = name;
  }
  save_remote_config(r);
  emit_remote_status(r);
  return status_reply(r);
}

// The phone leaves the config first, so a new hs1 is answered "unpaired" and a pending hs3 finds
// no key. The goodbye and the relay's notice are sent before session_down ends the session.
app::CommandResult revoke(Remote& r, const std::string& phone) {
  {
    std::lock_guard lock(r.config_mu);
    remove_phone(r.config.phones, phone);
  }
  save_remote_config(r);
  send_to_phone(r, phone, kit::Json{{"k", "bye"}});
  relay_send(r, kit::Json{{"phone", phone}, {"t", "revoke"}});
  session_down(r, phone);
  emit_remote_status(r);
  return status_reply(r);
}

asio::awaitable<app::CommandResult> read_file(std::shared_ptr<Remote> remote, std::string path, std::uint64_t offset,
                                              std::uint64_t len) {
  // The job owns copies of its arguments, as it runs apart from this coroutine through the
  // runtime's blocking call.
  auto job = [path, offset, len] { return read_file_window(path, offset, len); };
  kit::Result<FileWindow> w = co_await remote->env.runtime->blocking(std::move(job));
  if (!w) co_return app::reject(w.error().message());
  nlohmann::ordered_json o;
  o["name"] = w->name;
  o["size"] = w->size;
  o["modified"] = w->modified;
  o["data"] = w->data;
  co_return app::reply(o);
}

// Arguments are checked in the order path, offset, len, and the first bad one decides the error.
// Taking args by value keeps them alive while the coroutine is suspended.
asio::awaitable<app::CommandResult> read_file_command(std::shared_ptr<Remote> remote, app::CommandArgs args) {
  auto path = args.text("path");
  if (!path) co_return app::reject(path.error());
  auto offset = args.unsigned_int("offset");
  if (!offset) co_return app::reject(offset.error());
  auto len = args.unsigned_int("len");
  if (!len) co_return app::reject(len.error());
  auto reading = read_file(remote, *path, *offset, *len);
  co_return co_await std::move(reading);
}

}  // namespace

// Brings the child process and the activity hold in line with the config. It can be called after
// any change: a child already running is kept, not started twice.
void update_keep_awake(Remote& r) {
  bool want = false;
  {
    std::lock_guard lock(r.config_mu);
    want = r.config.enabled && r.config.keep_awake;
  }
  std::lock_guard lock(r.runtime_mu);
  auto& rt = r.runtime;
  if (!want) stop_keep_awake(rt);
  if (want && !rt.keep_awake_child) {
    kit::ProcessOptions o;
    o.program = platform::system_path("/usr/bin/caffeinate").string();
    // With -w, caffeinate exits when this process does, so a crash leaves no child keeping the
    // machine awake. -s prevents system sleep only on AC power.
    o.args = {"-s", "-w", std::to_string(::getpid())};
    o.capture_stdout = false;
    o.capture_stderr = false;
    // A failed spawn is not reported; keep_awake_child stays empty, so the next call tries again.
    if (auto child = kit::Process::spawn(o)) rt.keep_awake_child = std::move(*child);
  }
  bool enabled = false;
  {
    // Taken inside runtime_mu. Code that holds config_mu must therefore not wait for runtime_mu,
    // or the two could deadlock.
    std::lock_guard cl(r.config_mu);
    enabled = r.config.enabled;
  }
  // Follows enabled alone, whatever keep_awake says.
  if (r.env.hold_activity) r.env.hold_activity(enabled);
}

void start_remote(const std::shared_ptr<Remote>& remote) {
  Remote& r = *remote;
  start_send_thread(r);
  asio::co_spawn(r.env.runtime->executor(), remote_tick_loop(remote), asio::detached);
  bool enabled = false;
  {
    std::lock_guard lock(r.config_mu);
    enabled = r.config.enabled;
  }
  // Without a relay after a failed initialisation, the send thread and tick loop still run.
  if (enabled && !r.init_error) start_relay(remote);
  update_keep_awake(r);
}

void stop_remote(Remote& r) {
  // Set before anything is torn down, so the tick loop sees it at its next check.
  r.stopping = true;
  std::shared_ptr<RelayTask> task;
  std::shared_ptr<SendQueue> queue;
  {
    std::lock_guard lock(r.runtime_mu);
    if (r.runtime.relay_queue) r.runtime.relay_queue->close();
    r.runtime.relay_queue.reset();
    task = std::exchange(r.runtime.relay_task, nullptr);
    queue = r.runtime.send_queue;
    stop_keep_awake(r.runtime);
  }
  if (task) task->abort();
  if (queue) queue->close();
  // Joined with runtime_mu released, so a send that needs that lock can still finish. A thread
  // cannot join itself, hence the id check; joinable() is false if it was never started or was
  // already joined.
  if (r.send_thread.joinable() && r.send_thread.get_id() != std::this_thread::get_id()) r.send_thread.join();
}

// Each handler holds its own shared_ptr, so the Remote lives at least as long as the rows.
// Arguments are checked before anything is changed.
app::CommandRows remote_command_rows(std::shared_ptr<Remote> remote) {
  app::CommandRows rows;
  rows.push_back(app::sync_row("remote_status", [remote](const app::CommandArgs&) { return status_reply(*remote); }));
  rows.push_back(app::sync_row("remote_set_enabled", [remote](const app::CommandArgs& a) -> app::CommandResult {
    auto on = a.boolean("on");
    if (!on) return app::reject(on.error());
    return set_enabled(remote, *on);
  }));
  rows.push_back(app::sync_row("remote_set_keep_awake", [remote](const app::CommandArgs& a) -> app::CommandResult {
    auto on = a.boolean("on");
    if (!on) return app::reject(on.error());
    return set_keep_awake(*remote, *on);
  }));
  rows.push_back(app::sync_row("remote_set_name", [remote](const app::CommandArgs& a) -> app::CommandResult {
    auto name = a.text("name");
    if (!name) return app::reject(name.error());
    return set_name(*remote, *name);
  }));
  rows.push_back(app::sync_row("remote_revoke", [remote](const app::CommandArgs& a) -> app::CommandResult {
    auto phone = a.text("phone");
    if (!phone) return app::reject(phone.error());
    return revoke(*remote, *phone);
  }));
  rows.push_back(app::sync_row("remote_pair_begin", [remote](const app::CommandArgs&) -> app::CommandResult {
    auto offer = remote_pair_begin(remote);
    if (!offer) return app::reject(offer.error());
    return app::reply(*offer);
  }));
  rows.push_back(app::sync_row("remote_pair_cancel", [remote](const app::CommandArgs&) -> app::CommandResult {
    remote_pair_cancel(*remote);
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("remote_pair_decide", [remote](const app::CommandArgs& a) -> app::CommandResult {
    auto phone = a.text("phone");
    if (!phone) return app::reject(phone.error());
    auto allow = a.boolean("allow");
    if (!allow) return app::reject(allow.error());
    if (auto d = remote_pair_decide(*remote, *phone, *allow); !d) return app::reject(d.error());
    return status_reply(*remote);
  }));
  rows.push_back(app::sync_row("remote_send", [remote](const app::CommandArgs& a) -> app::CommandResult {
    auto phone = a.optional_text("phone");
    // This tests only whether the argument could be read; *phone may still be an empty optional,
    // which remote_send accepts.
    if (!phone) return app::reject(phone.error());
    auto msg = a.value("msg");
    if (!msg) return app::reject(msg.error());
    if (auto s = remote_send(*remote, *phone, std::move(*msg)); !s) return app::reject(s.error());
    return app::reply_null();
  }));
  // Asynchronous because the file is read through the blocking call and the reply comes later.
  rows.push_back(app::async_row("remote_read_file",
                                [remote](app::CommandArgs a) { return read_file_command(remote, std::move(a)); }));
  return rows;
}

}  // namespace remote
