// The request handlers in-process with the stand-in core as the service directory's sing-box.
#include "service/core_control.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/codec.h"
#include "service/run_loop.h"
#include "service/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::Json;
using service::testing::core_config;
using service::testing::process_alive;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Handlers : public ::testing::Test {
 protected:
  ipc::Response run(const ipc::Request& req) { return service::handle_request(state_, req); }
  ipc::Response start(const Json& config, std::vector<ipc::RuleSetFile> rulesets = {}) {
    return run(ipc::Request::start(config, std::move(rulesets)));
  }
  std::string log_path() const { return (fx_.dir() / "core.log").string(); }
  int core_pid() {
    auto r = run(ipc::Request::status());
    return r.running.value_or(false) ? static_cast<int>(r.pid.value_or(0)) : 0;
  }

  service::testing::ServiceDirFixture fx_;
  kit::FakeClock clock_;
  service::ServiceState state_{fx_.dir(), "t", clock_};
};

TEST_F(Handlers, VersionReadsTheCoreEachTime) {
  auto r = run(ipc::Request::version());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.version, "1.1.1");
  EXPECT_EQ(r.protocol, 2u);
  EXPECT_FALSE(r.singbox_version.has_value()) << "no sing-box in the directory";
  EXPECT_EQ(r.log_path, log_path());

  fx_.install_core();
  EXPECT_EQ(run(ipc::Request::version()).singbox_version, "1.12.0");

  const std::pair<const char*, std::optional<std::string>> outputs[] = {
      {"echo 'sing-box version 1.11.4'; echo; echo 'Tags: x'", "1.11.4"},
      {"echo '  sing-box   version  2.0.0-beta.1 extra'", "2.0.0-beta.1"},
      {"echo 'sing-box version 1.9.0'; exit 3", "1.9.0"},  // the exit status is not looked at
      {"echo 'one two'", std::nullopt},
      {"echo; echo 'sing-box version 1.0.0'", std::nullopt},  // only the first line counts
      {"exit 0", std::nullopt},
  };
  for (const auto& [script, want] : outputs) {
    fx_.install_script_core(script);
    EXPECT_EQ(run(ipc::Request::version()).singbox_version, want) << script;
  }
}

TEST_F(Handlers, StartRunsTheCoreAndStatusShowsIt) {
  fx_.install_core();
  Json config = core_config();
  config["log"]["output"] = "/var/log/somewhere.log";  // the service decides where the log goes
  auto r = start(config);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(ipc::write_response(r), "{\"ok\":true,\"running\":true,\"log_path\":\"" + log_path() + "\"}");

  auto st = run(ipc::Request::status());
  ASSERT_EQ(st.running, true);
  ASSERT_TRUE(st.pid.has_value());
  EXPECT_EQ(st.uptime_secs, 0u);
  EXPECT_EQ(st.log_path, log_path());
  int pid = static_cast<int>(*st.pid);
  EXPECT_TRUE(process_alive(pid));
  clock_.advance(7s);
  EXPECT_EQ(run(ipc::Request::status()).uptime_secs, 7u);

  // config.json: what was sent, minus log.output, pretty, no final line feed, owner-only.
  std::string written = kit::testing::slurp(fx_.dir() / "config.json");
  config["log"].erase("output");
  EXPECT_EQ(written, config.dump(2));
  EXPECT_EQ(mode_of(fx_.dir() / "config.json"), 0600u);
  EXPECT_EQ(mode_of(fx_.dir() / "core.log"), 0640u);
  EXPECT_NE(fx_.log().find("core started, pid " + std::to_string(pid)), std::string::npos);

  auto stop = run(ipc::Request::stop());
  EXPECT_EQ(ipc::write_response(stop), "{\"ok\":true,\"running\":false}");
  EXPECT_FALSE(process_alive(pid));
  EXPECT_NE(fx_.log().find("core stopped, pid " + std::to_string(pid)), std::string::npos);
  EXPECT_EQ(run(ipc::Request::status()).running, false);
}

TEST_F(Handlers, ASecondStartReplacesTheCore) {
  fx_.install_core();
  ASSERT_TRUE(start(core_config()).ok);
  int first = core_pid();
  ASSERT_TRUE(start(core_config()).ok);
  int second = core_pid();
  EXPECT_NE(first, second);
  EXPECT_FALSE(process_alive(first));
  EXPECT_TRUE(process_alive(second));
}

TEST_F(Handlers, RefusedConfigurationsWriteNothingAndRunNoCore) {
  fx_.install_core();
  const std::pair<Json, const char*> cases[] = {
      {Json::parse(R"({"route":{"rule_set":[{"type":"local","tag":"x","path":"/etc/x.srs"}]}})"),
       "配置中不允许绝对路径：path = /etc/x.srs"},
      {Json::parse(R"({"log":{"level":"info"},"x":{"output":"/tmp/o"}})"), "配置中不允许绝对路径：output = /tmp/o"},
      {Json::parse(R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})"),
       "配置中的 API 地址必须是本机回环地址：external_controller = 0.0.0.0:9090"},
  };
  for (const auto& [config, error] : cases) {
    auto r = start(config, {{"a.srs", "AA=="}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ipc::write_response(r), std::string("{\"ok\":false,\"error\":\"") + error + "\"}");
    EXPECT_FALSE(fs::exists(fx_.dir() / "config.json"));
    EXPECT_FALSE(fs::exists(fx_.dir() / "work" / "rulesets"));
    EXPECT_EQ(core_pid(), 0);
  }
}

TEST_F(Handlers, ARefusedCheckLeavesTheRunningCore) {
  fx_.install_core();
  ASSERT_TRUE(start(core_config()).ok);
  int pid = core_pid();
  Json bad = core_config({{"check_fail", "outbound/vless[proxy]: missing uuid"}});
  auto r = start(bad);
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error->starts_with("配置校验失败：")) << *r.error;
  EXPECT_NE(r.error->find("missing uuid"), std::string::npos) << *r.error;
  EXPECT_EQ(core_pid(), pid);
  EXPECT_TRUE(process_alive(pid));
  // config.json already holds the refused configuration.
  EXPECT_EQ(Json::parse(kit::testing::slurp(fx_.dir() / "config.json")), bad);

  // A configuration the core itself finds wrong, with no core running: none starts.
  run(ipc::Request::stop());
  r = start(Json::parse(R"({"inbounds":[{"type":"bogus"}]})"));
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error->starts_with("配置校验失败：")) << *r.error;
  EXPECT_NE(r.error->find("bogus"), std::string::npos) << *r.error;
  EXPECT_EQ(core_pid(), 0);
}

TEST_F(Handlers, CheckErrorKeepsTheLastFourNonBlankLines) {
  fx_.install_script_core(R"(if [ "$1" = check ]; then printf 'one\n\ntwo\n  three  \n   \nfour\nfive\n' >&2; echo out; exit 1; fi)");
  auto r = start(Json::object());
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(*r.error, "配置校验失败：two\n  three  \nfour\nfive");
  EXPECT_EQ(service::last_lines("a\r\nb\n\n"), "a\nb");
}

TEST_F(Handlers, NoCoreToRun) {
  auto r = start(Json::object());
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error->starts_with("无法运行 sing-box: ")) << *r.error;
  EXPECT_EQ(core_pid(), 0);
}

TEST_F(Handlers, RuleSetFilesAreCheckedAndReplacedAsAWhole) {
  fx_.install_core();
  const fs::path folder = fx_.dir() / "work" / "rulesets";
  std::string bytes = "\x01\x02\x03 binary rule set";
  auto r = start(core_config(), {{"geoip-cn.srs", kit::base64_encode(bytes)}, {"x.srs", "AA=="}});
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(kit::testing::slurp(folder / "geoip-cn.srs"), bytes);
  EXPECT_EQ(kit::testing::slurp(folder / "x.srs"), std::string(1, '\0'));

  // A start without rule sets removes the folder and does not make it again.
  ASSERT_TRUE(start(core_config()).ok);
  EXPECT_FALSE(fs::exists(folder));

  const struct {
    std::vector<ipc::RuleSetFile> files;
    const char* error;
    std::vector<const char*> written;
  } cases[] = {
      {{{"a.srs", "AA=="}, {"../b.srs", "AA=="}}, "非法的规则集文件名：../b.srs", {"a.srs"}},
      {{{"a/b.srs", "AA=="}}, "非法的规则集文件名：a/b.srs", {}},
      {{{"c.srs", "AA"}}, "规则集 c.srs 不是合法的 base64: Invalid padding", {}},
      {{{"c.srs", "AB=="}}, "规则集 c.srs 不是合法的 base64: Invalid last symbol 66, offset 1.", {}},
      {{{"c.srs", ""}}, "规则集 c.srs 是空的", {}},
  };
  for (const auto& c : cases) {
    int pid = core_pid();
    auto bad = start(core_config(), c.files);
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(*bad.error, c.error);
    for (const char* name : c.written) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_EQ(core_pid(), pid) << "a refused start leaves the core";
  }
}

TEST_F(Handlers, ACoreThatEndsByItselfIsNoticedByStatus) {
  fx_.install_core();
  ASSERT_TRUE(start(core_config({{"exit_after_ms", 100}, {"exit_code", 3}})).ok);
  int pid;
  {
    std::lock_guard lock(state_.core_mu);
    pid = state_.core->child.pid();
  }
  ASSERT_TRUE(kit::testing::poll_until([&] { return !process_alive(pid); }));
  EXPECT_EQ(run(ipc::Request::status()).running, false);
  {
    std::lock_guard lock(state_.core_mu);
    EXPECT_FALSE(state_.core.has_value());
  }
  // A stop now finds no core and logs nothing.
  EXPECT_TRUE(run(ipc::Request::stop()).ok);
  EXPECT_EQ(fx_.log().find("core stopped"), std::string::npos);
}

TEST_F(Handlers, ACoreThatIgnoresSigtermIsKilledAfterFiveSeconds) {
  fx_.install_core();
  ASSERT_TRUE(start(core_config({{"ignore_sigterm", true}})).ok);
  int pid = core_pid();
  // Give the core the moment it needs to set its signal handling up.
  ASSERT_TRUE(kit::testing::poll_until([&] { return kit::testing::slurp(fx_.dir() / "core.log").size() > 0; }));
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(ipc::Request::stop()).ok);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_NE(fx_.log().find("core killed after timeout, pid " + std::to_string(pid)), std::string::npos);
}

TEST_F(Handlers, ACoreThatStopsAtOnceIsReportedQuickly) {
  fx_.install_core();
  ASSERT_TRUE(start(core_config()).ok);
  auto before = std::chrono::steady_clock::now();
  run(ipc::Request::stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "well before the 5 s kill";
}

TEST_F(Handlers, TheCoresOutputGoesToCoreLog) {
  fx_.install_core();
  ASSERT_TRUE(start(core_config({{"chatter_ms", 20}})).ok);
  EXPECT_TRUE(kit::testing::poll_until([&] { return kit::testing::slurp(fx_.dir() / "core.log").size() > 0; }));
  run(ipc::Request::stop());
  // The next start truncates it.
  fs::resize_file(fx_.dir() / "core.log", 0);
  std::ofstream(fx_.dir() / "core.log") << "old run\n";
  ASSERT_TRUE(start(core_config({{"quiet", true}})).ok);
  EXPECT_EQ(kit::testing::slurp(fx_.dir() / "core.log").find("old run"), std::string::npos);
}

// The log names every destination visited: an old log left world-readable and owned by
// another account becomes root's, with the client group's read access only.
TEST_F(Handlers, CoreLogIsReadableByTheClientGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  fx_.install_core();
  const fs::path log = fx_.dir() / "core.log";
  std::ofstream(log) << "old run\n";
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  ASSERT_TRUE(start(core_config({{"chatter_ms", 20}})).ok);
  ASSERT_TRUE(kit::testing::poll_until([&] { return kit::testing::slurp(log).size() > 0; }));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  auto gid = service::client_gid();
  ASSERT_TRUE(gid) << "group " << service::client_group_name();
  EXPECT_EQ(st.st_gid, *gid);
  // The same group as the token, which the application can already read.
  auto written = service::write_token(fx_.dir() / "token", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(written) << written.error().chain();
  struct stat token {};
  ASSERT_EQ(::stat((fx_.dir() / "token").c_str(), &token), 0);
  EXPECT_EQ(st.st_gid, token.st_gid);
  // nobody is not in the client group: its read is refused.
  EXPECT_EQ(kit::testing::run_as_nobody([&] { return std::fopen(log.c_str(), "r") ? 1 : 0; }), 0);
  run(ipc::Request::stop());
}

// A link planted as core.log is never followed: the start fails before any core runs, and the
// file it pointed at (another account's) keeps its content.
TEST_F(Handlers, CoreLogIsNeverOpenedThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  fx_.install_core();
  const fs::path victim = fx_.tmp() / "victim";
  std::ofstream(victim) << "someone else's\n";
  ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
  fs::create_symlink(victim, fx_.dir() / "core.log");
  auto r = start(core_config());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.value_or("").starts_with("create core.log: ")) << r.error.value_or("");
  EXPECT_EQ(kit::testing::slurp(victim), "someone else's\n");
  EXPECT_EQ(core_pid(), 0);
}

}  // namespace
