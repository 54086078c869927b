// install and uninstall of the real program through the stand-in launchctl of a private root.
// The job it loads listens on 127.0.0.1:17895: each test runs in a network namespace of its own
// when it can, holds the port's ctest lock, and boots every job out when it ends.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/service_client.h"
#include "service/install.h"
#include "service/test_util.h"
#include "standin_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::testing::slurp;
using kit::testing::poll_until;
using service::testing::pids_of;
using service::testing::run_cli;

struct FileInfo {
  mode_t mode = 0;
  uid_t uid = 1;
  ino_t ino = 0;
};
FileInfo info(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_ino};
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "install and uninstall need root";
    ipc::testing::use_private_network();
    ::setenv("VIRELO_MACOS_ROOT", root_.dir().c_str(), 1);
    ::setenv("VIRELO_SERVICE_DIR", dir_.c_str(), 1);
    fs::create_directories(bundle_);
    fs::copy_file(service::testing::core_binary(), bundle_ / "sing-box");
  }
  void TearDown() override {
    root_.stop_all_jobs();  // KeepAlive would otherwise keep a root service on the port
    ::unsetenv("VIRELO_MACOS_ROOT");
    ::unsetenv("VIRELO_SERVICE_DIR");
  }
  fs::path plist() const { return root_.path(service::kPlistPath); }
  kit::Json job() const {
    auto s = root_.read_state("launchd.json");
    if (!s.is_object() || !s.contains("jobs") || !s["jobs"].contains(service::kLabel)) return nullptr;
    return s["jobs"][service::kLabel];
  }
  bool answering() {
    auto r = proxy::service_request(ipc::Request::version(), 2s);
    return r && r->protocol == 2u;
  }

  kit::testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "Virelo" / "service";
  fs::path bundle_ = tmp_ / "Virelo.app";
  standin::testing::PrivateRoot root_;  // destroyed first: its jobs go before their files
};

TEST_F(Install, InstallThenUninstallLeavesNothingBehind) {
  auto r = run_cli({"install", (bundle_ / "sing-box").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed to " + dir_.string() + "\n");

  for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{
           {dir_, 0755}, {dir_ / "work", 0755}, {dir_ / "virelo-service", 0755}, {dir_ / "sing-box", 0755}, {plist(), 0644}}) {
    EXPECT_EQ(info(path).mode, mode) << path;
    EXPECT_EQ(info(path).uid, 0u) << path;
  }
  EXPECT_EQ(slurp(dir_ / "sing-box"), slurp(bundle_ / "sing-box"));
  EXPECT_EQ(slurp(plist()), service::plist_text((dir_ / "virelo-service").string(), (dir_ / "service.log").string()));
  EXPECT_NE(slurp(plist()).find("<key>VIRELO_SERVICE_DIR</key><string>" + dir_.string() + "</string>"), std::string::npos);

  std::vector<std::vector<std::string>> launchctl;
  for (const auto& c : root_.calls("launchctl")) launchctl.push_back(c["argv"].get<std::vector<std::string>>());
  EXPECT_EQ(launchctl, (std::vector<std::vector<std::string>>{{"bootout", "system/com.virelo.service"},
                                                              {"bootstrap", "system", plist().string()},
                                                              {"kickstart", "-k", "system/com.virelo.service"}}));

  // launchd runs it with the plist's environment, so it serves the chosen directory.
  ASSERT_TRUE(poll_until([&] { return answering(); }, 15s)) << slurp(dir_ / "service.log");
  EXPECT_EQ(job()["program_arguments"], kit::Json::array({(dir_ / "virelo-service").string(), "run"}));
  ASSERT_TRUE(proxy::service_request(ipc::Request::start(service::testing::core_config())));
  EXPECT_EQ(pids_of(dir_ / "sing-box").size(), 1u);

  r = run_cli({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "uninstalled\n");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(fs::exists(dir_.parent_path())) << "the parent is not the service's";
  EXPECT_TRUE(job().is_null());
  EXPECT_TRUE(pids_of(dir_ / "virelo-service").empty());
  EXPECT_TRUE(pids_of(dir_ / "sing-box").empty());
  EXPECT_FALSE(proxy::listener_owned_by_service());
  EXPECT_FALSE(proxy::service_installed());
}

TEST_F(Install, ASecondInstallReplacesTheProgramAndRestartsTheJob) {
  ASSERT_EQ(run_cli({"install", (bundle_ / "sing-box").string()}).status, 0);
  ASSERT_TRUE(poll_until([&] { return answering(); }, 15s));
  std::string first_token = slurp(dir_ / "token");
  ino_t first = info(dir_ / "virelo-service").ino;
  ASSERT_TRUE(proxy::service_request(ipc::Request::start(service::testing::core_config())));

  auto r = run_cli({"install", (bundle_ / "sing-box").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(info(dir_ / "virelo-service").ino, first) << "replaced by rename, not rewritten in place";
  ASSERT_TRUE(poll_until([&] { return slurp(dir_ / "token") != first_token && answering(); }, 15s));
  // The old instance's shutdown stopped its core.
  EXPECT_TRUE(pids_of(dir_ / "sing-box").empty());
  EXPECT_EQ(run_cli({"uninstall"}).status, 0);
}

TEST_F(Install, AMissingCoreFailsAfterTheServiceWasCopied) {
  auto r = run_cli({"install", (tmp_ / "nope" / "sing-box").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误：文件不存在：" + (tmp_ / "nope" / "sing-box").string() + "\n");
  EXPECT_TRUE(fs::exists(dir_ / "virelo-service"));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(root_.calls("launchctl").empty());
}

TEST_F(Install, ARefusedBootstrapReportsLaunchctlsText) {
  root_.set_faults(kit::Json::array({{{"tool", "launchctl"},
                                      {"verb", "bootstrap"},
                                      {"exit_code", 5},
                                      {"stderr", "Bootstrap failed: 5: Input/output error\n"}}}));
  auto r = run_cli({"install", (bundle_ / "sing-box").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误：/bin/launchctl bootstrap system " + plist().string() +
                       " 失败: Bootstrap failed: 5: Input/output error\n");
}

TEST_F(Install, ADirectoryHoldingOtherFilesIsNeitherTakenOverNorDeleted) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "notes.txt") << "mine";
  auto r = run_cli({"install", (bundle_ / "sing-box").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误：服务目录中有不属于服务的文件：" + (dir_ / "notes.txt").string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "virelo-service"));

  // Not an installed service's directory: uninstall removes only the service's own files.
  std::ofstream(dir_ / "token") << "x";
  std::ofstream(dir_ / "service.log") << "x";
  fs::create_directories(dir_ / "work" / "rulesets");
  std::ofstream(dir_ / "work" / "rulesets" / "a.srs") << "x";
  std::ofstream(dir_ / "work" / "cache.db") << "x";
  r = run_cli({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir_ / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir_ / "token"));
  EXPECT_FALSE(fs::exists(dir_ / "service.log"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "rulesets"));
  EXPECT_TRUE(fs::exists(dir_ / "work" / "cache.db"));
}

TEST_F(Install, AnUnsafeDirectoryIsRefused) {
  ::chmod(tmp_.path().c_str(), 0777);
  for (const char* cmd : {"install", "uninstall"}) {
    auto r = run_cli({cmd, (bundle_ / "sing-box").string()});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_TRUE(r.err.starts_with("错误：服务目录不安全：" + dir_.string() + ": ")) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(root_.calls("launchctl").empty());
}

TEST_F(Install, UninstallWithNothingInstalledSucceeds) {
  auto r = run_cli({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "uninstalled\n");
}

}  // namespace
