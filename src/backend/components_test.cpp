/*
 * Runs component installation and the engine status answer against a test backend, then compares
 * what lands on disk, the progress events, the error texts and the requests made. The fixture
 * publishes a three-file manifest, and its install() fetches that manifest afresh and installs it
 * into the engine folder. A test alters files_, publishes again and calls install() once more, so
 * the new list only counts after publish(). Resetting the backend between two installs restricts
 * request counts to the later one.
 */
#include "backend/components.h"

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kit/ed25519.h"
#include "kit/system_info.h"

#include "backend/testing/components_fixture.h"
#include "kit/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using backend::testing::random_bytes;
using kit::testing::slurp;

// Keeps the permission bits plus setuid, setgid and sticky and drops the file type, so a
// comparison with 0755 also catches a stray special bit. A failed stat leaves the zeroed struct,
// giving mode 0, which cannot pass for 0755.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Returns void because the ASSERT macros need it; a failed assertion leaves only this helper, and
// the calling test goes on.
void gzip_file(const fs::path& from, const fs::path& to) {
  std::string bytes = slurp(from);
  gzFile g = gzopen(to.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  gzclose(g);
}

// The order of files_ matters: a file's position is its index in progress events and in its
// download path, and tests edit entries by position (0 codex, 1 the gzip file, 2 node).
class Install : public backend::testing::ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    // The lengths differ (204800, 92160 and 51200 bytes), so one file installed in place of
    // another shows at once.
    codex_ = random_bytes(200 * 1024, 1);
    host_ = random_bytes(90 * 1024, 2);
    node_ = random_bytes(50 * 1024, 3);
    auto host = source("codex-code-mode-host", host_);
    gzip_file(host, dir_ / "src" / "codex-code-mode-host.gz");
    files_ = json::array({
        {{"name", "codex"}, {"path", source("codex", codex_).string()}},
        {{"name", "codex-code-mode-host"}, {"path", host.string()}, {"gzip_path", (dir_ / "src" / "codex-code-mode-host.gz").string()}},
        {{"name", "node"}, {"path", source("node", node_).string()}},
    });
    publish();
    folder_ = env_.data_dir / "engine";
  }
  void publish() { tb_->set_components({{"engine", {{"version", "1.0.0"}, {"files", files_}}}}); }
  kit::Result<backend::Manifest> manifest() {
    return backend::testing::run_sync(rt_, backend::fetch_manifest(env_.backend, backend::kAssistantEngine));
  }
  // A manifest that cannot be fetched or verified comes back as this function's own failure, so a
  // test sees either stage's error in the same way.
  kit::Status install() {
    auto m = manifest();
    if (!m) return kit::fail(std::move(m.error()));
    return backend::testing::run_sync(rt_, backend::install_component(env_, backend::kAssistantEngine, *m));
  }
  nlohmann::ordered_json status() { return nlohmann::ordered_json::parse(backend::testing::run_sync(rt_, backend::assistant_engine_status(env_))); }
  // Counts file downloads only; the manifest request that precedes each install has another path
  // and stays out.
  std::size_t file_requests() {
    std::size_t n = 0;
    for (auto& e : tb_->log())
      if (e["path"].get<std::string>().starts_with("/files/")) ++n;
    return n;
  }

  std::string codex_, host_, node_;
  json files_;
  fs::path folder_;
};

TEST_F(Install, InstallsEveryFileExecutableWithProgressPerFile) {
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(slurp(folder_ / "codex"), codex_);
  EXPECT_EQ(slurp(folder_ / "codex-code-mode-host"), host_);
  EXPECT_EQ(slurp(folder_ / "node"), node_);
  for (auto name : {"codex", "codex-code-mode-host", "node"}) EXPECT_EQ(mode_of(folder_ / name), 0755u) << name;
  EXPECT_FALSE(fs::exists(folder_ / "codex-code-mode-host.gz"));
  for (auto& e : fs::directory_iterator(folder_)) EXPECT_EQ(e.path().extension() == ".part", false) << e.path();

  // index and total count the manifest's files; the gzip file reports its download, then its unpacking.
  std::vector<std::string> seen;
  // Byte updates of one file repeat the same name and index, so neighbouring repeats collapse into
  // one entry. Only the last entry is compared, which means a return to an earlier file would add
  // an entry and fail the check.
  for (const auto& [event, p] : events()) {
    EXPECT_EQ(event, "assistant://engine-progress");
    EXPECT_EQ(p["total"], 3);
    std::string key = p["name"].get<std::string>() + "#" + std::to_string(p["index"].get<int>());
    if (seen.empty() || seen.back() != key) seen.push_back(key);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"codex#0", "codex-code-mode-host#1", "codex-code-mode-host（解压中）#1", "node#2"}));
  auto ev = events();
  // Searching from the back finds the final unpacking event, which must count unpacked bytes:
  // 92160 of 92160, not the compressed length.
  auto last_unpack = std::find_if(ev.rbegin(), ev.rend(), [](auto& e) { return e.second["name"] == "codex-code-mode-host（解压中）"; });
  ASSERT_NE(last_unpack, ev.rend());
  EXPECT_EQ(last_unpack->second["done_bytes"], host_.size());
  EXPECT_EQ(last_unpack->second["total_bytes"], host_.size());

  // Everything in place: nothing downloaded, no event.
  tb_->reset();
  clear_events();
  ASSERT_TRUE(install());
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(Install, SameSizeOtherContentIsDownloadedAgain) {
  ASSERT_TRUE(install());
  std::string forged = codex_;
  // Flipping one bit keeps the length at 204800, so a size comparison would accept the file and
  // only its digest gives it away.
  forged[100] ^= 1;
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // install reads them.
  std::ofstream(folder_ / "codex", std::ios::binary) << forged;
  tb_->reset();
  ASSERT_TRUE(install());
  EXPECT_EQ(slurp(folder_ / "codex"), codex_);
  // One request, because the other two files still match their digests and are skipped.
  EXPECT_EQ(file_requests(), 1u);
}

TEST_F(Install, StalePartialFilesGoWantedOnesStay) {
  auto m = manifest().value();
  fs::create_directories(folder_);
  // The partial name carries the first eight characters of the digest, so it has to come from the
  // published manifest.
  const std::string wanted = *backend::part_file_name(folder_, m.files[2]);  // node's, resumed
  // Only names ending in ".part" are stale partial files. "part" lacks the dot and "x.part.keep"
  // ends otherwise, so both stay, as does the unrelated note.
  for (auto name : {"codex.deadbeef.part", ".part", "part", "x.part.keep", "notes.txt"}) std::ofstream(folder_ / name) << "x";
  // These must be node's true first bytes: the download hashes the kept 1000, asks for the rest
  // from offset 1000 because 1000 is below 51200, and checks the digest over both parts.
  std::ofstream(folder_ / wanted, std::ios::binary) << node_.substr(0, 1000);
  ASSERT_TRUE(install());
  EXPECT_FALSE(fs::exists(folder_ / "codex.deadbeef.part"));
  EXPECT_FALSE(fs::exists(folder_ / ".part"));
  EXPECT_TRUE(fs::exists(folder_ / "part"));
  EXPECT_TRUE(fs::exists(folder_ / "x.part.keep"));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
  EXPECT_EQ(tb_->requests_to("/files/engine/2/node").at(0)["headers"]["range"], "bytes=1000-");
  EXPECT_EQ(slurp(folder_ / "node"), node_);
}

TEST_F(Install, DirectFailureWhileConnectedGoesThroughTheMixedPort) {
  backend::testing::RefusingPort refused;
  // The address stays https, since a download refuses other schemes before connecting. With no
  // reply the status is 0, which gives the request-failed text rather than the
  // interrupted-download one.
  files_[0]["url"] = "https://127.0.0.1:" + std::to_string(refused.port()) + "/files/engine/0/codex";
  publish();
  auto failed = install();  // not connected: the first failure ends it
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "下载 codex 失败");
  EXPECT_TRUE(failed.error().chain().find("网络请求失败：") != std::string::npos) << failed.error().chain();

  backend::testing::TestProxy proxy(tb_->info().port);
  // The port is captured by value. The manifest still names the refusing address, so codex can
  // only arrive through the proxy.
  env_.backend.connected_port = [port = proxy.port()] { return std::optional<std::uint16_t>(port); };
  auto r = install();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(slurp(folder_ / "codex"), codex_);
  // One connection: codex alone needed the second route, and the other files came directly.
  EXPECT_EQ(proxy.connections(), 1u);
}

TEST_F(Install, GzipWithABadDigestKeepsTheDownload) {
  // Sixty-four hex digits are a well-formed digest, so the manifest is accepted and the mismatch
  // appears only after unpacking. The compressed file has its own digest, which still matches,
  // hence the .gz is kept.
  files_[1]["sha256"] = std::string(64, 'e');
  publish();
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "解压 codex-code-mode-host 失败: 解压后校验不通过（内容与清单不符），已丢弃");
  EXPECT_TRUE(fs::exists(folder_ / "codex-code-mode-host.gz"));
  EXPECT_FALSE(fs::exists(folder_ / "codex-code-mode-host.unpacking"));
  EXPECT_FALSE(fs::exists(folder_ / "codex-code-mode-host"));
  EXPECT_FALSE(fs::exists(folder_ / "node"));  // later files are not tried
  EXPECT_EQ(slurp(folder_ / "codex"), codex_);
}

TEST_F(Install, GzipSizeZeroTakesAnyLengthAndCorruptStreamsFail) {
  // Zero stands for an unknown length, so the unpacked size is not compared.
  files_[1]["size"] = 0;
  publish();
  ASSERT_TRUE(install());
  EXPECT_EQ(slurp(folder_ / "codex-code-mode-host"), host_);

  // A stream cut short: the decoder's failure, the .unpacking file gone.
  fs::remove(folder_ / "codex-code-mode-host");
  std::string gz = slurp(dir_ / "src" / "codex-code-mode-host.gz");
  // The shortened file is published as the gzip source, so its download verifies and the failure
  // comes from the decoder. The installed copy had to go first, or its matching content would have
  // been skipped.
  std::ofstream(dir_ / "src" / "short.gz", std::ios::binary) << gz.substr(0, gz.size() / 2);
  files_[1]["gzip_path"] = (dir_ / "src" / "short.gz").string();
  publish();
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "解压 codex-code-mode-host 失败");
  EXPECT_TRUE(r.error().chain().find("解压失败：") != std::string::npos) << r.error().chain();
  EXPECT_FALSE(fs::exists(folder_ / "codex-code-mode-host.unpacking"));
}

TEST_F(Install, ASecondInstallOfTheSameComponentIsRefused) {
  // The first installation's download is held at the server until the second was refused.
  tb_->set_faults({{"/files/engine/0/codex", {{"hold", true}}}});
  auto m = manifest().value();
  // Runs on its own thread because the call blocks until the install ends, and that waits for the
  // held download.
  auto first = std::async(std::launch::async, [&] {
    return backend::testing::run_sync(rt_, backend::install_component(env_, backend::kAssistantEngine, m));
  });
  // Seeing the request in the log proves the first install is under way; without this wait the
  // second could start before it and be the one accepted.
  ASSERT_TRUE(kit::testing::poll_until([&] { return !tb_->requests_to("/files/engine/0/codex").empty(); }, std::chrono::seconds{30}));
  auto second = backend::testing::run_sync(rt_, backend::install_component(env_, backend::kAssistantEngine, m));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "引擎正在安装，请等这次安装结束");
  // An empty file list needs no download, so this returns while the engine's install is still held
  // and shows that the refusal is per component.
  auto voice = backend::install_component_blocking(env_, backend::kVoiceComponent, backend::Manifest{"p", "1", {}});
  EXPECT_TRUE(voice);  // another component is not held back
  // The release has to precede first.get(), which waits for the held download to finish.
  tb_->release("/files/engine/0/codex");
  EXPECT_TRUE(first.get());
  // Once the first install has ended, the same component can be installed again.
  EXPECT_TRUE(backend::testing::run_sync(rt_, backend::install_component(env_, backend::kAssistantEngine, m)));
}

TEST_F(Install, EngineStatus) {
  // Nothing installed, three files published.
  auto s = status();
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["complete"], false);
  EXPECT_EQ(s["platform"], std::string(backend::kManifestPlatform));
  EXPECT_EQ(s["missing"].dump(), R"(["codex","codex-code-mode-host","node"])");
  // The gzip file counts with its unpacked size: 204800 + 92160 + 51200 = 348160 bytes.
  EXPECT_EQ(s["download_bytes"], codex_.size() + host_.size() + node_.size());
  EXPECT_EQ(s["available"]["version"], "1.0.0");
  EXPECT_TRUE(s["error"].is_null());
  std::vector<std::string> keys;
  // The answer was parsed as ordered_json, which keeps the keys in the order they were written;
  // plain json would sort them and hide a changed order.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "complete", "platform", "available", "error", "download_bytes", "missing"}));

  // The executables present, node missing, the backend unreachable.
  fs::create_directories(folder_);
  // One byte is enough here: installed goes by the executables being there, not by their content.
  std::ofstream(folder_ / "codex") << "c";
  std::ofstream(folder_ / "codex-code-mode-host") << "h";
  backend::testing::RefusingPort refused;
  account_->endpoints = {refused.url()};
  s = status();
  EXPECT_EQ(s["installed"], true);
  // With no manifest to compare against, the missing node does not make the engine incomplete; the
  // error field carries the reason instead.
  EXPECT_EQ(s["complete"], true);
  EXPECT_TRUE(s["available"].is_null());
  EXPECT_TRUE(s["error"].get<std::string>().starts_with("网络请求失败：")) << s.dump();
  EXPECT_EQ(s["missing"].dump(), "[]");

  // All three present: complete without asking the backend.
  std::ofstream(folder_ / "node") << "n";
  tb_->reset();
  // The account still points at the refusing address, so the null error below shows that no
  // request was attempted.
  s = status();
  EXPECT_EQ(s.dump(), R"({"installed":true,"complete":true,"platform":")" + std::string(backend::kManifestPlatform) +
                          R"(","available":null,"error":null,"download_bytes":0,"missing":[]})");
  EXPECT_TRUE(tb_->log().empty());
}

TEST_F(Install, EngineInstallCommandReportsTheWholeChain) {
  tb_->set_faults({{"/v1/assistant/engine/" + std::string(backend::kManifestPlatform), {{"bad_signature", true}}}});
  auto r = backend::testing::run_sync(rt_, backend::assistant_engine_install(env_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "引擎清单签名校验失败: " + std::string(kit::kSignatureRejected));
  // Clears the signature fault while the published files remain, so the same command now succeeds.
  tb_->reset();
  r = backend::testing::run_sync(rt_, backend::assistant_engine_install(env_));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(backend::engine_installed(env_.data_dir));
  EXPECT_EQ(backend::engine_file_path(env_.data_dir, "node"), folder_ / "node");
}

}  // namespace

namespace {

// The engine as the assistant runs it: the agent's two executables from the pinned npm
// package (the host as a gzip copy made once per build tree) and this machine's Node.js.
TEST_F(Install, TheRealEngineFiles) {
  fs::path bin;
  std::error_code ec;
  // The error_code overloads turn an absent package folder into an ended loop instead of an
  // exception, leaving bin empty so that the test is skipped.
  for (fs::recursive_directory_iterator it(VIRELO_ENGINE_PACKAGE_DIR, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "codex" && it->path().parent_path().filename() == "bin") bin = it->path().parent_path();
  if (bin.empty()) GTEST_SKIP() << "the engine package is not installed (scripts/setup)";
  const fs::path gz = fs::path(VIRELO_BUILD_FIXTURES) / "codex-code-mode-host.gz";
  if (!fs::exists(gz)) {
    fs::create_directories(gz.parent_path());
    // Compressing to a temporary name and renaming afterwards means an interrupted run leaves no
    // half-written .gz, which later runs would reuse because they only check that it exists.
    gzip_file(bin / "codex-code-mode-host", fs::path(gz.string() + ".tmp"));
    fs::rename(gz.string() + ".tmp", gz);
  }
  const fs::path node = fs::canonical("/usr/bin/node");
  files_ = json::array({
      {{"name", "codex"}, {"path", (bin / "codex").string()}},
      {{"name", "codex-code-mode-host"}, {"path", (bin / "codex-code-mode-host").string()}, {"gzip_path", gz.string()}},
      {{"name", "node"}, {"path", node.string()}},
  });
  publish();
  auto r = backend::testing::run_sync(rt_, backend::assistant_engine_install(env_));
  ASSERT_TRUE(r) << r.error().chain();
  // Spelling out std::pair once fixes the element type for the entries given only in braces.
  for (auto [name, from] : {std::pair{"codex", bin / "codex"}, {"codex-code-mode-host", bin / "codex-code-mode-host"}, {"node", node}}) {
    EXPECT_EQ(fs::file_size(folder_ / name), fs::file_size(from)) << name;
    EXPECT_EQ(backend::file_sha256(folder_ / name), backend::file_sha256(from)) << name;
    EXPECT_EQ(mode_of(folder_ / name), 0755u) << name;
  }
  EXPECT_TRUE(backend::engine_installed(env_.data_dir));
  auto s = nlohmann::ordered_json::parse(backend::testing::run_sync(rt_, backend::assistant_engine_status(env_)));
  EXPECT_EQ(s["complete"], true);
}

}  // namespace
