// Proxy control with the real privileged service on 127.0.0.1:17895 (these tests hold the
// port's ctest lock and, when permitted, run in a network namespace of their own):
// - re-attach after the application was killed while a TUN connection ran, with the service
//   running in-process on a fake clock so that its lease can be let run out;
// - switching TUN on and off while connected;
// - installation from the application: the stand-in osascript runs the real
//   `virelo-service install` as root, in a private service directory, through the stand-in
//   launchctl of a private root, and TUN mode then connects end to end.
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/service_dir.h"
#include "ipc/test_support.h"
#include "kit/fs.h"
#include "proxy/connect_steps.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/install.h"
#include "proxy/proxy.h"
#include "proxy/rulesets.h"
#include "proxy/service_client.h"
#include "proxy/testing/two_nodes.h"
#include "proxy/types.h"
#include "service/run_loop.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;
using testing::poll_until;
using testing::ProxyHarness;

// Before the first test, so that every thread and child lives in the namespace.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { ipc::testing::use_private_network(); }
};
[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

bool answers_version() { return service_request(ipc::Request::version(), 2s).has_value(); }

bool service_core_running() {
  auto r = service_request(ipc::Request::status(), 5s);
  return r && r->running.value_or(false);
}

// virelo-service's run loop in this process, on a fake clock, serving a private directory.
class InProcessService {
 public:
  InProcessService() {
    dir_ = tmp_ / "service";
    fs::create_directories(dir_);
    fs::copy_file(SING_BOX_PATH, dir_ / "sing-box");
    fs::permissions(dir_ / "sing-box", fs::perms(0755));
    ::setenv("VIRELO_SERVICE_DIR", dir_.c_str(), 1);
    thread_ = std::thread([this] {
      service::RunOptions options;
      options.clock = &clock_;
      (void)service::run_service(rt_, shutdown_, signal_, options);
    });
    ready_ = poll_until([] { return answers_version(); }, 20s);
  }
  ~InProcessService() {
    shutdown_ = true;
    thread_.join();
    rt_.shutdown();
    ::unsetenv("VIRELO_SERVICE_DIR");
  }
  bool ready() const { return ready_; }
  const fs::path& dir() const { return dir_; }
  std::string log() const { return kit::testing::slurp(dir_ / "service.log"); }
  // One period of the lease watchdog on the service's clock, its pass run to the end.
  void tick() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(5s);
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  }

 private:
  kit::testing::TempDir tmp_;
  fs::path dir_;
  kit::Runtime rt_{2, 4};
  kit::FakeClock clock_;
  std::atomic<bool> shutdown_{false};
  std::atomic<int> signal_{0};
  bool ready_ = false;
  // Declared last, started last: everything it uses exists.
  std::thread thread_;
};

// An application that can be killed: its state and tasks vanish without any teardown, as when
// the process ends by force. The TUN core it started keeps running in the service.
class KillableApp {
 public:
  KillableApp(const fs::path& data_dir, ProxySettings settings, Json fragment) : settings_(settings) {
    auto env = std::make_shared<ProxyEnv>();
    env->data_dir = data_dir;
    env->runtime = runtime_.get();
    env->connection = &connection_;
    env->core_slot = &core_;
    env->control_lock = &control_;
    env->log_ring = std::make_shared<MemoryLogRing>();
    env->settings = [this] { return settings_; };
    env->profile = [f = std::move(fragment)] { return std::optional<ProfileView>(ProfileView{std::nullopt, Json{{"singbox", f}}}); };
    env->app_version = "1.1.1";
    env->service = channel_service_hooks();
    handle_ = env;
  }
  ~KillableApp() { kill(); }
  kit::Status connect() { return testing::run_to_completion(*runtime_, connect_proxy(handle_)); }
  ConnectionState state() const { return connection_.snapshot(); }
  void kill() { runtime_->shutdown(); }

 private:
  ProxySettings settings_;
  std::unique_ptr<kit::Runtime> runtime_ = std::make_unique<kit::Runtime>(2, 4);
  ConnectionCell connection_;
  CoreSlot core_;
  kit::AsyncMutex control_;
  ProxyHandle handle_;
};

class WithService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ready()) << service_.log();
    settings_.tun = true;
    settings_.mixed_port = testing::own_mixed_port();
    later_.env().service = channel_service_hooks();
    later_.settings = settings_;
    later_.set_fragment(fragment());
    testing::clear_logged();
  }
  Json fragment() const { return testing::test_fragment(tinyproxy_.port()); }
  std::string fetch_through(std::uint16_t mixed_port, const std::string& path) {
    return coretest::fetch(origin_.url(path), coretest::Via::http_connect, mixed_port, {}, 5000).body;
  }

  InProcessService service_;
  kit::testing::TempDir upstream_dir_;
  coretest::Tinyproxy tinyproxy_{upstream_dir_};
  coretest::Origin origin_;
  ProxySettings settings_;
  ProxyHarness later_;  // the application as it starts again
};

TEST_F(WithService, AfterAKillTheRestartedApplicationReattachesAndKeepsTheCoreAlive) {
  ConnectionState before;
  {
    KillableApp app(later_.data_dir(), settings_, fragment());
    auto st = app.connect();
    ASSERT_TRUE(st) << st.error().chain() << "\n" << service_.log();
    before = app.state();
    ASSERT_TRUE(before.tun_active);
    ASSERT_EQ(fetch_through(before.mixed_port, "/before-kill"), "origin /before-kill");
    app.kill();
  }
  EXPECT_TRUE(service_core_running()) << "the core outlives the application";
  ASSERT_TRUE(fs::exists(session_path(later_.data_dir())));

  testing::run_to_completion(later_.runtime(), startup_connect(later_.handle(), /*auto_connect=*/true));
  auto s = later_.state();
  EXPECT_EQ(s.phase, ConnectionPhase::connected);
  EXPECT_TRUE(s.tun_active);
  EXPECT_FALSE(s.sysproxy);
  EXPECT_EQ(s.mixed_port, before.mixed_port);
  EXPECT_EQ(s.api_port, before.api_port);
  EXPECT_EQ(s.api_secret, before.api_secret);
  EXPECT_EQ(s.core_version, before.core_version);
  EXPECT_TRUE(testing::logged_contains("re-attached to running TUN session"));
  EXPECT_EQ(fetch_through(s.mixed_port, "/after-restart"), "origin /after-restart");
  ASSERT_TRUE(poll_until([&] { return later_.state().node == "node-a"; }, 10s));

  // Back for good: its status queries (the poll's, every 5 s) keep the lease fresh well past
  // the 90 s after which an abandoned core is stopped.
  const ServiceChannel channel = service_channel();
  for (int i = 0; i < 30; ++i) {
    service_.tick();
    EXPECT_TRUE(query_service_status(channel).core_running) << "after " << (i + 1) * 5 << " s";
  }
  EXPECT_EQ(service_.log().find("lease expired"), std::string::npos);
  EXPECT_EQ(fetch_through(s.mixed_port, "/much-later"), "origin /much-later");
}

TEST_F(WithService, WhenTheApplicationDoesNotComeBackTheLeaseRunsOut) {
  ConnectionState before;
  {
    KillableApp app(later_.data_dir(), settings_, fragment());
    auto st = app.connect();
    ASSERT_TRUE(st) << st.error().chain() << "\n" << service_.log();
    before = app.state();
    app.kill();
  }
  // Looked at through its port: a "status" request would renew the lease.
  for (int i = 0; i < 18; ++i) service_.tick();  // 90 s: not older than the lease yet
  EXPECT_TRUE(kit::testing::can_connect(before.mixed_port));
  service_.tick();  // 95 s
  EXPECT_FALSE(kit::testing::can_connect(before.mixed_port));
  EXPECT_FALSE(service_core_running());
  EXPECT_NE(service_.log().find("lease expired (app gone?), stopping core"), std::string::npos) << service_.log();
  EXPECT_TRUE(coretest::fetch(origin_.url("/gone"), coretest::Via::http_connect, before.mixed_port, {}, 2000).status == 0);

  // A start much later finds the record stale and clears it; no stop is sent for a core that
  // does not run.
  testing::run_to_completion(later_.runtime(), startup_connect(later_.handle(), /*auto_connect=*/false));
  EXPECT_TRUE(testing::logged_contains("stale TUN session found, cleaning up"));
  EXPECT_FALSE(fs::exists(session_path(later_.data_dir())));
  EXPECT_EQ(later_.state().phase, ConnectionPhase::idle);
}

// Switching TUN on while connected through the system proxy moves the core into the service;
// switching it off moves it back.
TEST_F(WithService, TunSwitchedWhileConnected) {
  ProxyHarness& h = later_;
  h.settings.tun = false;
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.state().sysproxy);
  ProxySettings old = h.settings;
  h.settings.tun = true;
  ASSERT_TRUE(testing::run_to_completion(h.runtime(), carry_settings_to_connection(h.handle(), old, h.settings)));
  auto s = h.state();
  EXPECT_EQ(s.phase, ConnectionPhase::connected);
  EXPECT_TRUE(s.tun_active);
  EXPECT_FALSE(s.sysproxy);
  EXPECT_FALSE(h.core_pid()) << "no local core any more";
  EXPECT_TRUE(service_core_running());
  for (const auto& svc : h.networksetup_services())
    for (const char* kind : {"web_proxy", "secure_web_proxy", "socks_proxy"}) EXPECT_EQ(svc[kind]["enabled"], false);
  EXPECT_EQ(fetch_through(s.mixed_port, "/in-tun"), "origin /in-tun");

  old = h.settings;
  h.settings.tun = false;
  ASSERT_TRUE(testing::run_to_completion(h.runtime(), carry_settings_to_connection(h.handle(), old, h.settings)));
  s = h.state();
  EXPECT_TRUE(s.sysproxy);
  EXPECT_FALSE(s.tun_active);
  EXPECT_TRUE(h.core_pid());
  EXPECT_FALSE(service_core_running());
}

// ---- Installation from the application.

class InstallFromApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root install needs root";
    ::setenv("VIRELO_SERVICE_DIR", service_dir_.c_str(), 1);
    fs::copy_file(VIRELO_SERVICE_PATH, h_.program_dir() / "virelo-service");
    fs::permissions(h_.program_dir() / "virelo-service", fs::perms(0755));
    h_.env().service = channel_service_hooks();
    h_.settings.mixed_port = testing::own_mixed_port();
    h_.set_fragment(testing::test_fragment(tinyproxy_.port()));
  }
  void TearDown() override {
    h_.root().stop_all_jobs();  // KeepAlive would otherwise keep a root service on the port
    ::unsetenv("VIRELO_SERVICE_DIR");
  }
  kit::Result<ServiceStatus> install() { return testing::run_to_completion(h_.runtime(), install_service(h_.handle(), service_channel())); }
  kit::Status uninstall() {
    std::function<kit::Status()> off = [this] {
      ++tun_saves_;
      h_.settings.tun = false;
      return kit::Status{};
    };
    return testing::run_to_completion(h_.runtime(), uninstall_service(h_.handle(), off));
  }
  fs::path plist() { return h_.root().path("/Library/LaunchDaemons/com.virelo.service.plist"); }

  kit::testing::TempDir tmp_;
  fs::path service_dir_ = tmp_ / "Virelo" / "service";
  kit::testing::TempDir upstream_dir_;
  coretest::Tinyproxy tinyproxy_{upstream_dir_};
  coretest::Origin origin_;
  int tun_saves_ = 0;
  ProxyHarness h_;
};

TEST_F(InstallFromApp, CancelledByTheUser) {
  h_.root().set_faults(Json::array({{{"tool", "osascript"}, {"verb", "do shell script"}, {"cancel", true}}}));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消授权");
  EXPECT_FALSE(service_installed());
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(h_.root().calls("launchctl").empty());
  EXPECT_EQ(h_.state().service, ServiceStatus{});

  // Removal cancelled the same way: nothing saved, the stored status kept.
  h_.env().connection->with([](ConnectionState& s) { s.service.installed = true; });
  auto u = uninstall();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "已取消授权");
  EXPECT_EQ(tun_saves_, 0);
  EXPECT_TRUE(h_.state().service.installed);
}

TEST_F(InstallFromApp, TheRootCommandFailing) {
  h_.root().set_faults(Json::array({{{"tool", "launchctl"},
                                     {"verb", "bootstrap"},
                                     {"exit_code", 5},
                                     {"stderr", "Bootstrap failed: 5: Input/output error\n"}}}));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("安装系统服务失败：")) << r.error().message();
  EXPECT_NE(r.error().message().find("Bootstrap failed: 5: Input/output error"), std::string::npos) << r.error().message();
  EXPECT_FALSE(answers_version());
}

TEST_F(InstallFromApp, MissingProgramBesideTheApplication) {
  fs::remove(h_.program_dir() / "virelo-service");
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("缺少文件 {}（请重新安装应用）", (h_.program_dir() / "virelo-service").string()));
  EXPECT_TRUE(h_.root().calls("osascript").empty());
}

TEST_F(InstallFromApp, InstalledThenTunConnectsEndToEndThenRemoved) {
  auto status = install();
  ASSERT_TRUE(status) << status.error().chain() << "\n" << kit::testing::slurp(service_dir_ / "service.log");
  EXPECT_EQ(*status, (ServiceStatus{true, true, std::string(ipc::kServiceVersion), false, false}));
  EXPECT_EQ(h_.state().service, *status) << "stored for get_status";
  EXPECT_TRUE(testing::logged_contains("helper service installed and responding"));
  EXPECT_TRUE(fs::exists(service_dir_ / "virelo-service"));
  EXPECT_TRUE(fs::exists(plist()));
  // The root command carried the service directory and quoted every word.
  auto calls = h_.root().calls("osascript");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][1],
            admin_script({"/usr/bin/env", "VIRELO_SERVICE_DIR=" + service_dir_.string(),
                          (h_.program_dir() / "virelo-service").string(), "install", (h_.program_dir() / "sing-box").string()}));

  h_.settings.tun = true;
  auto st = h_.connect();
  ASSERT_TRUE(st) << st.error().chain() << "\n" << kit::testing::slurp(service_dir_ / "service.log");
  auto s = h_.state();
  EXPECT_TRUE(s.tun_active);
  EXPECT_EQ(coretest::fetch(origin_.url("/through-the-service"), coretest::Via::http_connect, s.mixed_port).body,
            "origin /through-the-service");
  EXPECT_TRUE(query_service_status(service_channel()).core_running);

  // Removal ends the TUN connection first, then removes the service, then turns TUN off.
  auto u = uninstall();
  ASSERT_TRUE(u) << u.error().chain();
  EXPECT_EQ(h_.state().phase, ConnectionPhase::idle);
  EXPECT_FALSE(h_.state().tun_active);
  EXPECT_EQ(tun_saves_, 1);
  EXPECT_FALSE(h_.settings.tun);
  EXPECT_EQ(h_.state().service, ServiceStatus{});
  EXPECT_FALSE(service_installed());
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(answers_version());
  EXPECT_TRUE(testing::logged_contains("helper service uninstalled"));
}

// The administrator prompt comes only for a service that is missing or older than the one
// beside the application: a current one answers and nothing is installed again.
TEST_F(InstallFromApp, TheInstallerRunsOnlyForAMissingOrOlderService) {
  auto ensure = [this](ServiceChannel channel) {
    return testing::run_to_completion(h_.runtime(), ensure_service(h_.handle(), std::move(channel)));
  };
  auto prompts = [this] { return h_.root().calls("osascript").size(); };
  ASSERT_TRUE(ensure(service_channel()));
  ASSERT_EQ(prompts(), 1u) << "nothing was installed";
  ASSERT_TRUE(ensure(service_channel()));
  EXPECT_EQ(prompts(), 1u) << "the current service is not installed again";
  auto status = install();
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(prompts(), 1u);
  EXPECT_EQ(status->version, std::string(ipc::kServiceVersion));

  // A service that reports an older version or protocol is installed over; so is one that
  // does not answer. The real service answers the wait that follows.
  struct Case {
    const char* what;
    std::optional<std::string> version;
    std::optional<std::uint32_t> protocol;
    bool prompt;
  } cases[] = {
      {"an older version", "1.0.9", 2, true},
      {"an older minor version", "0.9.9", 2, true},
      {"protocol 1", std::string(ipc::kServiceVersion), 1, true},
      {"no protocol", std::string(ipc::kServiceVersion), std::nullopt, true},
      {"an unreadable version", "dev", 2, true},
      {"no answer", std::nullopt, std::nullopt, true},
      {"a newer version", "9.0.0", 2, false},
      {"the same version", std::string(ipc::kServiceVersion), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = prompts();
    bool first = true;
    ServiceChannel channel;
    channel.installed = [] { return true; };
    channel.request = [&](const ipc::Request& r, std::chrono::milliseconds limit) -> kit::Result<ipc::Response> {
      if (!std::exchange(first, false)) return service_request(r, limit);
      if (!c.version) return kit::fail("系统服务未响应");
      ipc::Response answer = ipc::Response::success();
      answer.version = c.version;
      answer.protocol = c.protocol;
      return answer;
    };
    auto st = ensure(channel);
    ASSERT_TRUE(st) << st.error().chain();
    EXPECT_EQ(prompts(), before + (c.prompt ? 1 : 0));
  }
}

// launchctl pretends to succeed but starts nothing: the installation never answers.
TEST_F(InstallFromApp, InstalledButNeverAnswering) {
  ProxyHarness h(/*fake_clock=*/true);
  fs::copy_file(VIRELO_SERVICE_PATH, h.program_dir() / "virelo-service");
  fs::permissions(h.program_dir() / "virelo-service", fs::perms(0755));
  h.root().set_faults(Json::array({{{"tool", "launchctl"}, {"verb", "bootstrap"}, {"exit_code", 0}},
                                   {{"tool", "launchctl"}, {"verb", "kickstart"}, {"exit_code", 0}}}));
  auto f = boost::asio::co_spawn(h.runtime().executor(), install_service(h.handle(), service_channel()), boost::asio::use_future);
  int sleeps = 0;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (f.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    if (h.fake_clock().sleepers() > 0) {
      h.fake_clock().advance(500ms);
      ++sleeps;
    }
  }
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("系统服务已安装但未响应，请查看 {}", (service_dir_ / "service.log").string()));
  EXPECT_EQ(sleeps, 40) << "40 attempts, each followed by its pause";
  h.root().stop_all_jobs();
}

}  // namespace
}  // namespace proxy
