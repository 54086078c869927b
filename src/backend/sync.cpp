// Import of an enrolment code, profile synchronisation (on demand and in the background) and
// logout: everything that replaces or drops the stored account and profile.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backend/backend.h"
#include "backend/profile.h"
#include "backend/enrolment.h"
#include "kit/log.h"

namespace backend {

namespace {

constexpr const char* kTarget = "virelo::backend::sync";

std::uint64_t now_of(const BackendEnv& env) {
  std::int64_t t = env.clock ? env.clock->unix_now() : kit::unix_now();
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

bool is_connected(const BackendEnv& env) { return env.connected && env.connected(); }

asio::awaitable<void> run_disconnect(const BackendHandle& h) {
  if (!h->disconnect) co_return;
  auto pending = h->disconnect();
  co_await std::move(pending);
}

asio::awaitable<void> run_reconnect(const BackendHandle& h) {
  if (!h->reconnect_if_connected) co_return;
  auto pending = h->reconnect_if_connected();
  co_await std::move(pending);
}

asio::awaitable<void> connect_after_import(BackendHandle h) {
  if (!h->connect) co_return;
  auto pending = h->connect();
  auto connected = co_await std::move(pending);
  if (!connected) VLOG_WARN(kTarget, "connect after import failed: {}", connected.error().chain());
}

// store_profile on the blocking pool (it writes and fsyncs three files). Jobs capture only
// pointers: g++ 12 mishandles captures that are not trivially copyable on this path.
asio::awaitable<kit::Result<StoredProfile>> store_blocking(const BackendHandle& h, const Account& account,
                                                           const ProfileFetched& fetched,
                                                           const std::optional<std::string>& expected_token) {
  const BackendEnv* env = h.get();
  const Account* a = &account;
  const ProfileFetched* f = &fetched;
  const std::optional<std::string>* token = &expected_token;
  auto job = [env, a, f, token] { return store_profile(env->store, *a, *f, *token); };
  auto stored = co_await env->ctx.runtime->blocking(std::move(job));
  co_return stored;
}

asio::awaitable<kit::Result<ProfileFetch>> fetch_routed(const BackendHandle& h, const Account& account) {
  BackendContext ctx = h->ctx;
  Account a = account;
  auto pending = fetch_profile_routed(std::move(ctx), std::move(a));
  auto fetched = co_await std::move(pending);
  co_return fetched;
}

// Steps 3 to 5 of the import, between setting and clearing `syncing`.
asio::awaitable<kit::Result<ProfileMeta>> import_fetched(BackendHandle h, Account account) {
  auto fetched = co_await fetch_routed(h, account);
  if (!fetched) co_return kit::fail(std::move(fetched.error()));
  if (std::holds_alternative<ProfileNotModified>(*fetched)) co_return kit::fail("服务器返回了空响应（304）");
  if (auto* blocked = std::get_if<ProfileBlocked>(&*fetched)) co_return kit::fail(blocked_reason_message(blocked->reason));
  const auto& profile = std::get<ProfileFetched>(*fetched);
  std::optional<std::string> no_check;
  auto stored = co_await store_blocking(h, account, profile, no_check);
  if (!stored) co_return kit::fail(std::move(stored.error()));
  VLOG_INFO(kTarget, "activation imported: {} node(s)", stored->meta.node_count);
  if (stored->meta.blocked_reason) {
    VLOG_INFO(kTarget, "imported profile is blocked ({}); not connecting", *stored->meta.blocked_reason);
    if (is_connected(*h)) co_await run_disconnect(h);
  } else {
    co_await run_reconnect(h);
    if (h->auto_connect && h->auto_connect() && !is_connected(*h)) h->ctx.runtime->spawn(connect_after_import(h));
  }
  co_return stored->meta;
}

// The meta of the cached profile after a 304 or a 403: `last_sync` now, the block reason
// given. Done under the profile-store lock, and only while the account is still the one the
// fetch used, so a logout or a new import in the meantime is never written over.
kit::Result<ProfileMeta> touch_cached_meta(const BackendEnv& env, const std::string& token,
                                           std::optional<std::string> reason, std::uint64_t now) {
  std::lock_guard lock(*env.store.store_lock);
  auto current = account_snapshot(*env.store.account);
  if (!current || current->token != token) return kit::fail("账号已经换了，这次同步的结果不要了");
  std::optional<ProfileMeta> meta;
  env.store.profile->update([&](CachedProfile& p) {
    p.meta.last_sync = now;
    p.meta.blocked_reason = reason;
    meta = p.meta;
  });
  if (!meta) return kit::fail("没有缓存的配置");
  if (auto w = save_profile_meta(env.store.data_dir, *meta); !w)
    VLOG_WARN(kTarget, "could not write {}: {}", kProfileMetaFile, w.error().chain());
  return *meta;
}

asio::awaitable<kit::Result<SyncResult>> sync_fetched(BackendHandle h, Account account) {
  auto fetched = co_await fetch_routed(h, account);
  if (!fetched) co_return kit::fail(std::move(fetched.error()));
  const BackendEnv* env = h.get();
  const std::string* token = &account.token;

  if (std::holds_alternative<ProfileNotModified>(*fetched)) {
    VLOG_INFO(kTarget, "profile unchanged");
    std::optional<std::string> reason;
    if (auto cached = profile_snapshot(*env->store.profile)) reason = blocked_reason_of(cached->json);
    std::uint64_t now = now_of(*env);
    const std::optional<std::string>* why = &reason;  // pointers only: see store_blocking
    auto job = [env, token, why, now] { return touch_cached_meta(*env, *token, *why, now); };
    auto meta = co_await env->ctx.runtime->blocking(std::move(job));
    if (!meta) co_return kit::fail(std::move(meta.error()));
    co_return SyncResult{std::move(*meta), false};
  }
  if (auto* blocked = std::get_if<ProfileBlocked>(&*fetched)) {
    VLOG_WARN(kTarget, "profile blocked: {}", blocked->reason);
    std::optional<std::string> reason = blocked->reason;
    std::uint64_t now = now_of(*env);
    const std::optional<std::string>* why = &reason;  // pointers only: see store_blocking
    auto job = [env, token, why, now] { return touch_cached_meta(*env, *token, *why, now); };
    auto meta = co_await env->ctx.runtime->blocking(std::move(job));
    if (!meta) co_return kit::fail(std::move(meta.error()));
    if (is_connected(*env)) co_await run_disconnect(h);
    co_return SyncResult{std::move(*meta), false};
  }
  const auto& profile = std::get<ProfileFetched>(*fetched);
  std::optional<std::string> expected = account.token;
  auto stored = co_await store_blocking(h, account, profile, expected);
  if (!stored) co_return kit::fail(std::move(stored.error()));
  VLOG_INFO(kTarget, "profile updated: {} node(s), changed={}", stored->meta.node_count, stored->changed);
  if (stored->meta.blocked_reason) {
    VLOG_WARN(kTarget, "profile blocked: {}", *stored->meta.blocked_reason);
    if (is_connected(*env)) co_await run_disconnect(h);
  } else if (stored->changed) {
    co_await run_reconnect(h);
  }
  co_return SyncResult{std::move(stored->meta), stored->changed};
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);  // a missing file is the wanted end state anyway
}

}  // namespace

nlohmann::ordered_json sync_result_json(const SyncResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["meta"] = profile_meta_to_json(r.meta);
  j["changed"] = r.changed;
  return j;
}

asio::awaitable<kit::Result<ProfileMeta>> import_enrolment_code(BackendHandle h, std::string code) {
  auto account = parse_enrolment_code(code);
  if (!account) co_return kit::fail(std::move(account.error()));
  if (h->set_syncing) h->set_syncing(true);
  auto pending = import_fetched(h, std::move(*account));
  auto imported = co_await std::move(pending);
  if (h->set_syncing) h->set_syncing(false);
  co_return imported;
}

asio::awaitable<kit::Result<SyncResult>> sync_profile(BackendHandle h) {
  auto account = account_snapshot(*h->store.account);
  if (!account || !profile_meta_snapshot(*h->store.profile)) co_return kit::fail("尚未导入激活码");
  if (h->set_syncing) h->set_syncing(true);
  auto pending = sync_fetched(h, std::move(*account));
  auto synced = co_await std::move(pending);
  if (h->set_syncing) h->set_syncing(false);
  if (h->set_retry_after) h->set_retry_after(synced ? 0 : now_of(*h) + kSyncRetryHold);
  co_return synced;
}

bool sync_due(const ProfileMeta& meta, std::uint64_t retry_after, std::uint64_t now) {
  if (now < retry_after) return false;
  std::uint64_t since = !meta.last_sync ? now : (*meta.last_sync > now ? 0 : now - *meta.last_sync);
  return since >= std::max<std::uint64_t>(meta.update_interval, 300);
}

asio::awaitable<void> background_sync(BackendHandle h) {
  kit::Clock& clock = h->clock ? *h->clock : kit::real_clock();
  co_await clock.sleep_for(kSyncFirstWait);
  for (;;) {
    auto account = account_snapshot(*h->store.account);
    auto meta = profile_meta_snapshot(*h->store.profile);
    if (account && meta) {
      std::uint64_t hold = h->retry_after ? h->retry_after() : 0;
      if (sync_due(*meta, hold, now_of(*h))) {
        auto pending = sync_profile(h);
        auto synced = co_await std::move(pending);
        if (!synced)
          VLOG_WARN(kTarget, "background sync failed: {}", synced.error().chain());
        else
          VLOG_INFO(kTarget, "background sync ok ({} node(s), changed={}, next in {}s)", synced->meta.node_count,
                    synced->changed, synced->meta.update_interval);
      }
    }
    co_await clock.sleep_for(kSyncCheckPeriod);
  }
}

asio::awaitable<void> logout(BackendHandle h) {
  // Disconnect first and on its own: the control lock is never held with the store lock.
  co_await run_disconnect(h);
  const BackendEnv* env = h.get();
  auto forget = [env] {
    std::lock_guard lock(*env->store.store_lock);
    (void)save_account(env->store.data_dir, *env->store.account, std::nullopt);
    for (const char* name : {kProfileFile, kProfileMetaFile, "config.json"}) remove_quietly(env->store.data_dir / name);
    set_profile(*env->store.profile, std::nullopt);
    return true;
  };
  (void)co_await env->ctx.runtime->blocking(std::move(forget));
  if (env->clear_nodes) env->clear_nodes();
  VLOG_INFO(kTarget, "logged out");
}

}  // namespace backend
