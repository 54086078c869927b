// Import, synchronisation and logout against the testbed backend, with the proxy hooks
// recorded and time on a fake clock.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/profile.h"
#include "backend/testing/backend_env.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using backend::testing::run_sync;
using json = nlohmann::json;

class Import : public backend::testing::BackendEnvTest {};
class Sync : public backend::testing::BackendEnvTest {};
class BackgroundSync : public backend::testing::BackendEnvTest {};

bool run_logout(kit::Runtime& rt, backend::BackendHandle h) {
  auto wrapped = [](backend::BackendHandle h) -> boost::asio::awaitable<bool> {
    co_await backend::logout(std::move(h));
    co_return true;
  };
  return run_sync(rt, wrapped(std::move(h)));
}

std::size_t profile_fetches(const backend::testing::Testbed& tb) { return tb.requests_to("/v1/profile").size(); }

TEST_F(Import, StoresAllThreeFilesAndTogglesSyncingOnEveryPath) {
  auto bad = run_sync(rt_, backend::import_enrolment_code(handle_, "nonsense"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "无法识别的激活码格式");
  EXPECT_TRUE(syncing_calls().empty()) << "a parse error changes nothing";

  tb_->set_faults({{"/v1/profile", {{"status", 304}, {"times", 1}}}});
  auto empty = run_sync(rt_, backend::import_enrolment_code(handle_, tb_->info().code));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "服务器返回了空响应（304）");
  EXPECT_EQ(syncing_calls(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(accounts_.snapshot());

  auto meta = run_sync(rt_, backend::import_enrolment_code(handle_, tb_->info().code));
  ASSERT_TRUE(meta) << meta.error().chain();
  EXPECT_EQ(syncing_calls(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(meta->user_id, "u-1001");
  EXPECT_EQ(accounts_.snapshot()->token, tb_->info().token);
  ASSERT_TRUE(profiles_.snapshot());
  EXPECT_EQ(file("profile.json"), profiles_.snapshot()->raw);
  EXPECT_NE(file("profile.meta.json"), "<missing>");
  EXPECT_NE(file("account.json").find(tb_->info().token), std::string::npos);
  EXPECT_EQ(hooks_.connects, 0) << "auto-connect is off";
}

TEST_F(Import, ABlockedProfileKeepsThePreviousAccountOrDisconnects) {
  import_testbed_code();
  const auto before = accounts_.snapshot();
  // A profile the server refuses (403) is an error: nothing is replaced.
  tb_->change_account({{"blocked", "expired"}});
  auto refused = run_sync(rt_, backend::import_enrolment_code(handle_, tb_->info().code));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "线路还没开通或已到期：在 设置 → 账户 里开通");
  EXPECT_EQ(accounts_.snapshot(), before);

  // A stored profile that says it is blocked disconnects a live connection instead.
  tb_->change_account({{"blocked", nullptr}, {"expired", true}});
  hooks_.connected = true;
  auto blocked = run_sync(rt_, backend::import_enrolment_code(handle_, tb_->info().code));
  ASSERT_TRUE(blocked) << blocked.error().chain();
  EXPECT_EQ(blocked->blocked_reason, "expired");
  EXPECT_EQ(hooks_.disconnects, 1);
  EXPECT_EQ(hooks_.reconnects, 0);
}

TEST_F(Import, ReconnectsWhileConnectedAndAutoConnectsWhileIdle) {
  hooks_.connected = true;
  import_testbed_code();
  EXPECT_EQ(hooks_.reconnects, 1);
  EXPECT_EQ(hooks_.connects, 0);

  hooks_.connected = false;
  hooks_.auto_connect = true;
  import_testbed_code();
  kit::testing::poll_until([&] { return hooks_.connects != 0; }, std::chrono::seconds{2});
  EXPECT_EQ(hooks_.connects, 1) << "the connection starts in the background";
}

TEST_F(Sync, WithoutAnAccountNothingIsTouched) {
  auto r = run_sync(rt_, backend::sync_profile(handle_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "尚未导入激活码");
  EXPECT_TRUE(syncing_calls().empty());
  EXPECT_EQ(profile_fetches(*tb_), 0u);
}

TEST_F(Sync, NotModifiedMovesOnlyTheLastSync) {
  import_testbed_code();
  const std::string raw = file("profile.json");
  const auto meta_before = profiles_.snapshot()->meta;
  clock_.advance(std::chrono::minutes{5});
  auto r = run_sync(rt_, backend::sync_profile(handle_));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(tb_->requests_to("/v1/profile").back()["status"], 304);
  EXPECT_EQ(file("profile.json"), raw) << "byte for byte";
  auto expected = meta_before;
  expected.last_sync = static_cast<std::uint64_t>(clock_.unix_now());
  EXPECT_EQ(r->meta, expected);
  EXPECT_EQ(profiles_.snapshot()->meta, expected);
  EXPECT_EQ(file("profile.meta.json"), backend::profile_meta_file_text(expected));
  EXPECT_EQ(hooks_.retry_after, 0u);
}

TEST_F(Sync, ForbiddenWhileConnectedDisconnectsAndRecordsTheReason) {
  import_testbed_code();
  const std::string raw = file("profile.json");
  hooks_.connected = true;
  tb_->change_account({{"blocked", "disabled"}});
  auto r = run_sync(rt_, backend::sync_profile(handle_));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->meta.blocked_reason, "disabled");
  EXPECT_EQ(profiles_.snapshot()->meta.blocked_reason, "disabled");
  EXPECT_EQ(file("profile.json"), raw) << "the cached profile stays";
  EXPECT_EQ(hooks_.disconnects, 1);
}

TEST_F(Sync, ChangedOnlyWhenTheBytesDifferAndOnlyThenReconnects) {
  import_testbed_code();
  const std::string raw = file("profile.json");
  hooks_.connected = true;
  struct Case {
    const char* name;
    std::string body;
    bool changed;
  };
  const Case cases[] = {
      {"byte-identical", raw, false},
      {"one more space", " " + raw, true},
  };
  int reconnects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb_->set_faults({{"/v1/profile", {{"replace_body", c.body}}}});
    auto r = run_sync(rt_, backend::sync_profile(handle_));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->changed, c.changed);
    if (c.changed) ++reconnects;
    EXPECT_EQ(hooks_.reconnects, reconnects);
    EXPECT_EQ(file("profile.json"), c.body);
  }
}

TEST_F(Sync, NewEndpointsMoveLaterCalls) {
  import_testbed_code();
  const std::string moved = "http://localhost:" + std::to_string(tb_->info().port);
  tb_->set_profile({{"merge", {{"endpoints", json::array({moved + "/"})}}}});
  auto r = run_sync(rt_, backend::sync_profile(handle_));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(accounts_.snapshot()->endpoints, std::vector<std::string>{moved});
  auto account = run_sync(rt_, backend::get_account(handle_));
  ASSERT_TRUE(account) << account.error().chain();
  EXPECT_EQ(tb_->requests_to("/v1/account").back()["headers"]["host"], "localhost:" + std::to_string(tb_->info().port));
}

TEST_F(Sync, AReplyWithoutETagSendsNoIfNoneMatchNextTime) {
  import_testbed_code();
  EXPECT_TRUE(accounts_.snapshot()->etag);
  tb_->set_profile({{"merge", {{"name", "other"}}}});
  tb_->set_faults({{"/v1/profile", {{"no_etag", true}, {"times", 1}}}});
  ASSERT_TRUE(run_sync(rt_, backend::sync_profile(handle_)));
  EXPECT_FALSE(accounts_.snapshot()->etag);
  ASSERT_TRUE(run_sync(rt_, backend::sync_profile(handle_)));
  auto fetches = tb_->requests_to("/v1/profile");
  EXPECT_FALSE(fetches.back()["headers"].contains("if-none-match"));
  EXPECT_EQ(fetches.back()["status"], 200);
}

TEST_F(Sync, AFailureHoldsTheBackgroundTaskBackForFiveMinutes) {
  import_testbed_code();
  tb_->set_faults({{"/v1/profile", {{"status", 500}, {"times", 1}}}});
  auto r = run_sync(rt_, backend::sync_profile(handle_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "服务器返回了意外的状态码 500");
  EXPECT_EQ(hooks_.retry_after, static_cast<std::uint64_t>(clock_.unix_now()) + 300);
  EXPECT_EQ(syncing_calls().back(), false);
}

// A new account imported while a sync's fetch is on its way: the sync's result is dropped.
TEST_F(Sync, AnImportDuringTheFetchWins) {
  import_testbed_code();
  tb_->set_profile({{"merge", {{"name", "stale"}}}});
  tb_->set_faults({{"/v1/profile", {{"delay_ms", 1500}, {"times", 1}}}});
  auto syncing = boost::asio::co_spawn(rt_.executor(), backend::sync_profile(handle_), boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds{300});
  tb_->set_profile(json::object());
  const std::string email = "race@example.com";
  ASSERT_TRUE(run_sync(rt_, backend::email_login_start(handle_, email)));
  auto login = run_sync(rt_, backend::email_login_verify(handle_, {email, tb_->last_mail_code(email), {}, {}}));
  ASSERT_TRUE(login) << login.error().chain();
  const auto imported = accounts_.snapshot();
  const std::string imported_raw = file("profile.json");
  auto r = syncing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "账号已经换了，这次同步的结果不要了");
  EXPECT_EQ(accounts_.snapshot(), imported);
  EXPECT_EQ(file("profile.json"), imported_raw);
  EXPECT_EQ(profiles_.snapshot()->raw, imported_raw);
  EXPECT_EQ(profiles_.snapshot()->meta.user_id, (*login)["user_id"]);
}

TEST_F(Sync, ALogoutRacingASyncLeavesNoProfileFiles) {
  struct Case {
    const char* name;
    json fault;
  };
  const Case cases[] = {
      {"new profile", {{"delay_ms", 1000}, {"replace_body", "{\"singbox\": {\"outbounds\": [{\"tag\": \"PROXY\"}, {\"tag\": \"AUTO\"}], \"route\": {\"final\": null}}}"}}},
      {"not modified", {{"delay_ms", 1000}, {"status", 304}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    import_testbed_code();
    tb_->set_faults({{"/v1/profile", c.fault}});
    auto syncing = boost::asio::co_spawn(rt_.executor(), backend::sync_profile(handle_), boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    ASSERT_TRUE(run_logout(rt_, handle_));
    auto r = syncing.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "账号已经换了，这次同步的结果不要了");
    for (const char* f : {"account.json", "profile.json", "profile.meta.json"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
    EXPECT_FALSE(accounts_.snapshot());
    EXPECT_FALSE(profiles_.snapshot());
    tb_->set_faults(json::object());
  }
}

TEST_F(Sync, LogoutDisconnectsFirstThenForgetsEverything) {
  import_testbed_code();
  ASSERT_TRUE(kit::write_atomic(dir_ / "config.json", "{}"));
  hooks_.connected = true;
  bool files_at_disconnect = false;
  hooks_.on_disconnect = [&] { files_at_disconnect = fs::exists(dir_ / "account.json"); };
  ASSERT_TRUE(run_logout(rt_, handle_));
  EXPECT_TRUE(files_at_disconnect) << "the files go after the disconnect";
  for (const char* f : {"account.json", "profile.json", "profile.meta.json", "config.json"})
    EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  EXPECT_FALSE(accounts_.snapshot());
  EXPECT_FALSE(profiles_.snapshot());
  EXPECT_EQ(hooks_.node_clears, 1);
  ASSERT_TRUE(run_logout(rt_, handle_)) << "twice is harmless";
}

// --- The background task on the fake clock ------------------------------------------------------

TEST(SyncDue, IntervalRetryHoldAndClockSkew) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last_sync;
    std::uint64_t interval;
    std::uint64_t retry_after;
    std::uint64_t now;
    bool due;
  };
  const Case cases[] = {
      {"10 minutes of 3600", 10'000 - 600, 3600, 0, 10'000, false},
      {"60 minutes of 3600", 10'000 - 3600, 3600, 0, 10'000, true},
      {"interval 100 counts as 300: 299 s", 10'000 - 299, 100, 0, 10'000, false},
      {"interval 100 counts as 300: 300 s", 10'000 - 300, 100, 0, 10'000, true},
      {"held back", 0, 300, 10'001, 10'000, false},
      {"hold over", 0, 300, 10'000, 10'000, true},
      {"last sync in the future", 20'000, 300, 0, 10'000, false},
      {"never synced", std::nullopt, 3600, 0, 10'000, true},
  };
  for (const auto& c : cases) {
    backend::ProfileMeta m;
    m.last_sync = c.last_sync;
    m.update_interval = c.interval;
    EXPECT_EQ(backend::sync_due(m, c.retry_after, c.now), c.due) << c.name;
  }
}

class BackgroundClock : public backend::testing::BackendEnvTest {
 protected:
  // Moves the fake clock on by whole minutes, letting the task reach its next sleep each time.
  void minutes(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.advance(std::chrono::seconds{60});
      wait_asleep();
    }
  }
  void wait_asleep() {
    // The task sleeps again once its check (and any sync) is done.
    kit::testing::poll_until([this] { return clock_.sleepers() >= 1 && !busy(); }, std::chrono::milliseconds{2500},
                             std::chrono::milliseconds{5});
  }
  bool busy() {
    auto calls = syncing_calls();
    return !calls.empty() && calls.back();
  }
  void start() {
    rt_.spawn(backend::background_sync(handle_));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::seconds{8});
    wait_asleep();
  }
};

TEST_F(BackgroundClock, SyncsOnlyWhenTheIntervalHasPassed) {
  import_testbed_code();
  // The profile was synced 10 minutes ago; its interval is 3600 s.
  profiles_.update([&](backend::CachedProfile& p) { p.meta.last_sync = clock_.unix_now() - 600; });
  const auto fetches = profile_fetches(*tb_);
  start();
  EXPECT_EQ(profile_fetches(*tb_), fetches) << "due in 50 minutes";
  minutes(49);
  EXPECT_EQ(profile_fetches(*tb_), fetches);
  minutes(2);
  EXPECT_EQ(profile_fetches(*tb_), fetches + 1) << "60 minutes after the last sync";
}

TEST_F(BackgroundClock, AnIntervalBelowTheFloorWaitsFiveMinutes) {
  import_testbed_code();
  profiles_.update([&](backend::CachedProfile& p) {
    p.meta.update_interval = 100;
    p.meta.last_sync = clock_.unix_now();
  });
  const auto fetches = profile_fetches(*tb_);
  start();
  minutes(4);
  EXPECT_EQ(profile_fetches(*tb_), fetches) << "300 s at least";
  minutes(1);
  EXPECT_EQ(profile_fetches(*tb_), fetches + 1);
}

TEST_F(BackgroundClock, AfterAFailureOnlySyncNowRunsForFiveMinutes) {
  import_testbed_code();
  profiles_.update([&](backend::CachedProfile& p) { p.meta.last_sync = clock_.unix_now() - 7200; });
  tb_->set_faults({{"/v1/profile", {{"status", 500}, {"times", 1}}}});
  const auto fetches = profile_fetches(*tb_);
  start();
  EXPECT_EQ(profile_fetches(*tb_), fetches + 1) << "overdue: synced at once, and failed";
  // sync_now is not held back (and failing once more, it renews the hold).
  tb_->set_faults({{"/v1/profile", {{"status", 500}, {"times", 1}}}});
  auto now = run_sync(rt_, backend::sync_profile(handle_));
  ASSERT_FALSE(now);
  EXPECT_EQ(profile_fetches(*tb_), fetches + 2);
  minutes(4);
  EXPECT_EQ(profile_fetches(*tb_), fetches + 2) << "held back for 300 s";
  minutes(1);
  EXPECT_EQ(profile_fetches(*tb_), fetches + 3);
}

}  // namespace
