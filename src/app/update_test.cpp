/*
 * Packs real archives with tar, signs them with the minisign program and publishes them to a
 * loopback HTTPS server, then runs the check and install commands against it. Each command test
 * judges the outcome from the command's reply, and where it matters from the stored UpdateStatus,
 * the program tree on disk and the test shell's restart flag. The Updates fixture prepares the
 * account, the old program tree, the public key and a first archive. publish signs the archive as
 * it is at that moment, so it has to run again after the archive is repacked. The tests before the
 * fixture cover the text, signature and version helpers without a server.
 */
#include "app/update.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_app.h"
#include "backend/enrolment.h"
#include "net/http.h"
#include "kit/system_info.h"
#include "backend/testing/components_fixture.h"
#include "backend/testing/loopback.h"
#include "kit/clock.h"
#include "kit/codec.h"
#include "kit/process.h"
#include "kit/testing/testing.h"
#include "shell/minisign.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestApp;


// ASSERT_TRUE returns from this helper only: when the program fails or exceeds 30 seconds the test
// is marked failed, but the caller still goes on to its next line.
void run(const std::string& program, std::vector<std::string> args) {
  kit::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  auto r = kit::run_process(o, std::chrono::seconds{30});
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(r->status.success()) << program << ": " << r->err << r->out;
}

// Encodes the whole key file, its comment line included, which is the form the updater settings
// take; parse_minisign_key in the Minisign test gets the plain file text instead.
std::string base64_file(const fs::path& p) { return kit::base64_encode(kit::testing::slurp(p)); }

// However many slashes end the endpoint, they are all dropped before the path is appended:
// ":8443///" becomes ":8443/v1/update/...". The {{...}} placeholders stay literal here and are
// filled in when the request is made.
TEST(UpdateTexts, EndpointsDatesAndStatus) {
  EXPECT_EQ(update_endpoint_url("https://a.example:8443///"), "https://a.example:8443/v1/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(update_endpoint_url("https://a.example"), "https://a.example/v1/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(update_endpoint_url("http://plain.example"), "http://plain.example/v1/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(update_endpoint_url("not a url"), std::nullopt);
  EXPECT_EQ(update_endpoint_url(""), std::nullopt);

  // The hour loses its leading zero while minutes and seconds keep theirs. A fraction drops
  // trailing zeros (.250 becomes .25) and a missing one reads as .0. The offset gains seconds, and
  // the time is not shifted to UTC: midnight at +08:00 stays 0:00:00. A date without a time does
  // not read.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } dates[] = {
      {"2026-12-24T08:05:09Z", "2026-12-24 8:05:09.0 +00:00:00"},
      {"2026-12-24T18:05:09.250Z", "2026-12-24 18:05:09.25 +00:00:00"},
      {"2026-12-24T00:00:00.123456789+08:00", "2026-12-24 0:00:00.123456789 +08:00:00"},
      {"2026-12-24T00:00:00-05:30", "2026-12-24 0:00:00.0 -05:30:00"},
      {"2026-12-24", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(release_date_text(c.in), c.out) << c.in;

  // An empty optional is written as null rather than left out, so a reader finds the same nine
  // keys in every state.
  UpdateStatus s;
  EXPECT_EQ(update_status_json(s),
            R"({"available":false,"version":null,"notes":null,"date":null,"installing":false,"stage":null,"downloaded":0,"total":null,"error":null})");
}

// Signs with the real minisign program, so the verifier is held to the format that tool writes and
// not merely to itself.
TEST(Minisign, BothAlgorithmsKeyIdAndTrustedComment) {
  kit::testing::TempDir dir;
  const fs::path key = fs::path(VIRELO_TEST_KEY_DIR) / "updater.key";
  const fs::path pub = fs::path(VIRELO_TEST_KEY_DIR) / "updater.pub";
  const fs::path msg = dir.path() / "archive";
  std::ofstream(msg, std::ios::binary) << std::string(100000, 'z') << "end";
  auto k = shell::parse_minisign_key(kit::testing::slurp(pub));
  ASSERT_TRUE(k) << k.error().chain();
  std::string bytes = kit::testing::slurp(msg);
  std::vector<std::uint8_t> message(bytes.begin(), bytes.end());

  for (bool legacy : {false, true}) {
    std::vector<std::string> args = {"-S", "-s", key.string(), "-m", msg.string(), "-x", (dir.path() / "sig").string(), "-t", "release 9.9.9"};
    // Index 1 puts -l right after -S. The flag asks minisign for the legacy signature over the
    // message itself; without it the message is hashed first.
    if (legacy) args.insert(args.begin() + 1, "-l");
    run(VIRELO_MINISIGN, args);
    std::string sig = kit::testing::slurp(dir.path() / "sig");
    auto ok = shell::minisign_verify(*k, message, sig);
    ASSERT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error().chain();
    EXPECT_EQ(*ok, "release 9.9.9");

    auto changed = message;
    // A single flipped bit in a message of 100,003 bytes has to be enough to fail.
    changed[500] ^= 1;
    EXPECT_EQ(shell::minisign_verify(*k, changed, sig).error().message(), "签名校验失败");
    // A trusted comment changed after signing fails the global signature.
    std::string forged = sig;
    // The replacement has the same 13 characters but for the last digit, and the message is
    // untouched, so the file signature still holds and the error must be the one for the comment.
    forged.replace(forged.find("release 9.9.9"), 13, "release 9.9.8");
    EXPECT_EQ(shell::minisign_verify(*k, message, forged).error().message(), "可信注释的签名校验失败");
  }
  // The key id must match the key.
  auto other = *k;
  // Only the id changes and the key bytes stay right, so the refusal comes from the id comparison
  // and not from a failed signature.
  other.key_id[0] ^= 1;
  run(VIRELO_MINISIGN, {"-S", "-s", key.string(), "-m", msg.string(), "-x", (dir.path() / "sig").string()});
  EXPECT_EQ(shell::minisign_verify(other, message, kit::testing::slurp(dir.path() / "sig")).error().message(), "签名的密钥编号和公钥不一致");
}

// Parts compare as numbers, so 1.10.0 is above 1.9.9 although it sorts lower as text. A leading v
// is ignored, a pre-release ranks below its release, and a text without three parts gives no order
// at all.
TEST(Versions, OnlyHigherIsNewer) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {{"1.1.2", "1.1.1", 1}, {"1.1.1", "1.1.1", 0}, {"1.1.0", "1.1.1", -1}, {"1.10.0", "1.9.9", 1},
               {"v2.0.0", "1.9.9", 1}, {"1.1.1-beta", "1.1.1", -1}, {"1.1", "1.1.1", std::nullopt}, {"x", "1.1.1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(shell::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// Holds an application with an old program tree and an account that points at a loopback server.
// The running version is 1.1.1, so publishing 1.1.2 makes an offer while 1.1.1 or 1.0.9 does not.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::testing::run_tls();
    auto tb = backend::testing::Testbed::start_https(backend::testing::run_tls());
    // A fatal failure in SetUp makes gtest skip the test body, so tests may use tb_ without
    // checking it.
    ASSERT_TRUE(tb) << tb.error().chain();
    tb_ = std::move(*tb);
    t_.state().account.set(backend::parse_enrolment_code(tb_->info().code).value());
    // The tree sits one level down because the updater works beside it: its siblings bin.new and
    // bin.update.tar.gz are looked for under program.
    program_ = t_.dir.path() / "program" / "bin";
    fs::create_directories(program_);
    std::ofstream(program_ / "virelo-desktop") << "old program";
    t_.handle.info.program_dir = program_;
    t_.handle.info.updater.public_key = base64_file(fs::path(VIRELO_TEST_KEY_DIR) / "updater.pub");
    // Not the address the tests reach: requests go to the account's endpoints, and
    // CheckFailuresAndEndpoints shows that an unreadable account endpoint ends in an error instead
    // of falling back to this one.
    t_.handle.info.updater.endpoints = {"https://placeholder.example/v1/update/{{target}}/{{arch}}/{{current_version}}"};
    fs::create_directories(t_.dir.path() / "release");
    std::ofstream(t_.dir.path() / "release" / "virelo-desktop") << "new program";
    archive_ = t_.dir.path() / "update.tar.gz";
    // With -C and "." the folder's contents are packed without the folder's name, so
    // virelo-desktop lies at the root of the archive, where the installer looks for it.
    run("/usr/bin/tar", {"-czf", archive_.string(), "-C", (t_.dir.path() / "release").string(), "."});
  }
  // Signs the current archive and tells the server what to offer. Without a key the one matching
  // the configured public key is used; another key produces a release that has to be refused.
  void publish(const std::string& version, bool legacy = false, std::optional<fs::path> key = std::nullopt) {
    const fs::path sig = t_.dir.path() / "update.minisig";
    std::vector<std::string> args = {"-S", "-s", key.value_or(fs::path(VIRELO_TEST_KEY_DIR) / "updater.key").string(), "-m",
                                     archive_.string(), "-x", sig.string(), "-t", "virelo " + version};
    if (legacy) args.insert(args.begin() + 1, "-l");
    run(VIRELO_MINISIGN, args);
    // The server is given file paths, not contents, so both files must stay in place while a test
    // downloads.
    json u = {{"version", version}, {"notes", "修复若干问题"}, {"pub_date", "2026-12-24T08:05:09.5Z"},
              {"archive", archive_.string()}, {"signature_file", sig.string()}};
    nlohmann::json body = u;
    HttpPost("/__update", body);
  }
  // Waits for the reply, so the server has accepted the release before the next command asks for
  // it.
  void HttpPost(const std::string& path, const json& body) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = tb_->info().base + path;
    r.body = net::HttpBody{"application/json", body.dump()};
    auto reply = net::http_send_blocking(r);
    ASSERT_TRUE(reply && reply->status == 200);
  }
  UpdateStatus stored() {
    return t_.state().update.snapshot();
  }
  // The request path with its placeholders filled in. Fault tables and request logs are looked up
  // by this exact text, so the version at its end must follow the one the test application
  // reports.
  std::string update_path() const {
    return "/v1/update/" + kit::system_name() + "/" + kit::processor_name() + "/1.1.1";
  }

  // Members are destroyed in reverse order, so the server goes before t_, whose directory holds
  // the archive and signature it serves.
  TestApp t_;
  std::unique_ptr<backend::testing::Testbed> tb_;
  fs::path program_, archive_;
};

// Covers a higher, an equal and a lower version. For the last two the version is withheld from the
// status as well, and an install is refused.
TEST_F(Updates, CheckOffersOnlyAHigherVersion) {
  publish("1.1.2");
  auto r = t_.call("check_update");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, R"({"available":true,"version":"1.1.2","notes":"修复若干问题","date":"2026-12-24 8:05:09.5 +00:00:00","installing":false,"stage":null,"downloaded":0,"total":null,"error":null})");
  EXPECT_TRUE(stored().available);
  auto log = tb_->requests_to(update_path());
  ASSERT_EQ(log.size(), 1u);  // target and processor of this machine, the running version
  // The update request must not carry the account's credentials.
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));

  for (const char* v : {"1.1.1", "1.0.9"}) {
    publish(v);
    r = t_.call("check_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->text.starts_with(R"({"available":false,"version":null)")) << v;
    EXPECT_EQ(t_.call("install_update"), std::unexpected(std::string("已经是最新版本"))) << v;
  }
  EXPECT_EQ(kit::testing::slurp(program_ / "virelo-desktop"), "old program");
}

TEST_F(Updates, CheckFailuresAndEndpoints) {
  tb_->set_faults({{update_path(), {{"status", 500}}}});
  auto r = t_.call("check_update");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "检查更新失败：更新服务器答复 HTTP 500");
  auto a = *t_.state().account.snapshot();
  // This endpoint reads as a URL, and update_endpoint_url accepts plain http, so the refusal comes
  // later, with a different message from the one for "not a url" below.
  a.endpoints = {"http://127.0.0.1:9"};
  t_.state().account.set(a);
  EXPECT_EQ(t_.call("check_update"), std::unexpected(std::string("更新地址无效")));
  a.endpoints = {"not a url"};
  t_.state().account.set(a);
  EXPECT_EQ(t_.call("check_update"), std::unexpected(std::string("没有可用的更新地址")));
  t_.state().account.set(std::nullopt);
  EXPECT_EQ(t_.call("check_update"), std::unexpected(std::string("尚未导入激活码")));
}

// Both refusals happen after the download but before anything is unpacked, hence the download
// prefix in their messages.
TEST_F(Updates, RefusedArchivesReplaceNothing) {
  kit::testing::TempDir other;
  // -G makes a second key pair and -W leaves its secret key without a password, so neither this
  // call nor the later signing stops at a prompt.
  run(VIRELO_MINISIGN, {"-G", "-W", "-p", (other.path() / "k.pub").string(), "-s", (other.path() / "k.key").string()});
  struct Case {
    const char* what;
    std::optional<fs::path> key;
    json faults;
    std::string error;
  } cases[] = {
      {"one byte changed", std::nullopt, {{"/updates/archive", {{"flip_byte", true}}}}, "下载更新失败：安装包签名不对：签名校验失败"},
      {"another key id", other.path() / "k.key", json::object(), "下载更新失败：安装包签名不对：签名的密钥编号和公钥不一致"},
  };
  for (const auto& c : cases) {
    tb_->reset();
    publish("1.1.2", false, c.key);
    tb_->set_faults(c.faults);
    ASSERT_TRUE(t_.call("check_update"));
    auto r = t_.call("install_update");
    EXPECT_EQ(r, std::unexpected(c.error)) << c.what;
    auto s = stored();
    // A refused install clears installing and stage but keeps the offer, the error and the byte
    // counts, so the user still sees what was offered and why it failed.
    EXPECT_FALSE(s.installing) << c.what;
    EXPECT_EQ(s.stage, std::nullopt) << c.what;
    EXPECT_EQ(s.error, c.error) << c.what;
    EXPECT_TRUE(s.available) << c.what;
    EXPECT_EQ(s.version, "1.1.2") << c.what;
    EXPECT_GT(s.downloaded, 0u) << c.what;
    // The total equals the archive's full size although the content was refused.
    EXPECT_EQ(s.total, fs::file_size(archive_)) << c.what;
    EXPECT_EQ(kit::testing::slurp(program_ / "virelo-desktop"), "old program") << c.what;
    EXPECT_FALSE(t_.shell.restarted) << c.what;
  }
}

// A signed archive is still refused when what it unpacks to points outside itself or holds
// anything but folders, files and links inside it: the old tree stays and nothing restarts.
TEST_F(Updates, ArchivesWithLinksOutOrSpecialFilesAreRefused) {
  const fs::path release = t_.dir.path() / "release";
  struct Case {
    const char* what;
    // Runs on a freshly made release folder just before it is packed, so one case's change cannot
    // leak into the next.
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"the program as a link",
       [&] {
         // The link stays inside the archive, so it is refused only because the program itself has
         // to be a regular file.
         fs::rename(release / "virelo-desktop", release / "real-program");
         fs::create_symlink("real-program", release / "virelo-desktop");
       },
       "安装更新失败：安装包里的 virelo-desktop 不是普通文件"},
      {"a library folder linked out", [&] { fs::create_directory_symlink("../../elsewhere", release / "lib"); },
       "安装更新失败：安装包里的链接 lib 指向安装包以外"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((release / "pipe").c_str(), 0644), 0); },
       "安装更新失败：安装包里的 pipe 不是文件夹、普通文件或链接"},
      {"a device node", [&] { ASSERT_EQ(::mknod((release / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       "安装更新失败：安装包里的 null 不是文件夹、普通文件或链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "a device node" && ::geteuid() != 0) continue;  // mknod needs root
    fs::remove_all(release);
    fs::create_directories(release);
    std::ofstream(release / "virelo-desktop") << "new program";
    c.change();
    fs::remove(archive_);
    run("/usr/bin/tar", {"-czf", archive_.string(), "-C", release.string(), "."});
    tb_->reset();
    // The repacked archive gets a valid signature, so the refusal must come from inspecting the
    // unpacked tree; its message speaks of installing, not downloading.
    publish("1.1.2");
    auto r = t_.call("install_update");
    EXPECT_EQ(r, std::unexpected(c.error));
    auto s = stored();
    EXPECT_FALSE(s.installing);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(kit::testing::slurp(program_ / "virelo-desktop"), "old program");
    // Reading the file follows links, so the content check above could not tell a link from the
    // original file.
    EXPECT_FALSE(fs::is_symlink(program_ / "virelo-desktop"));
    EXPECT_FALSE(fs::exists(program_.parent_path() / "bin.new")) << "the unpacked tree is removed";
    EXPECT_FALSE(t_.shell.restarted);
  }
}

// The 5000-byte error page would show up as 5000 downloaded bytes if the body were read before the
// HTTP status was judged.
TEST_F(Updates, AnErrorAnswerIsNoArchive) {
  publish("1.1.2");
  tb_->set_faults({{"/updates/archive", {{"status", 404}, {"text", std::string(5000, 'e')}}}});
  auto r = t_.call("install_update");
  EXPECT_EQ(r, std::unexpected(std::string("下载更新失败：安装包下载失败：HTTP 404")));
  auto s = stored();
  EXPECT_FALSE(s.installing);
  EXPECT_EQ(s.downloaded, 0u) << "the error page is not counted as downloaded";
  EXPECT_EQ(s.total, std::nullopt);
  EXPECT_FALSE(fs::exists(program_.parent_path() / "bin.update.tar.gz"));
  EXPECT_EQ(kit::testing::slurp(program_ / "virelo-desktop"), "old program");
}

TEST_F(Updates, TheArchiveGoesToAFileBesideTheTreeWithinItsLimit) {
  publish("1.1.2");
  const std::uint64_t size = fs::file_size(archive_);
  // Builds the updater directly instead of through the command, because the size limit has to be
  // set in its settings.
  auto download = [&](std::uint64_t limit) -> kit::Result<fs::path> {
    auto settings = updater_settings(t_.handle);
    settings.max_archive_bytes = limit;
    shell::UpdaterBuilder builder(settings);
    EXPECT_TRUE(builder.endpoints({*update_endpoint_url(tb_->info().base)}));
    auto updater = builder.build();
    EXPECT_TRUE(updater) << updater.error().chain();
    auto release = updater->check();
    EXPECT_TRUE(release && *release);
    std::uint64_t counted = 0;
    // The callback receives the size of each piece, not a running total, so the sum is kept here.
    auto got = updater->download(**release, [&](std::size_t n, std::optional<std::uint64_t>) { counted += n; }, nullptr);
    EXPECT_LE(counted, limit);
    return got;
  };
  // An archive of exactly the limit passes; the second call, one byte lower, shows the limit is
  // inclusive.
  auto whole = download(size);
  ASSERT_TRUE(whole) << whole.error().chain();
  EXPECT_EQ(*whole, program_.parent_path() / "bin.update.tar.gz");
  EXPECT_EQ(kit::testing::slurp(*whole), kit::testing::slurp(archive_));
  // Removed so that the file's absence after the refused download says something about that
  // download.
  fs::remove(*whole);

  auto refused = download(size - 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("安装包太大")) << refused.error().chain();
  EXPECT_FALSE(fs::exists(program_.parent_path() / "bin.update.tar.gz"));
}

TEST_F(Updates, LegacyAndPrehashedArchivesInstallAndRestart) {
  for (bool legacy : {true, false}) {
    // The first pass leaves "new program" behind, so the old content and the flag are restored or
    // the second pass would prove nothing.
    std::ofstream(program_ / "virelo-desktop", std::ios::trunc) << "old program";
    t_.shell.restarted = false;
    publish("1.1.2", legacy);
    auto r = t_.call("install_update");
    EXPECT_EQ(r, std::unexpected(std::string("正在重新启动")));  // the real shell never returns here
    EXPECT_TRUE(t_.shell.restarted) << legacy;
    EXPECT_EQ(kit::testing::slurp(program_ / "virelo-desktop"), "new program") << legacy;
    auto s = stored();
    // Unlike a refused install, a finished one leaves installing set and the stage at "restart".
    EXPECT_TRUE(s.installing);
    EXPECT_EQ(s.stage, "restart");
    EXPECT_EQ(s.downloaded, fs::file_size(archive_));
    // The next start begins afresh.
    t_.state().update.set({});
  }
}

TEST_F(Updates, ASecondInstallIsRefusedWhileOneRuns) {
  publish("1.1.2");
  // The first installation's download is held at the server until the second was refused.
  tb_->set_faults({{"/updates/archive", {{"hold", true}}}});
  // The call returns only when the installation ends, so it needs its own thread while the server
  // holds the download.
  auto first = std::async(std::launch::async, [this] { return t_.call("install_update"); });
  // Seeing the archive request proves the first installation is under way before the second is
  // tried.
  ASSERT_TRUE(kit::testing::poll_until([&] { return !tb_->requests_to("/updates/archive").empty(); }, std::chrono::seconds{30}));
  EXPECT_EQ(t_.call("install_update"), std::unexpected(std::string("正在安装更新")));
  tb_->release("/updates/archive");
  EXPECT_EQ(first.get(), std::unexpected(std::string("正在重新启动")));
  EXPECT_EQ(kit::testing::slurp(program_ / "virelo-desktop"), "new program");
}

TEST_F(Updates, BackgroundCheckAfterTwentySecondsThenEverySixHours) {
  kit::FakeClock clock;
  // Shares state, shell and runtime with the fixture's handle but runs on the fake clock, so the
  // loop's results still show up in stored().
  AppHandle h{t_.handle.state, t_.shell, t_.runtime, t_.handle.info, clock};
  publish("1.1.2");
  auto hits = [this] { return tb_->requests_to(update_path()).size(); };
  start_update_check_loop(h);
  // The clock may only be moved once the loop is asleep; moved earlier, the sleep would count from
  // the later time and the 20 seconds would not add up.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(19));
  // Real time, giving a check that started too early the chance to reach the server and be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hits(), 0u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(kit::testing::poll_until([&] { return stored().available; }));
  EXPECT_EQ(stored().version, "1.1.2");

  // A failed check writes only the error.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  tb_->set_faults({{update_path(), {{"status", 503}}}});
  clock.advance(std::chrono::hours(6));
  ASSERT_TRUE(kit::testing::poll_until([&] { return stored().error.has_value(); }));
  EXPECT_EQ(stored().error, "检查更新失败：更新服务器答复 HTTP 503");
  // The earlier offer survives the failed check.
  EXPECT_TRUE(stored().available);

  // A successful command check clears it.
  tb_->set_faults(json::object());
  ASSERT_TRUE(t_.call("check_update"));
  EXPECT_EQ(stored().error, std::nullopt);

  // Without an account nothing is checked.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  t_.state().account.set(std::nullopt);
  // Clears the request log along with the fault table, so hits() counts from zero for the round
  // without an account.
  tb_->reset();
  clock.advance(std::chrono::hours(6));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(hits(), 0u);
  t_.runtime.shutdown();  // the loop never ends by itself; stop it before the clock goes
}

// The account's endpoint names a port that refuses connections, so the second check can only
// succeed through the proxy, which is given the test server's port.
TEST_F(Updates, WhileConnectedAFailingDirectCheckGoesThroughTheMixedPort) {
  publish("1.1.2");
  backend::testing::RefusingPort refused;
  auto a = *t_.state().account.snapshot();
  a.endpoints = {"https://127.0.0.1:" + std::to_string(refused.port())};
  t_.state().account.set(a);
  auto direct = t_.call("check_update");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().starts_with("检查更新失败：网络请求失败：")) << direct.error();

  backend::testing::TestProxy proxy(tb_->info().port);
  t_.state().conn.with([&](proxy::ConnectionState& c) {
    // The proxy is tried only in the connected phase, and its port is read from the same state, so
    // both are set together.
    c.phase = proxy::ConnectionPhase::connected;
    c.mixed_port = proxy.port();
  });
  auto routed = t_.call("check_update");
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_TRUE(routed->text.starts_with(R"({"available":true,"version":"1.1.2")"));
  // One connection means the direct attempt did not pass through the proxy.
  EXPECT_EQ(proxy.connections(), 1u);
}

}  // namespace
}  // namespace app
