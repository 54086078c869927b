// Mode, node and latency against the running stand-in core, and settings changes carried to a
// live connection.
#include "proxy/node_commands.h"

#include <gtest/gtest.h>

#include "backend/testing/loopback.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/proxy.h"
#include "proxy/rulesets.h"
#include "proxy/testing/two_nodes.h"
#include "proxy/types.h"

namespace proxy {
namespace {

using kit::Json;
using namespace std::chrono_literals;
using testing::core_get;
using testing::poll_until;
using testing::ProxyHarness;

// The core spells a mode as its configuration does ("global" from the clash_mode rule).
std::string mode_of(const ConnectionState& s) {
  std::string m = core_get(s, "/configs")["mode"].get<std::string>();
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

class LiveCore : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.settings.mixed_port = testing::own_mixed_port();
    h_.set_fragment(testing::two_node_fragment(tinyproxy_.port(), dead_.port(), {{"delay_url", origin_.url("/generate_204")}}));
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return testing::run_to_completion(h_.runtime(), std::move(task));
  }
  kit::Status carry(ProxySettings old, ProxySettings now) { return run(carry_settings_to_connection(h_.handle(), old, now)); }

  kit::testing::TempDir upstream_dir_;
  coretest::Tinyproxy tinyproxy_{upstream_dir_};
  coretest::Origin origin_;
  backend::testing::RefusingPort dead_;
  ProxyHarness h_;
};

TEST_F(LiveCore, ModeAndNodeReachTheCoreAndSurviveARestartOfTheCore) {
  ASSERT_TRUE(h_.connect());
  EXPECT_EQ(mode_of(h_.state()), "rule");

  // The settings are saved first (here: the harness's copy), then carried over.
  ProxySettings old = h_.settings;
  h_.settings.mode = ProxyMode::global;
  ASSERT_TRUE(carry(old, h_.settings));
  EXPECT_EQ(mode_of(h_.state()), "global");

  auto selected = run(select_node(h_.handle(), "node-b"));
  ASSERT_TRUE(selected) << selected.error().chain();
  EXPECT_EQ(core_get(h_.state(), "/proxies/PROXY")["now"], "node-b");
  EXPECT_EQ(h_.state().node, "node-b");
  ASSERT_EQ(h_.state().nodes.size(), 2u) << "the node list was read back";

  const auto first_pid = h_.core_pid();
  h_.disconnect();
  ASSERT_TRUE(h_.connect());
  EXPECT_NE(h_.core_pid(), first_pid) << "a new core process";
  EXPECT_EQ(mode_of(h_.state()), "global") << "the saved mode is set at connect";
  EXPECT_EQ(core_get(h_.state(), "/proxies/PROXY")["now"], "node-b") << "the core keeps its selection";
  ASSERT_TRUE(poll_until([&] { return h_.state().node == "node-b"; }, 10s));

  // "AUTO" is sent like any other name.
  ASSERT_TRUE(run(select_node(h_.handle(), "AUTO")));
  EXPECT_EQ(h_.state().node, "AUTO");
  EXPECT_TRUE(h_.state().auto_now.has_value());
}

TEST_F(LiveCore, AnUnknownNodeIsRefusedByTheCoreAndTheSelectionStays) {
  ASSERT_TRUE(h_.connect());
  ASSERT_TRUE(poll_until([&] { return h_.state().node == "node-a"; }, 10s));
  auto r = run(select_node(h_.handle(), "node-z"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("内核 API PUT /proxies/PROXY: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("Selector update error: not found"), std::string::npos);
  EXPECT_EQ(h_.state().node, "node-a");
  EXPECT_EQ(core_get(h_.state(), "/proxies/PROXY")["now"], "node-a");
}

TEST_F(LiveCore, LatencyOfLiveAndDeadNodes) {
  ASSERT_TRUE(h_.connect());
  ASSERT_TRUE(poll_until([&] { return h_.state().nodes.size() == 2; }, 10s));
  h_.env().connection->with([](ConnectionState& s) { s.nodes[1].delay = 999; });  // an old figure for node-b

  auto delays = run(test_latency(h_.handle()));
  ASSERT_TRUE(delays) << delays.error().chain();
  EXPECT_FALSE(delays->contains("node-b")) << "the dead node is left out";
  ASSERT_TRUE(delays->contains("node-a"));
  EXPECT_GT(delays->at("node-a"), 0u);
  auto nodes = h_.state().nodes;
  EXPECT_EQ(nodes[0].name, "node-a");
  EXPECT_EQ(nodes[0].delay, delays->at("node-a"));
  EXPECT_EQ(nodes[1].name, "node-b");
  EXPECT_FALSE(nodes[1].delay.has_value());
}

TEST_F(LiveCore, NodeCommandsNeedALiveConnection) {
  auto sel = run(select_node(h_.handle(), "node-a"));
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error().message(), "尚未连接");
  auto lat = run(test_latency(h_.handle()));
  ASSERT_FALSE(lat);
  EXPECT_EQ(lat.error().message(), "尚未连接");
}

TEST_F(LiveCore, AModeTheCoreRefusesFailsTheChange) {
  h_.set_fragment(testing::two_node_fragment(tinyproxy_.port(), dead_.port(), {{"refuse_mode", true}}));
  ASSERT_TRUE(h_.connect());
  ProxySettings old = h_.settings;
  h_.settings.mode = ProxyMode::global;
  auto r = carry(old, h_.settings);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("内核没有切到 Global：它现在是 Rule")) << r.error().message();
  EXPECT_EQ(h_.state().phase, ConnectionPhase::connected);
}

TEST_F(LiveCore, ChangesWhileNotConnectedOnlyWaitForTheNextConnect) {
  ProxySettings old = h_.settings;
  ProxySettings now = old;
  now.mode = ProxyMode::global;
  now.tun = true;
  ASSERT_TRUE(carry(old, now));
  EXPECT_EQ(h_.state().phase, ConnectionPhase::idle);
  EXPECT_FALSE(h_.core_pid());
}

// Switching TUN on while connected reconnects; when that connect fails (no service here), the
// change still succeeds and the phase shows the error.
TEST_F(LiveCore, AFailedReconnectAfterATunSwitchIsOnlyLogged) {
  ASSERT_TRUE(h_.connect());
  ProxySettings old = h_.settings;
  h_.settings.tun = true;
  testing::clear_logged();
  ASSERT_TRUE(carry(old, h_.settings));
  EXPECT_TRUE(testing::logged_contains("tun setting changed while connected, reconnecting"));
  EXPECT_TRUE(testing::logged_contains("reconnect after the tun change failed"));
  EXPECT_EQ(h_.state().phase, ConnectionPhase::error);
  EXPECT_EQ(h_.state().error, "TUN 模式需要先安装系统服务（设置 → TUN 模式）");
  EXPECT_FALSE(h_.core_pid()) << "the system-proxy core was stopped";
}

}  // namespace
}  // namespace proxy
