// TUN mode through the real virelo-service on 127.0.0.1:17895 (these tests hold the port's
// resource lock): the service runs the stand-in core from a private service directory.
#include <csignal>
#include <fstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/protocol.h"
#include "kit/fs.h"
#include "kit/process.h"
#include "proxy/connect_steps.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/install.h"
#include "proxy/proxy.h"
#include "proxy/rulesets.h"
#include "proxy/testing/harness.h"
#include "proxy/service_client.h"
#include "proxy/sysproxy.h"
#include "proxy/testing/harness.h"
#include "proxy/types.h"
#include "test_support.h"  // the core's: Origin, Tinyproxy, fetch

namespace proxy {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;
using testing::poll_until;
using testing::ProxyHarness;

// A private service directory with a copy of the core, and the service running on it.
class RunningService {
 public:
  explicit RunningService(bool start = true) {
    dir_ = tmp_.path() / "service";
    fs::create_directories(dir_);
    fs::permissions(tmp_.path(), fs::perms::owner_all);
    fs::copy_file(SING_BOX_PATH, dir_ / "sing-box");
    ::setenv("VIRELO_SERVICE_DIR", dir_.c_str(), 1);
    if (start) this->start();
  }
  ~RunningService() {
    if (child_) child_->terminate(std::chrono::milliseconds{5000});
    ::unsetenv("VIRELO_SERVICE_DIR");
  }
  void start() {
    kit::ProcessOptions o;
    o.program = VIRELO_SERVICE_PATH;
    o.args = {"run"};
    o.capture_stdout = o.capture_stderr = false;
    auto p = kit::Process::spawn(o);
    ASSERT_TRUE(p) << p.error().chain();
    child_ = std::move(*p);
    ASSERT_TRUE(poll_until([&] { return fs::exists(dir_ / "token") && kit::testing::can_connect(ipc::kPort); }, 20s))
        << "the service did not come up";
  }
  const fs::path& dir() const { return dir_; }
  std::string log() const {
    auto t = kit::read_file(dir_ / "service.log");
    return t ? *t : "";
  }

 private:
  testing::TempDir tmp_;
  fs::path dir_;
  std::optional<kit::Process> child_;
};

class TunConnect : public ::testing::Test {
 protected:
  kit::testing::TempDir upstream_dir_;
  coretest::Tinyproxy tinyproxy_{upstream_dir_};
  coretest::Origin origin_;
};

TEST_F(TunConnect, ConnectsThroughTheServiceAndDisconnects) {
  RunningService service;
  ProxyHarness h;
  h.env().service = channel_service_hooks();
  h.settings.tun = true;
  h.settings.mixed_port = testing::own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));

  auto st = h.connect();
  ASSERT_TRUE(st) << st.error().chain() << "\n" << service.log();
  auto s = h.state();
  EXPECT_EQ(s.phase, ConnectionPhase::connected);
  EXPECT_TRUE(s.tun_active);
  EXPECT_FALSE(s.sysproxy);
  EXPECT_TRUE(s.core_version.has_value());
  EXPECT_FALSE(h.core_pid()) << "in TUN mode the application runs no core";
  EXPECT_TRUE(h.root().calls("networksetup").empty()) << "TUN mode leaves the system proxy alone";
  EXPECT_FALSE(fs::exists(sysproxy_marker(h.data_dir())));
  EXPECT_TRUE(testing::logged_contains("sending 0 rule-set file(s) to the service"));
  // get_status shows the core inside the service at once, and the next poll agrees.
  EXPECT_TRUE(s.service.core_running);
  EXPECT_TRUE(query_service_status(service_channel()).core_running);

  // session.json: exactly the three members, owner-only.
  auto text = kit::read_file(session_path(h.data_dir()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kit::pretty_json(Json{{"api_port", s.api_port}, {"api_secret", s.api_secret}, {"mixed_port", s.mixed_port}}));
  auto session = parse_session(*text);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->api_secret, s.api_secret);
  struct stat mode {};
  ::stat(session_path(h.data_dir()).c_str(), &mode);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  // The service's core carries traffic through the profile's node.
  auto r = coretest::fetch(origin_.url("/tun-mode"), coretest::Via::http_absolute, s.mixed_port);
  EXPECT_EQ(r.body, "origin /tun-mode") << r.error;
  EXPECT_NE(tinyproxy_.log().find(fmt::format("CONNECT 127.0.0.1:{}", origin_.port())), std::string::npos);
  ASSERT_TRUE(poll_until([&] { return h.state().node == "node-a"; }, 10s));

  h.disconnect();
  s = h.state();
  EXPECT_EQ(s.phase, ConnectionPhase::idle);
  EXPECT_FALSE(s.tun_active);
  EXPECT_FALSE(s.service.core_running);
  EXPECT_FALSE(fs::exists(session_path(h.data_dir())));
  auto status = service_request(ipc::Request::status(), 10s);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->running, false);
}

TEST_F(TunConnect, RuleSetCopiesTravelWithTheStart) {
  RunningService service;
  ProxyHarness h;
  h.env().service = channel_service_hooks();
  h.settings.tun = true;
  h.settings.mixed_port = testing::own_mixed_port();
  auto fragment = testing::test_fragment(tinyproxy_.port());
  fragment["route"]["rule_set"] = Json::array(
      {{{"type", "remote"}, {"tag", "geoip-cn"}, {"format", "binary"}, {"url", "http://127.0.0.1:9/geoip-cn.srs"}}});
  h.set_fragment(fragment);
  auto st = h.connect();
  ASSERT_TRUE(st) << st.error().chain() << "\n" << service.log();
  EXPECT_TRUE(testing::logged_contains("sending 1 rule-set file(s) to the service"));
  h.disconnect();
}

TEST_F(TunConnect, ServiceStoppingItsCoreEndsTheConnection) {
  RunningService service;
  ProxyHarness h;
  h.env().service = channel_service_hooks();
  h.settings.tun = true;
  h.settings.mixed_port = testing::own_mixed_port();
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(service_request(ipc::Request::stop(), 10s));
  // Checked every fifth tick in TUN mode: within about 5 s.
  ASSERT_TRUE(poll_until([&] { return h.state().phase == ConnectionPhase::error; }, 12s));
  EXPECT_EQ(h.state().error, "内核意外退出，请查看日志");
  EXPECT_FALSE(h.state().tun_active);
  EXPECT_FALSE(fs::exists(session_path(h.data_dir())));
}

TEST_F(TunConnect, NoServiceInstalled) {
  RunningService service(/*start=*/false);
  fs::remove(service.dir() / "sing-box");
  ProxyHarness h;
  h.env().service = channel_service_hooks();
  h.settings.tun = true;
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  auto st = h.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "TUN 模式需要先安装系统服务（设置 → TUN 模式）");
  EXPECT_EQ(h.state().phase, ConnectionPhase::error);
}

TEST_F(TunConnect, ServiceNotAnswering) {
  RunningService service(/*start=*/false);
  std::ofstream(service.dir() / "token") << "0123456789abcdef0123456789abcdef\n";
  ProxyHarness h;
  h.env().service = channel_service_hooks();
  h.settings.tun = true;
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  auto st = h.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "系统服务未响应，请重新安装系统服务或关闭 TUN 模式");
  EXPECT_FALSE(h.state().tun_active);
}

// An older service: the connect refuses it, and no stop is sent since nothing was started.
TEST_F(TunConnect, OldServiceProtocolIsRefused) {
  ProxyHarness h;
  int stops = 0;
  h.env().service.installed = [] { return true; };
  h.env().service.version = [](std::chrono::milliseconds) -> kit::Result<ServiceVersion> {
    return ServiceVersion{1, "1.0.0"};
  };
  h.env().service.stop = [&](std::chrono::milliseconds) -> kit::Status {
    ++stops;
    return {};
  };
  h.settings.tun = true;
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  auto st = h.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "系统服务需要更新，请到设置里重新安装");
  EXPECT_TRUE(testing::logged_contains("service protocol v1 < v2 required"));
  EXPECT_EQ(stops, 0);
}

// A failed start still asks the service to stop: tun_active was set before the start request.
TEST_F(TunConnect, FailedStartStillSendsStop) {
  ProxyHarness h;
  int stops = 0;
  h.env().service.installed = [] { return true; };
  h.env().service.version = [](std::chrono::milliseconds) -> kit::Result<ServiceVersion> {
    return ServiceVersion{2, std::nullopt};
  };
  h.env().service.start = [](const Json&, const std::vector<EncodedRuleSetFile>&, std::chrono::milliseconds) -> kit::Status {
    return kit::fail("配置校验失败：bad");
  };
  h.env().service.stop = [&](std::chrono::milliseconds) -> kit::Status {
    ++stops;
    return {};
  };
  h.settings.tun = true;
  h.set_fragment(testing::test_fragment(tinyproxy_.port()));
  auto st = h.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "启动内核失败");
  EXPECT_EQ(st.error().chain(), "启动内核失败: 配置校验失败：bad");
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(h.state().tun_active);
}

}  // namespace
}  // namespace proxy
