/*
 * Runs the state loader, the settings saves and the snapshot readers against a real temporary
 * directory, an in-memory credential store and captured log lines. Most tests write input files or
 * seed the store, load a state, then check the snapshots, the warnings and the bytes left on disk.
 * The fixture's directory and store outlive the states loaded from them, so loading twice in one
 * test acts as a restart of the application. The later tests cover the API key, whose place in
 * file, store and memory depends on the order of steps inside a save.
 */
#include "app/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/memory_credentials.h"
#include "kit/testing/testing.h"
#include "kit/testing/log_capture.h"
#include "test_profiles.h"

namespace app {
namespace {

using kit::testing::CaptureLogger;
using namespace std::string_view_literals;

// The stream closes on return, so a load that follows sees the whole text. The view's length
// decides how much is written, so bytes after an embedded NUL reach the file too.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

using kit::testing::slurp;

// gtest builds a new fixture object for each test, so no file and no stored key carries over from
// one test to the next.
class StateTest : public ::testing::Test {
 protected:
  // The logger is shared by the whole process; lines left by an earlier test would break the exact
  // counts checked below.
  void SetUp() override { CaptureLogger::get().clear(); }

  // Reads the directory afresh on each call but passes the same store, with the key read at load.
  // Tests that need KeyRead::later or other checks call load_app_state themselves.
  std::shared_ptr<AppState> load() {
    return load_app_state(dir.path(), std::make_shared<LogRing>(), store, testing::profile_checks());
  }
  std::vector<std::string> logs() { return CaptureLogger::get().lines(); }

  kit::testing::TempDir dir;
  // Kept here as well as in the state, so a test can seed it, make it fail and read its counters
  // directly. Seeding with put does not count as a write: tests that seed first still expect
  // writes() to be 0.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
};

// Enough of an account for the loader to go on to the profile files. The null members also show
// that null is accepted for the optional ones.
constexpr const char* kAccount = R"({"endpoints": ["https://api.example"], "token": "t", "public_key": null,
  "name": "Org", "etag": null, "device_id": "0123456789abcdef0123456789abcdef"})";

// Missing files are a normal first start, so no warning is expected. The connection's mixed_port
// of 0 means no port of its own yet: status_reply then reports the port from the settings.
TEST_F(StateTest, EmptyDirectoryGivesDefaultsSilently) {
  auto st = load();
  EXPECT_EQ(settings_snapshot(*st), Settings{});
  EXPECT_FALSE(st->account.snapshot());
  EXPECT_FALSE(profile_meta_snapshot(*st));
  auto conn = st->conn.snapshot();
  EXPECT_EQ(conn.phase, proxy::ConnectionPhase::idle);
  EXPECT_FALSE(conn.error);
  EXPECT_EQ(conn.mixed_port, 0);
  EXPECT_EQ(conn.generation, 0u);
  EXPECT_EQ(conn.service, proxy::ServiceStatus{});
  EXPECT_EQ(st->update.snapshot(), UpdateStatus{});
  EXPECT_FALSE(st->control_lock.locked());
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the loader never creates a file";
}

// `text` is a view with a length rather than a C string, so the case with an embedded NUL keeps
// what follows it.
struct CorruptSettings {
  const char* name;
  std::string_view text;
};
// gtest finds this by argument lookup and prints the case name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const CorruptSettings& c, std::ostream* os) { *os << c.name; }

class CorruptSettingsTest : public StateTest, public ::testing::WithParamInterface<CorruptSettings> {};

// Several inputs set `tun` to true before the part that is wrong. Comparing with a whole default
// Settings therefore shows that nothing read before the error is kept.
TEST_P(CorruptSettingsTest, OneWarningAndDefaults) {
  write_file(dir.path() / "settings.json", GetParam().text);
  auto st = load();
  EXPECT_EQ(settings_snapshot(*st), Settings{});
  auto l = logs();
  // ASSERT rather than EXPECT: with no line logged, reading l[0] below would be out of range.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("WARN virelo_desktop_lib::state ignoring corrupt " + (dir.path() / "settings.json").string() + ": "))
      << l[0];
  EXPECT_EQ(slurp(dir.path() / "settings.json"), GetParam().text) << "a rejected file stays as it is";
}

// A `computer` object must be complete once it is present, though leaving it out altogether is
// fine. Mode names are case-sensitive: "Global" is rejected here while "global" loads in a later
// test. The sv suffix keeps the text after the NUL, which a plain literal would lose. The lambda's
// names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptSettingsTest,
    ::testing::Values(CorruptSettings{"empty", ""}, CorruptSettings{"second_value", R"({"tun": true} {"tun": false})"},
                      CorruptSettings{"trailing_text", R"({"tun": true} trailing)"},
                      CorruptSettings{"computer_missing_member",
                                      R"({"tun": true, "computer": {"enabled": true, "full_tools": true, "pointer": true,
                                         "real_browser": true, "allowed_apps": [], "blocked_apps": []}})"},
                      CorruptSettings{"mode_case", R"({"mode": "Global"})"}, CorruptSettings{"array", "[]"},
                      CorruptSettings{"nul_then_a_second_value", "{\"tun\": true}\0{\"tun\": false}"sv}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the whole struct, so a default lost in some other member would show as well.
TEST_F(StateTest, PartialSettingsKeepDefaultsForTheRest) {
  write_file(dir.path() / "settings.json", R"({"tun": true})");
  auto st = load();
  Settings expected;
  expected.tun = true;
  EXPECT_EQ(settings_snapshot(*st), expected);
  EXPECT_TRUE(logs().empty());
}

TEST_F(StateTest, ComputerAbsentTakesItsDefaults) {
  write_file(dir.path() / "settings.json", R"({"mode": "global"})");
  auto st = load();
  auto s = settings_snapshot(*st);
  EXPECT_EQ(s.mode, ProxyMode::global);
  EXPECT_EQ(s.computer, assistant::ComputerConfig{});
}

struct CorruptAccount {
  const char* name;
  std::string_view text;
};
void PrintTo(const CorruptAccount& c, std::ostream* os) { *os << c.name; }
class CorruptAccountTest : public StateTest, public ::testing::WithParamInterface<CorruptAccount> {};

// The profile beside the bad account is a valid one, so its absence comes from the rejected
// account and not from the profile check.
TEST_P(CorruptAccountTest, NoAccountAndProfileNotRead) {
  write_file(dir.path() / "account.json", GetParam().text);
  write_file(dir.path() / "profile.json", testing::kValidProfile);
  auto st = load();
  EXPECT_FALSE(st->account.snapshot());
  EXPECT_FALSE(st->profile.snapshot());
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("WARN virelo_desktop_lib::state ignoring corrupt " + (dir.path() / "account.json").string()))
      << l[0];
}

// A null token rejects the file, while a null name is accepted in the next test: the token is not
// one of the optional members.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptAccountTest,
                         ::testing::Values(CorruptAccount{"token_twice", R"({"token": "a", "token": "b"})"},
                                           CorruptAccount{"wrong_type", R"({"endpoints": "https://x"})"},
                                           CorruptAccount{"null_token", R"({"token": null})"},
                                           CorruptAccount{"not_json", "{"},
                                           CorruptAccount{"nul_then_more", "{\"token\": \"a\"}\0}"sv}),
                         [](const auto& info) { return std::string(info.param.name); });

// A token alone makes an account. Missing members come out empty, null reads as none and unknown
// keys are skipped without a warning.
TEST_F(StateTest, AccountWithOnlyTokenAndUnknownKeys) {
  write_file(dir.path() / "account.json", R"({"token": "abc", "extra": [1, 2], "name": null})");
  auto st = load();
  auto a = st->account.snapshot();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->token, "abc");
  EXPECT_TRUE(a->endpoints.empty());
  EXPECT_EQ(a->device_id, "");
  EXPECT_FALSE(a->name);
  EXPECT_TRUE(logs().empty());
}

// An empty profile snapshot alone would not tell whether the files had been read and then dropped,
// hence the pipes.
TEST_F(StateTest, WithoutAccountProfileFilesAreNeverOpened) {
  // A FIFO blocks whoever opens it for reading until a writer comes: if the loader opened it,
  // it would hang here. The watchdog opens the write end to free it and fail the test.
  ASSERT_EQ(::mkfifo((dir.path() / "profile.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "profile.meta.json").c_str(), 0600), 0);
  // The load runs on its own thread so that this one can time it. The future from std::async waits
  // for its task when destroyed, so a stuck loader must be freed before FAIL returns, or the test
  // itself would hang.
  auto fut = std::async(std::launch::async, [&] { return load(); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    for (auto name : {"profile.json", "profile.meta.json"}) {
      // With O_NONBLOCK, opening the write end fails at once when nobody is reading, so a pipe the
      // loader did not open cannot block the test. Closing the end again gives a waiting reader
      // end of file.
      int fd = ::open((dir.path() / name).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    FAIL() << "the loader opened a profile file without an account";
  }
  auto st = fut.get();
  EXPECT_FALSE(st->profile.snapshot());
}

TEST_F(StateTest, ProfileThatDoesNotParseIsDroppedWithAWarning) {
  const std::string valid = testing::kValidProfile;
  // Three ways to fail: no JSON at all, a valid document followed by a NUL and a second value, and
  // a document cut after 10 bytes. The explicit length 3 is needed because the literal starts with
  // a NUL and would otherwise give an empty string.
  for (const std::string& text : {std::string("not json at all"), valid + std::string("\0{}", 3), valid.substr(0, 10)}) {
    // Cleared in every round, as the check below expects exactly one line for each text.
    CaptureLogger::get().clear();
    write_file(dir.path() / "account.json", kAccount);
    write_file(dir.path() / "profile.json", text);
    auto st = load();
    EXPECT_TRUE(st->account.snapshot());
    EXPECT_FALSE(st->profile.snapshot()) << text;
    EXPECT_EQ(logs(), std::vector<std::string>{"WARN virelo_desktop_lib::profile cached profile is invalid, ignoring"})
        << text;
  }
}

// Metadata without its profile is ignored, and silently, since a missing profile file is not a
// corrupt one.
TEST_F(StateTest, AccountWithoutProfileFileHasNoProfile) {
  write_file(dir.path() / "account.json", kAccount);
  write_file(dir.path() / "profile.meta.json", R"({"name": "orphan"})");
  auto st = load();
  EXPECT_TRUE(st->account.snapshot());
  EXPECT_FALSE(st->profile.snapshot());
  EXPECT_TRUE(logs().empty());
}

TEST_F(StateTest, ProfileWithRepeatedKeysIsStillJson) {
  // The signed profile is the backend's text: any JSON document goes to the check.
  write_file(dir.path() / "account.json", kAccount);
  // The + 1 skips the opening brace of the valid text, so the new member is spliced in front and
  // the object has "name" twice. The same repetition would reject settings.json or account.json.
  std::string profile = std::string(R"({"name": "first", )") + (testing::kValidProfile + 1);
  write_file(dir.path() / "profile.json", profile);
  auto st = load();
  auto p = st->profile.snapshot();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->raw, profile);
}

// This text is well-formed JSON, so it gets past the parser and fails in validate_profile. The
// warning is the same as for text that does not parse.
TEST_F(StateTest, ProfileFailingTheCheckIsDroppedWithAWarning) {
  write_file(dir.path() / "account.json", kAccount);
  write_file(dir.path() / "profile.json",
             R"({"singbox": {"outbounds": [{"tag": "PROXY"}], "route": {"final": "PROXY"}}})");  // no AUTO
  auto st = load();
  EXPECT_FALSE(st->profile.snapshot());
  EXPECT_EQ(logs(), std::vector<std::string>{"WARN virelo_desktop_lib::profile cached profile is invalid, ignoring"});
}

TEST_F(StateTest, ValidProfileWithMissingMetaDerivesItAtLoadTime) {
  write_file(dir.path() / "account.json", kAccount);
  write_file(dir.path() / "profile.json", testing::kValidProfile);
  // The derived last_sync is taken from the clock during the load, so it can only be bracketed
  // between two readings, not compared with a fixed value.
  auto before = unix_now();
  auto st = load();
  auto after = unix_now();
  auto p = st->profile.snapshot();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->raw, testing::kValidProfile) << "the exact bytes are kept";
  EXPECT_EQ(p->json["name"], "Test line");
  EXPECT_EQ(p->meta.name, "Test line");
  EXPECT_EQ(p->meta.node_count, 2u);
  ASSERT_TRUE(p->meta.last_sync);
  EXPECT_GE(*p->meta.last_sync, before);
  EXPECT_LE(*p->meta.last_sync, after);
  EXPECT_TRUE(logs().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "profile.meta.json")) << "derived, not written";
}

// Bad metadata costs only itself: the profile is still accepted, and its node count of 2 is
// derived from the profile text. The bad file is left in place.
TEST_F(StateTest, CorruptMetaIsDerivedAgainWithOneWarning) {
  write_file(dir.path() / "account.json", kAccount);
  write_file(dir.path() / "profile.json", testing::kValidProfile);
  write_file(dir.path() / "profile.meta.json", R"({"node_count": "many"})");
  auto st = load();
  auto p = st->profile.snapshot();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.node_count, 2u);
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("ignoring corrupt " + (dir.path() / "profile.meta.json").string()), std::string::npos) << l[0];
  EXPECT_EQ(slurp(dir.path() / "profile.meta.json"), R"({"node_count": "many"})");
}

// The stored values differ from what derivation would give (9 nodes against 2, "Stored" against
// "Test line"), so these checks prove that the file was used.
TEST_F(StateTest, StoredMetaIsTakenAsRead) {
  write_file(dir.path() / "account.json", kAccount);
  write_file(dir.path() / "profile.json", testing::kValidProfile);
  write_file(dir.path() / "profile.meta.json", R"({
  "name": "Stored", "user_id": "u1", "expires_at": null, "last_sync": 1700000000, "update_interval": 600,
  "endpoints": ["https://a"], "node_count": 9, "blocked_reason": "expired", "latest_version": null,
  "min_version": "1.2.0", "download_url": null, "unknown": true})");
  auto st = load();
  auto m = profile_meta_snapshot(*st);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Stored");
  EXPECT_EQ(m->node_count, 9u);
  EXPECT_EQ(m->last_sync, 1700000000u);
  EXPECT_EQ(m->blocked_reason, "expired");
  EXPECT_EQ(m->min_version, "1.2.0");
  EXPECT_FALSE(m->expires_at);
}

// Account and profile are both good here. An empty ProfileChecks converts to false, and that alone
// keeps the profile out.
TEST_F(StateTest, WithoutProfileChecksNoProfileIsAccepted) {
  write_file(dir.path() / "account.json", kAccount);
  write_file(dir.path() / "profile.json", testing::kValidProfile);
  auto st = load_app_state(dir.path(), std::make_shared<LogRing>(), store, ProfileChecks{});
  EXPECT_TRUE(st->account.snapshot());
  EXPECT_FALSE(st->profile.snapshot());
}

TEST_F(StateTest, LoaderLeavesEveryFileAsItWas) {
  write_file(dir.path() / "settings.json", "{broken");
  write_file(dir.path() / "account.json", kAccount);
  write_file(dir.path() / "profile.json", testing::kValidProfile);
  write_file(dir.path() / "profile.meta.json", "[");
  (void)load();
  EXPECT_EQ(slurp(dir.path() / "settings.json"), "{broken");
  EXPECT_EQ(slurp(dir.path() / "account.json"), kAccount);
  EXPECT_EQ(slurp(dir.path() / "profile.meta.json"), "[");
  // Four entries, the same four that were written: no backup, temporary or repaired file was
  // added.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

// ---- the API key and the credential store

TEST_F(StateTest, StoredKeyReplacesTheFileValue) {
  // File and store hold different keys, so the result shows which of them wins.
  store->put("sk-store");
  write_file(dir.path() / "settings.json", R"({"assistant": {"api_key": "sk-file"}})");
  EXPECT_EQ(settings_snapshot(*load()).assistant.api_key, "sk-store");
}

// Start-up leaves the store to a background read: it may wait on the session keyring.
TEST_F(StateTest, KeyReadLaterTouchesTheStoreOnlyWhenAsked) {
  store->put("sk-store");
  write_file(dir.path() / "settings.json", R"({"assistant": {"api_key": "sk-file"}})");
  auto st = load_app_state(dir.path(), std::make_shared<LogRing>(), store, testing::profile_checks(), KeyRead::later);
  // No read has happened yet, and until it does the file's key is the one in use.
  EXPECT_EQ(store->reads(), 0);
  EXPECT_EQ(settings_snapshot(*st).assistant.api_key, "sk-file");
  load_stored_key(*st);
  EXPECT_EQ(settings_snapshot(*st).assistant.api_key, "sk-store");
  // The second call finds the key already read and leaves the store alone, so the counter stays at
  // 1.
  load_stored_key(*st);
  EXPECT_EQ(store->reads(), 1) << "read once";
}

// The state has not seen "sk-store" when the save starts, so an empty key sent by the caller could
// pass for the truth and wipe it. With "" sent, the save must keep "sk-store" in store and memory
// with 0 writes; with "sk-new" sent, it must replace it with exactly 1 write.
TEST_F(StateTest, ASaveBeforeTheLateReadReadsTheKeyFirst) {
  struct Case {
    const char* name;
    std::string sent_key;  // the key in the settings being saved
    std::optional<std::string> stored_after;
    std::string held_after;
    int writes;
  } cases[] = {
      {"an unrelated change keeps the stored key", "", "sk-store", "sk-store", 0},
      {"a new key replaces it", "sk-new", "sk-new", "sk-new", 1},
  };
  for (const auto& c : cases) {
    // Hides the fixture's store on purpose: a new one for each case starts its counters at 0.
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put("sk-store");
    kit::testing::TempDir d;
    auto st = load_app_state(d.path(), std::make_shared<LogRing>(), store, testing::profile_checks(), KeyRead::later);
    auto s = settings_snapshot(*st);
    s.tun = true;
    s.assistant.api_key = c.sent_key;
    ASSERT_TRUE(save_settings(*st, s)) << c.name;
    EXPECT_EQ(store->get(), c.stored_after) << c.name;
    EXPECT_EQ(store->writes(), c.writes) << c.name;
    EXPECT_EQ(store->removes(), 0) << c.name;
    EXPECT_EQ(settings_snapshot(*st).assistant.api_key, c.held_after) << c.name;
    EXPECT_TRUE(settings_snapshot(*st).tun) << c.name;
  }
  // update_settings sees the stored key in what it changes.
  store->put("sk-store");
  auto st = load_app_state(dir.path(), std::make_shared<LogRing>(), store, testing::profile_checks(), KeyRead::later);
  ASSERT_TRUE(update_settings(*st, [](Settings& s) {
    EXPECT_EQ(s.assistant.api_key, "sk-store");
    s.tun = true;
    return kit::Status{};
  }));
  EXPECT_EQ(store->get(), "sk-store");
  EXPECT_EQ(store->removes(), 0);
}

// Here the store is empty, so the key is in memory but marked absent from the store. The next save
// moves it even though the key itself did not change, and the rewritten file carries an empty
// api_key.
TEST_F(StateTest, KeyFoundOnlyInTheFileIsUsedAndMovedAtTheNextSave) {
  write_file(dir.path() / "settings.json", R"({"assistant": {"api_key": "sk-file"}})");
  auto st = load();
  auto s = settings_snapshot(*st);
  EXPECT_EQ(s.assistant.api_key, "sk-file");
  s.tun = true;  // an unrelated change
  ASSERT_TRUE(save_settings(*st, s));
  EXPECT_EQ(store->get(), "sk-file");
  EXPECT_NE(slurp(dir.path() / "settings.json").find("\"api_key\": \"\""), std::string::npos);
  EXPECT_EQ(slurp(dir.path() / "settings.json").find("sk-file"), std::string::npos);
}

TEST_F(StateTest, KeyRoundTripAndRemoval) {
  auto st = load();
  auto s = settings_snapshot(*st);
  s.assistant.api_key = "sk-new";
  s.mode = ProxyMode::global;
  ASSERT_TRUE(save_settings(*st, s));
  EXPECT_EQ(store->get(), "sk-new");
  EXPECT_EQ(slurp(dir.path() / "settings.json").find("sk-new"), std::string::npos);
  EXPECT_EQ(settings_snapshot(*st), s);

  // A second load has to join the file and the store again to give equal settings, since the file
  // holds no key.
  auto again = load();
  EXPECT_EQ(settings_snapshot(*again), s) << "key included";

  // An empty key that differs from the held "sk-new" is a real removal, so the store entry goes.
  // Compare the unreadable store below, where an empty key must not delete anything.
  s.assistant.api_key = "";
  ASSERT_TRUE(save_settings(*again, s));
  EXPECT_FALSE(store->get());
}

// After this load the store is known to hold the in-memory key, so a save that changes only `tun`
// has no reason to call it.
TEST_F(StateTest, UnchangedKeyDoesNotTouchTheStore) {
  store->put("sk");
  auto st = load();
  auto s = settings_snapshot(*st);
  s.tun = true;
  ASSERT_TRUE(save_settings(*st, s));
  EXPECT_EQ(store->writes(), 0);
  EXPECT_EQ(store->removes(), 0);
}

TEST_F(StateTest, UnreadableStoreKeyIsNeverDeleted) {
  store->put("sk-locked");
  // Set before the load, so the state learns that a key may exist which it could not read. Saving
  // "" over the in-memory "" then counts as no change.
  store->fail_reads = true;
  auto st = load();
  auto s = settings_snapshot(*st);
  EXPECT_EQ(s.assistant.api_key, "") << "the file's value stands";
  s.mixed_port = 18000;  // a save from the settings screen, key sent as ""
  ASSERT_TRUE(save_settings(*st, s));
  EXPECT_EQ(store->writes(), 0);
  EXPECT_EQ(store->removes(), 0);
  // get still answers while fail_reads is set, which lets the test see that the locked key
  // survived.
  EXPECT_EQ(store->get(), "sk-locked");
  EXPECT_EQ(settings_snapshot(*st).mixed_port, 18000);
}

TEST_F(StateTest, StoreRefusalFailsTheSaveBeforeTheFile) {
  auto st = load();
  store->fail_writes = true;
  auto s = settings_snapshot(*st);
  s.assistant.api_key = "sk";
  s.tun = true;
  auto r = save_settings(*st, s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  EXPECT_EQ(settings_snapshot(*st), Settings{});
}

// By the time the rename fails, the store already holds "sk-new". The save must put "sk-old" back,
// or the store would disagree with the old settings that memory keeps.
TEST_F(StateTest, FailedFileWritePutsThePreviousKeyBack) {
  store->put("sk-old");
  auto st = load();
  // A directory in place of settings.json makes the rename fail.
  std::filesystem::create_directory(dir.path() / "settings.json");
  auto s = settings_snapshot(*st);
  s.assistant.api_key = "sk-new";
  s.tun = true;
  auto r = save_settings(*st, s);
  ASSERT_FALSE(r);
  // Pins the failure to the rename; an error from an earlier step would not exercise the rollback.
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().chain();
  EXPECT_EQ(store->get(), "sk-old");
  auto now = settings_snapshot(*st);
  EXPECT_EQ(now.assistant.api_key, "sk-old");
  EXPECT_FALSE(now.tun);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "settings.json"));
}

// With no previous key, undoing means removing the entry; putting back an empty string would leave
// a key in the store.
TEST_F(StateTest, FailedFileWriteRemovesAKeyThatWasNotThereBefore) {
  auto st = load();
  std::filesystem::create_directory(dir.path() / "settings.json");
  auto s = settings_snapshot(*st);
  s.assistant.api_key = "sk-new";
  ASSERT_FALSE(save_settings(*st, s));
  EXPECT_FALSE(store->get());
}

TEST_F(StateTest, SavedFileIsPrivate) {
  auto st = load();
  ASSERT_TRUE(save_settings(*st, settings_snapshot(*st)));
  struct stat sb{};
  ASSERT_EQ(::stat((dir.path() / "settings.json").c_str(), &sb), 0);
  // The mask drops the file-type bits. 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(dir.path() / "settings.json"), settings_file_text(Settings{}));
}

// One thread sets the port, the other appends projects. If update_settings read its copy outside
// the save lock, a save could write back a stale value of the other thread's member, giving fewer
// than 50 projects or an older port.
TEST_F(StateTest, ConcurrentUpdatesLoseNothing) {
  auto st = load();
  constexpr int kRounds = 50;
  std::thread a([&] {
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(update_settings(*st, [&](Settings& s) -> kit::Status {
        // The largest value is 20050, well inside 16 bits, so the cast loses nothing.
        s.mixed_port = static_cast<std::uint16_t>(20000 + i);
        return {};
      }));
  });
  std::thread b([&] {
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(update_settings(*st, [&](Settings& s) -> kit::Status {
        s.assistant.projects.push_back("/p" + std::to_string(i));
        return {};
      }));
  });
  a.join();
  b.join();
  auto s = settings_snapshot(*st);
  EXPECT_EQ(s.mixed_port, 20000 + kRounds);
  EXPECT_EQ(s.assistant.projects.size(), static_cast<std::size_t>(kRounds));
  // File and memory must agree after the last save. Full equality works because no API key is set
  // here; a key would be blank in the file.
  auto on_disk = settings_from_text(slurp(dir.path() / "settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, s);
}

// The callback has already changed its copy when it returns the error, so this shows that the copy
// is thrown away.
TEST_F(StateTest, RefusedUpdateSavesNothing) {
  auto st = load();
  auto r = update_settings(*st, [](Settings& s) -> kit::Status {
    s.tun = true;
    return kit::fail("不行");
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(settings_snapshot(*st).tun);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

TEST(UnixNow, IsCurrentSeconds) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto now = unix_now();
  EXPECT_GT(now, 1'700'000'000u);
  EXPECT_GE(static_cast<std::int64_t>(now), before);
  // The allowance of 2 leaves room for the clock to pass into the next second between the
  // readings.
  EXPECT_LE(static_cast<std::int64_t>(now), before + 2);
}

}  // namespace
}  // namespace app
