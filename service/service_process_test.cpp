// The real virelo-service process on 127.0.0.1:17895 with the stand-in core, spoken to through
// the application's client and through raw bytes. Each test runs in a network namespace of its
// own (the build runs it under the private-network launcher).
#include <csignal>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kit/clock.h"
#include "kit/process.h"
#include "kit/process_scan.h"
#include "proxy/service_client.h"
#include "service/test_util.h"
#include "standin_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::testing::slurp;
using kit::testing::poll_until;
using service::testing::core_config;
using service::testing::pids_of;
using service::testing::raw_exchange;

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::testing::use_private_network();
    fx_.install_core();
    ::setenv("VIRELO_MACOS_ROOT", root_.dir().c_str(), 1);
  }
  void TearDown() override {
    if (proc_.running()) proc_.terminate(10s);
    ::unsetenv("VIRELO_MACOS_ROOT");
  }
  std::string token() const { return slurp(fx_.dir() / "token"); }
  // Starts the service and waits until this run's token is there (it is written once the port
  // is bound).
  void launch(std::vector<std::string> args = {"run"}) {
    std::string previous = token();
    auto p = kit::Process::spawn({.program = service::testing::service_binary().string(),
                                  .args = std::move(args),
                                  .capture_stdout = false,
                                  .capture_stderr = false});
    ASSERT_TRUE(p) << p.error().chain();
    proc_ = std::move(*p);
    ASSERT_TRUE(poll_until([&] {
      std::string t = token();
      return t.size() == 32 && t != previous;
    })) << fx_.log();
  }
  std::optional<kit::ExitStatus> sigterm() {
    proc_.signal(SIGTERM);
    return proc_.wait(15s);
  }
  std::string ask(const std::string& bytes) { return raw_exchange(ipc::kPort, bytes); }
  std::string envelope(const std::string& token, const std::string& req) {
    return R"({"token":")" + token + R"(","req":)" + req + "}\n";
  }
  std::vector<int> cores() const { return pids_of(fx_.dir() / "sing-box"); }

  service::testing::ServiceDirFixture fx_;
  standin::testing::PrivateRoot root_;
  kit::Process proc_;
};

TEST_F(ServiceProcess, WrongOrMissingTokenGetsTheBareRefusal) {
  launch();
  std::string t = token();
  std::string upper = t;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& wrong : {std::string("0000000000000000000000000000000"), upper, t + " ", std::string()}) {
    EXPECT_EQ(ask(envelope(wrong, R"({"cmd":"start","config":{}})")), "{\"ok\":false,\"error\":\"token 不匹配\"}\n");
  }
  EXPECT_EQ(ask("{\"req\":{\"cmd\":\"status\"}}\n"),
            "{\"ok\":false,\"error\":\"请求格式错误: missing field `token`\"}\n");
  EXPECT_TRUE(cores().empty());
  EXPECT_FALSE(fs::exists(fx_.dir() / "config.json")) << "a refused request is not run";
}

TEST_F(ServiceProcess, StartRunsTheCoreAndStatusShowsIt) {
  launch();
  auto v = proxy::service_request(ipc::Request::version());
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(v->protocol, 2u);
  EXPECT_EQ(v->singbox_version, "1.12.0");

  auto r = proxy::service_request(ipc::Request::start(core_config()));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->running, true);
  EXPECT_EQ(r->log_path, (fx_.dir() / "core.log").string());
  auto st = proxy::service_request(ipc::Request::status());
  ASSERT_TRUE(st) << st.error().chain();
  ASSERT_EQ(st->running, true);
  EXPECT_EQ(cores(), std::vector<int>{static_cast<int>(*st->pid)});

  auto stop = proxy::service_request(ipc::Request::stop());
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->running, false);
  EXPECT_TRUE(cores().empty());
}

TEST_F(ServiceProcess, RefusedConfigurationsStartNoCore) {
  launch();
  const std::pair<kit::Json, std::string> cases[] = {
      {kit::Json::parse(R"({"route":{"rule_set":[{"type":"local","tag":"x","path":"/etc/x.srs"}]}})"),
       "配置中不允许绝对路径：path = /etc/x.srs"},
      {core_config({{"check_fail", "inbounds[0]: nope"}}), "配置校验失败："},
  };
  for (const auto& [config, error] : cases) {
    auto r = proxy::service_request(ipc::Request::start(config));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().chain();
    EXPECT_EQ(proxy::service_request(ipc::Request::status())->running, false);
    EXPECT_TRUE(cores().empty());
  }
}

TEST_F(ServiceProcess, SigtermStopsTheCoreAndTheService) {
  launch();
  ASSERT_TRUE(proxy::service_request(ipc::Request::start(core_config())));
  auto pids = cores();
  ASSERT_EQ(pids.size(), 1u);
  auto status = sigterm();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(cores().empty());
  std::string log = fx_.log();
  EXPECT_NE(log.find("shutting down (signal 15)"), std::string::npos) << log;
  EXPECT_NE(log.find("core stopped, pid " + std::to_string(pids[0])), std::string::npos) << log;
  EXPECT_FALSE(proxy::listener_owned_by_service());
}

TEST_F(ServiceProcess, ARestartWritesANewTokenAndTheOldOneIsRefused) {
  launch();
  std::string first = token();
  ASSERT_TRUE(sigterm());
  launch();
  std::string second = token();
  EXPECT_NE(first, second);
  EXPECT_EQ(ask(envelope(first, R"({"cmd":"status"})")), "{\"ok\":false,\"error\":\"token 不匹配\"}\n");
  // The client reads the token afresh for every request.
  auto r = proxy::service_request(ipc::Request::status());
  EXPECT_TRUE(r) << r.error().chain();
}

TEST_F(ServiceProcess, BadInputIsAnsweredAndServingGoesOn) {
  launch();
  const std::string t = token();
  const std::pair<std::string, std::string> cases[] = {
      {"this is not json\n", R"({"ok":false,"error":"请求格式错误: )"},
      {envelope(t, R"({"cmd":"reboot"})"), R"({"ok":false,"error":"请求格式错误: unknown variant `reboot`)"},
      {envelope(t, R"({"cmd":"start","config":")" + std::string(5 << 20, 'x') + "\"}"),
       R"({"ok":false,"error":"请求格式错误: )"},
  };
  for (const auto& [bytes, prefix] : cases) {
    std::string reply = ask(bytes);
    EXPECT_TRUE(reply.starts_with(prefix)) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("}\n"));
    auto v = proxy::service_request(ipc::Request::version());
    EXPECT_TRUE(v) << v.error().chain();
  }
  EXPECT_TRUE(proc_.running());
}

TEST_F(ServiceProcess, WakeScheduleAndCancelReachPmset) {
  launch();
  std::int64_t at = kit::unix_now() + 3600;
  auto r = proxy::service_request(ipc::Request::schedule_wake(at));
  ASSERT_TRUE(r) << r.error().chain();
  auto events = root_.read_state("pmset.json")["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["owner"], "Virelo");
  EXPECT_EQ(events[0]["epoch"].get<std::int64_t>(), at);
  EXPECT_EQ(slurp(fx_.dir() / "wake-at"), events[0]["time"].get<std::string>());

  auto cancel = proxy::service_request(ipc::Request::schedule_wake(std::nullopt), proxy::kExitWakeCancelLimit);
  ASSERT_TRUE(cancel) << cancel.error().chain();
  EXPECT_TRUE(root_.read_state("pmset.json")["events"].empty());
  EXPECT_FALSE(fs::exists(fx_.dir() / "wake-at"));

  auto refused = proxy::service_request(ipc::Request::schedule_wake(kit::unix_now() + 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "唤醒时间不在接下来两周内");
}

TEST_F(ServiceProcess, APortHeldElsewhereIsRetriedAndASignalEndsTheWait) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), ipc::kPort));
  auto p = kit::Process::spawn({.program = service::testing::service_binary().string(),
                                .args = {},  // no command: run
                                .capture_stdout = false,
                                .capture_stderr = false});
  ASSERT_TRUE(p);
  proc_ = std::move(*p);
  ASSERT_TRUE(poll_until([&] { return fx_.log().find("bind 127.0.0.1:17895 failed: ") != std::string::npos; }))
      << fx_.log();
  EXPECT_NE(fx_.log().find("; retrying"), std::string::npos);
  EXPECT_FALSE(fs::exists(fx_.dir() / "token")) << "no token before the port is ours";
  auto before = std::chrono::steady_clock::now();
  auto status = sigterm();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "the retry wait looks at the flag every 200 ms";
  EXPECT_EQ(fx_.log().find("shutting down"), std::string::npos);
  EXPECT_EQ(fx_.log().find("listening on"), std::string::npos);
}

TEST_F(ServiceProcess, NoCommandMeansRun) {
  launch({});
  EXPECT_TRUE(proxy::service_request(ipc::Request::version()));
  std::string log = fx_.log();
  EXPECT_NE(log.find("virelo-service 1.1.1 starting, dir " + fx_.dir().string() + ", sing-box 1.12.0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("listening on 127.0.0.1:17895"), std::string::npos) << log;
}

// A service killed outright (SIGKILL: no shutdown, no stop of its core) leaves its core
// running with parent 1. That core holds none of the service's sockets, and the next service
// stops it before it binds, so the client is answered again at once.
TEST_F(ServiceProcess, AServiceKilledOutrightLeavesNothingInTheNextOnesWay) {
  launch();
  ASSERT_TRUE(proxy::service_request(ipc::Request::start(core_config())));
  auto st = proxy::service_request(ipc::Request::status());
  ASSERT_TRUE(st && st->pid) << (st ? "no pid" : st.error().chain());
  const int core = static_cast<int>(*st->pid);

  // The core's descriptors: its standard streams as the service set them, and none of the
  // service's sockets (the listener, the connection that asked for the start).
  auto service_fds = kit::open_descriptors(proc_.pid());
  std::set<std::string> service_sockets;
  for (const auto& [fd, what] : service_fds)
    if (what.starts_with("socket:")) service_sockets.insert(what);
  ASSERT_FALSE(service_sockets.empty()) << "the service's listener";
  auto core_fds = kit::open_descriptors(core);
  ASSERT_FALSE(core_fds.empty());
  EXPECT_EQ(core_fds[0], "/dev/null");
  EXPECT_EQ(core_fds[1], (fx_.dir() / "core.log").string());
  EXPECT_EQ(core_fds[2], (fx_.dir() / "core.log").string());
  for (const auto& [fd, what] : core_fds) EXPECT_FALSE(service_sockets.count(what)) << "core fd " << fd << " is " << what;

  proc_.kill();
  ASSERT_TRUE(service::testing::process_alive(core)) << "the core outlives a service killed outright";

  const auto before = std::chrono::steady_clock::now();
  launch();
  auto v = proxy::service_request(ipc::Request::version());
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(v) << v.error().chain() << "\n" << fx_.log();
  EXPECT_LT(took, 5s) << fx_.log();
  EXPECT_FALSE(service::testing::process_alive(core));
  EXPECT_TRUE(cores().empty());
  EXPECT_NE(fx_.log().find("stopped 1 core process(es) left by an earlier run"), std::string::npos) << fx_.log();
  auto after = proxy::service_request(ipc::Request::status());
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_EQ(after->running, false);
}

// Arrays of paths are judged like single paths: one naming another account's file outside the
// service directory is refused, and nothing is written or started.
TEST_F(ServiceProcess, AnArrayOfPathsIsRefusedLikeASinglePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  const fs::path theirs = fx_.tmp() / "theirs.srs";
  std::ofstream(theirs) << "their rules";
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  launch();
  kit::Json config = core_config();
  config["route"]["rule_set"] = kit::Json::array(
      {{{"type", "local"}, {"tag", "x"}, {"path", kit::Json::array({"rulesets/x.srs", theirs.string()})}}});
  auto r = proxy::service_request(ipc::Request::start(config));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置中不允许绝对路径：path = " + theirs.string());
  EXPECT_TRUE(cores().empty());
  EXPECT_FALSE(fs::exists(fx_.dir() / "config.json"));
  EXPECT_EQ(slurp(theirs), "their rules");
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
