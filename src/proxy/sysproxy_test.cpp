// The system proxy against a recording networksetup: a script under a private stand-in root
// that logs every argument vector and fails the calls a test names.
#include "proxy/sysproxy.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "kit/fs.h"
#include "proxy/testing/logs.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, holding the script, its listing, its call log and
// the list of calls that must fail. VIRELO_MACOS_ROOT points the code under test at `root_`, so
// the path it builds for networksetup leads to the script and the real tool is never run.
class SysProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::capture_logs();
    testing::clear_logged();
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "usr/sbin");
    ::setenv("VIRELO_MACOS_ROOT", root_.c_str(), 1);
    set_services("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
  }
  // The variable belongs to the whole process, so it must not outlive the directory it names.
  void TearDown() override { ::unsetenv("VIRELO_MACOS_ROOT"); }

  // The tool prints `listing` for -listallnetworkservices and logs every call, one argument per
  // line between "--" separators. A call whose joined arguments match a line of `fail` exits 4
  // with "** Error" on standard error.
  void set_services(const std::string& listing) {
    // Opening the file truncates it, so a test that calls this again replaces the default listing
    // from SetUp.
    std::ofstream(dir_.path() / "listing") << listing;
    // The call is logged before the failure check, so failed calls show up in calls() too. grep
    // compares whole lines as fixed text, so "*" and "." in arguments are not patterns. Any call
    // that is neither failed nor the listing prints nothing and exits 0.
    std::ofstream(root_ / "usr/sbin/networksetup")
        << "#!/bin/sh\n"
        << "log=" << (dir_.path() / "calls").string() << "\n"
        << "echo -- >> \"$log\"; for a in \"$@\"; do echo \"$a\" >> \"$log\"; done\n"
        << "if [ -f " << (dir_.path() / "fail").string() << " ] && grep -qxF -- \"$*\" " << (dir_.path() / "fail").string()
        << "; then echo '** Error: failed' >&2; exit 4; fi\n"
        << "if [ \"$1\" = -listallnetworkservices ]; then cat " << (dir_.path() / "listing").string() << "; fi\n";
    // The stream created a plain file; without the execute bit the script could not be started.
    fs::permissions(root_ / "usr/sbin/networksetup", fs::perms::owner_all);
  }
  // Appends, so a test can name several failing calls. The text must be the arguments joined by
  // single spaces, exactly as "$*" gives them.
  void fail_call(const std::string& joined) { std::ofstream(dir_.path() / "fail", std::ios::app) << joined << "\n"; }
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_.path() / "calls");
    std::string line;
    // Before the first call there is no log file, the loop body never runs and the result is
    // empty.
    while (std::getline(in, line)) {
      if (line == "--") out.emplace_back();
      else out.back().push_back(line);
    }
    return out;
  }

  testing::TempDir dir_;
  fs::path root_;
};

using Args = std::vector<std::string>;

// The listing holds one case of each kind: the header, a padded name, a disabled service, a blank
// line and a name with an inner space, which must survive.
TEST_F(SysProxy, ListDropsHeaderDisabledAndBlankLinesAndTrims) {
  set_services("header line\n  Wi-Fi  \n*iPhone USB\n\nThunderbolt Bridge\n");
  auto s = list_network_services();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
}

// The second name contains spaces and a slash. The log has one argument per line, so a name split
// at its spaces would show up as extra arguments and break the comparison, which also fixes the
// order of the calls.
TEST_F(SysProxy, EnableSetsFourThingsPerServiceWithNamesAsOneArgument) {
  set_services("h\nWi-Fi\nUSB 10/100 LAN\n");
  ASSERT_TRUE(enable_system_proxy(18000));
  const Args bypass_tail = {"127.0.0.1", "localhost", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "*.local"};
  std::vector<Args> want = {{"-listallnetworkservices"}};
  for (std::string svc : {"Wi-Fi", "USB 10/100 LAN"}) {
    want.push_back({"-setwebproxy", svc, "127.0.0.1", "18000"});
    want.push_back({"-setsecurewebproxy", svc, "127.0.0.1", "18000"});
    want.push_back({"-setsocksfirewallproxy", svc, "127.0.0.1", "18000"});
    Args b = {"-setproxybypassdomains", svc};
    b.insert(b.end(), bypass_tail.begin(), bypass_tail.end());
    want.push_back(b);
  }
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(testing::logged_contains("system proxy enabled on 2 service(s), port 18000"));
}

TEST_F(SysProxy, OneServiceFailingStopsThatServiceOnlyAndStillSucceeds) {
  set_services("h\nWi-Fi\nEthernet\n");
  fail_call("-setsecurewebproxy Wi-Fi 127.0.0.1 18000");
  ASSERT_TRUE(enable_system_proxy(18000));
  auto c = calls();
  // Wi-Fi: web proxy set, secure web proxy failed, nothing more for it.
  EXPECT_EQ(c[1], (Args{"-setwebproxy", "Wi-Fi", "127.0.0.1", "18000"}));
  EXPECT_EQ(c[2], (Args{"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "18000"}));
  EXPECT_EQ(c[3], (Args{"-setwebproxy", "Ethernet", "127.0.0.1", "18000"}));
  // One listing, two calls for Wi-Fi up to its failure and all four for Ethernet: 1 + 2 + 4 = 7.
  EXPECT_EQ(c.size(), 7u);
  EXPECT_TRUE(testing::logged_contains("system proxy enabled on 1 service(s), port 18000"));
}

// The two services fail at different commands, the first and the third, so the expected text shows
// which failure was kept: Ethernet's, the later one.
TEST_F(SysProxy, EveryServiceFailingGivesTheAdminTextWithTheLastFailure) {
  set_services("h\nWi-Fi\nEthernet\n");
  fail_call("-setwebproxy Wi-Fi 127.0.0.1 18000");
  fail_call("-setsocksfirewallproxy Ethernet 127.0.0.1 18000");
  auto r = enable_system_proxy(18000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "无法设置系统代理（需要管理员账户）：networksetup -setsocksfirewallproxy Ethernet 127.0.0.1 18000 失败: ** Error: failed");
}

// Having nothing to set counts as a failure when enabling, while having nothing to switch off is a
// success.
TEST_F(SysProxy, NoEnabledServiceAtAll) {
  set_services("h\n*Wi-Fi\n");
  auto r = enable_system_proxy(18000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法设置系统代理（需要管理员账户）：");
  ASSERT_TRUE(disable_system_proxy());
  EXPECT_TRUE(testing::logged_contains("system proxy disabled"));
}

TEST_F(SysProxy, DisableRunsEveryCommandAndReportsTheLastFailure) {
  set_services("h\nWi-Fi\nEthernet\n");
  fail_call("-setwebproxystate Wi-Fi off");
  fail_call("-setsecurewebproxystate Ethernet off");
  auto r = disable_system_proxy();
  ASSERT_FALSE(r);
  // Ethernet's failure is the fifth of the six switch commands and replaces the one from Wi-Fi;
  // the sixth still runs.
  EXPECT_EQ(r.error().message(), "networksetup -setsecurewebproxystate Ethernet off 失败: ** Error: failed");
  EXPECT_EQ(calls().size(), 7u);  // the listing and all six
  EXPECT_FALSE(testing::logged_contains("system proxy disabled"));
}

TEST_F(SysProxy, ToolMissing) {
  // Here the tool cannot even be started, which gives a different text from a tool that ran and
  // failed.
  fs::remove(root_ / "usr/sbin/networksetup");
  auto r = list_network_services();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法运行 networksetup");
}

TEST_F(SysProxy, LeftoverClearingRunsNothingWithoutTheMarker) {
  clear_leftover_system_proxy(dir_.path());
  // Not even the listing is requested: the marker is checked before anything else.
  EXPECT_TRUE(calls().empty());
}

TEST_F(SysProxy, LeftoverClearingTurnsTheProxyOffThenRemovesTheMarker) {
  // Only the existence of the file counts; its content is never read.
  std::ofstream(sysproxy_marker(dir_.path())) << "1";
  clear_leftover_system_proxy(dir_.path());
  // The listing plus three switches for Wi-Fi, the one service of the default listing.
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_FALSE(fs::exists(sysproxy_marker(dir_.path())));
  EXPECT_TRUE(testing::logged_contains("previous run left the system proxy on; turning it off"));
}

TEST_F(SysProxy, LeftoverClearingKeepsTheMarkerWhileTheProxyMayStillBeOn) {
  std::ofstream(sysproxy_marker(dir_.path())) << "1";
  // One failed switch out of three is enough to keep the marker.
  fail_call("-setwebproxystate Wi-Fi off");
  clear_leftover_system_proxy(dir_.path());
  EXPECT_TRUE(fs::exists(sysproxy_marker(dir_.path())));
  EXPECT_TRUE(testing::logged_contains("cleanup failed: networksetup -setwebproxystate Wi-Fi off 失败: ** Error: failed"));
}

}  // namespace
}  // namespace proxy
