// The start-up re-attach and the status poll with a scripted service: a real stand-in core
// plays the service's TUN core, so the re-attached connection is live.
#include "proxy/proxy.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fs.h"
#include "proxy/connect_steps.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/install.h"
#include "proxy/rulesets.h"
#include "proxy/testing/two_nodes.h"
#include "proxy/types.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;
using testing::poll_until;
using testing::ProxyHarness;

// What the scripted service was asked.
struct ServiceScript {
  std::optional<bool> running;  // none: the status request fails (not installed, not answering)
  std::optional<std::string> singbox_version = "1.12.0";
  std::atomic<int> statuses{0}, versions{0}, stops{0}, starts{0};
  void install(ProxyEnv& env) {
    env.service.installed = [this] { return running.has_value(); };
    env.service.core_running = [this](std::chrono::milliseconds limit) -> kit::Result<bool> {
      EXPECT_EQ(limit, 30s);
      ++statuses;
      if (!running) return kit::fail("系统服务未安装或未启动");
      return *running;
    };
    env.service.version = [this](std::chrono::milliseconds limit) -> kit::Result<ServiceVersion> {
      EXPECT_EQ(limit, 30s);
      ++versions;
      if (!singbox_version) return kit::fail("系统服务超时");
      return ServiceVersion{2, singbox_version};
    };
    env.service.stop = [this](std::chrono::milliseconds) -> kit::Status {
      ++stops;
      return {};
    };
    env.service.start = [this](const Json&, const std::vector<EncodedRuleSetFile>&, std::chrono::milliseconds) -> kit::Status {
      ++starts;
      return kit::fail("not in this test");
    };
  }
};

class Reattach : public ::testing::Test {
 protected:
  void SetUp() override {
    script_.install(h_.env());
    h_.env().fetch = [this](const std::string&, const std::string&, const std::optional<std::string>&,
                            std::chrono::milliseconds) -> kit::Result<FetchReply> {
      ++fetches_;
      return kit::fail("no downloads here");
    };
    testing::clear_logged();
  }
  void write_session(const std::string& text) { std::ofstream(session_path(h_.data_dir())) << text; }
  void startup(bool auto_connect) { testing::run_to_completion(h_.runtime(), startup_connect(h_.handle(), auto_connect)); }
  bool session_exists() const { return fs::exists(session_path(h_.data_dir())); }

  ServiceScript script_;
  std::atomic<int> fetches_{0};
  ProxyHarness h_;
};

TEST_F(Reattach, NoSessionAndNoAutoConnectDoesNothingQuietly) {
  startup(false);
  EXPECT_EQ(h_.state().phase, ConnectionPhase::idle);
  EXPECT_TRUE(testing::logged().empty()) << testing::logged().front();
  EXPECT_EQ(script_.statuses, 0);
}

TEST_F(Reattach, ACorruptSessionIsKeptAndAutoConnectStillRuns) {
  write_session(R"({"api_port": 1, "api_secret": "s"})");
  startup(true);
  EXPECT_TRUE(testing::logged_contains("ignoring corrupt " + session_path(h_.data_dir()).string() +
                                       ": missing field `mixed_port`"));
  EXPECT_TRUE(session_exists());
  EXPECT_EQ(script_.statuses, 0);
  // Auto-connect ran and failed (no profile): a warning with the chain.
  EXPECT_TRUE(testing::logged_contains("auto-connect failed: 请先导入激活码"));
  EXPECT_EQ(h_.state().phase, ConnectionPhase::error);
}

TEST_F(Reattach, AServiceThatIsNotThereMakesTheSessionStaleWithoutAStop) {
  script_.running.reset();
  write_session(R"({"api_port": 1, "api_secret": "s", "mixed_port": 2})");
  startup(false);
  EXPECT_TRUE(testing::logged_contains("stale TUN session found, cleaning up"));
  EXPECT_FALSE(session_exists());
  EXPECT_EQ(script_.stops, 0);
  EXPECT_EQ(h_.state().phase, ConnectionPhase::idle);
}

TEST_F(Reattach, ACoreWhoseApiIsSilentIsStoppedThroughTheService) {
  script_.running = true;
  const std::uint16_t silent = testing::own_mixed_port();  // nothing listens there
  write_session(fmt::format(R"({{"api_port": {}, "api_secret": "s", "mixed_port": 2}})", silent));
  startup(false);
  EXPECT_TRUE(testing::logged_contains("stale TUN session found, cleaning up"));
  EXPECT_EQ(script_.stops, 1);
  EXPECT_FALSE(session_exists());
  EXPECT_EQ(h_.state().phase, ConnectionPhase::idle);
}

TEST_F(Reattach, ARunningCoreIsTakenOverAndAutoConnectHasNothingToDo) {
  kit::testing::TempDir upstream_dir, core_dir;
  coretest::Tinyproxy tinyproxy(upstream_dir);
  coretest::Origin origin;
  Json outbounds = Json::array({{{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"node-a"}}},
                                coretest::http_node("node-a", tinyproxy.port())});
  coretest::Core service_core(core_dir, coretest::base_config(outbounds, {{"final", "PROXY"}}), "0123456789abcdef0123456789abcdef");
  service_core.start();
  script_.running = true;
  h_.set_fragment(testing::test_fragment(tinyproxy.port()));  // auto-connect would have a profile
  write_session(kit::pretty_json(Json{{"api_port", service_core.api_port()},
                                      {"api_secret", service_core.secret()},
                                      {"mixed_port", service_core.mixed_port()},
                                      {"extra", "ignored"}}));
  const auto generation = h_.state().generation;
  const int trays = h_.tray_refreshes();

  startup(true);
  auto s = h_.state();
  EXPECT_EQ(s.phase, ConnectionPhase::connected);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_TRUE(s.tun_active);
  EXPECT_FALSE(s.sysproxy);
  EXPECT_EQ(s.mixed_port, service_core.mixed_port());
  EXPECT_EQ(s.api_port, service_core.api_port());
  EXPECT_EQ(s.api_secret, service_core.secret());
  EXPECT_EQ(s.core_version, "1.12.0");
  EXPECT_EQ(s.generation, generation + 1);
  EXPECT_GT(h_.tray_refreshes(), trays);
  EXPECT_TRUE(testing::logged_contains(fmt::format("re-attached to running TUN session (api :{})", service_core.api_port())));
  EXPECT_TRUE(session_exists()) << "kept for a later start";
  // Nothing was started, downloaded or switched: the core was already there.
  EXPECT_EQ(script_.starts, 0);
  EXPECT_EQ(fetches_, 0);
  EXPECT_FALSE(h_.core_pid());
  EXPECT_TRUE(h_.root().calls("networksetup").empty());
  // The monitor watches the new connection, and traffic flows through the taken-over core.
  ASSERT_TRUE(poll_until([&] { return h_.state().node == "node-a"; }, 10s));
  auto r = coretest::fetch(origin.url("/after-reattach"), coretest::Via::http_connect, s.mixed_port);
  EXPECT_EQ(r.body, "origin /after-reattach") << r.error;
}

TEST_F(Reattach, AFailedVersionRequestOnlyLeavesTheCoreVersionAbsent) {
  kit::testing::TempDir core_dir;
  Json outbounds = Json::array({{{"type", "direct"}, {"tag", "direct"}},
                                {{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"direct"}}}});
  coretest::Core service_core(core_dir, coretest::base_config(outbounds, {{"final", "direct"}}), "secret");
  service_core.start();
  script_.running = true;
  script_.singbox_version.reset();
  write_session(kit::pretty_json(Json{{"api_port", service_core.api_port()},
                                      {"api_secret", "secret"},
                                      {"mixed_port", service_core.mixed_port()}}));
  startup(false);
  EXPECT_EQ(h_.state().phase, ConnectionPhase::connected);
  EXPECT_FALSE(h_.state().core_version.has_value());
}

// The status poll on a fake clock: at once, then every 5 s, also while nothing is installed.
TEST(StatusPoll, QueriesAtOnceAndThenEveryFiveSeconds) {
  ProxyHarness h(/*fake_clock=*/true);
  std::atomic<int> installed_checks{0}, requests{0};
  std::atomic<bool> installed{false};
  ServiceChannel channel;
  channel.installed = [&] {
    ++installed_checks;
    return installed.load();
  };
  channel.request = [&](const ipc::Request& r, std::chrono::milliseconds) -> kit::Result<ipc::Response> {
    ++requests;
    ipc::Response resp = ipc::Response::success();
    if (r.cmd == ipc::Command::version) {
      resp.version = "1.1.1";
      resp.protocol = 2;
    } else {
      resp.running = true;
    }
    return resp;
  };
  std::atomic<bool> stop{false};
  h.runtime().spawn(poll_service_status(h.handle(), channel, &stop));
  ASSERT_TRUE(h.fake_clock().wait_for_sleepers(1));
  EXPECT_EQ(installed_checks, 1);
  EXPECT_EQ(requests, 0) << "nothing is asked of a service that is not installed";
  EXPECT_EQ(h.state().service, ServiceStatus{});

  installed = true;
  h.fake_clock().advance(4999ms);
  EXPECT_EQ(installed_checks, 1);
  h.fake_clock().advance(1ms);
  ASSERT_TRUE(poll_until([&] { return installed_checks == 2 && h.fake_clock().sleepers() == 1; }, 5s));
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(h.state().service, (ServiceStatus{true, true, "1.1.1", true, false}));

  stop = true;
  h.fake_clock().advance(5s);
  ASSERT_TRUE(poll_until([&] { return h.fake_clock().sleepers() == 0; }, 5s));
}

}  // namespace
}  // namespace proxy
