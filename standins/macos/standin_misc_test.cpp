// Root discovery, the call log, faults in general, and the small tools: caffeinate,
// scutil, open, touch.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "process.h"
#include "standin_root.h"

namespace standin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StandinRoot, EachToolFindsTheRootItIsInstalledUnder) {
  PrivateRoot a;
  PrivateRoot b;
  a.run("/usr/sbin/scutil", {"--set", "ComputerName", "A"});
  b.run("/usr/sbin/scutil", {"--set", "ComputerName", "B"});
  EXPECT_EQ(a.run("/usr/sbin/scutil", {"--get", "ComputerName"}).out, "A\n");
  EXPECT_EQ(b.run("/usr/sbin/scutil", {"--get", "ComputerName"}).out, "B\n");
  EXPECT_EQ(a.calls().size(), 2u);
}

TEST(StandinRoot, EnvironmentVariableTakesPrecedence) {
  PrivateRoot a;
  PrivateRoot b;
  RunOptions to_b;
  to_b.env = {{"VIRELO_MACOS_ROOT", b.dir().string()}};
  a.run("/usr/sbin/scutil", {"--set", "ComputerName", "via env"}, to_b);
  EXPECT_EQ(b.read_state("scutil.json")["ComputerName"], "via env");
  EXPECT_TRUE(a.read_state("scutil.json").is_null());
  EXPECT_TRUE(a.calls().empty());
  EXPECT_EQ(b.calls("scutil").size(), 1u);
}

TEST(StandinRoot, AProgramOutsideARootNeedsTheVariable) {
  PrivateRoot root;
  fs::path stray = root.dir() / "elsewhere" / "networksetup";
  fs::create_directories(stray.parent_path());
  fs::copy_file(root.path("/usr/sbin/networksetup"), stray);
  auto r = run_program(stray, {"-listallnetworkservices"});
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.err.find("VIRELO_MACOS_ROOT"), std::string::npos) << r.err;

  fs::path unknown = root.dir() / "usr" / "bin" / "frobnicate";
  fs::create_hard_link(root.path("/usr/sbin/networksetup"), unknown);
  EXPECT_EQ(run_program(unknown, {}).status, 70);
}

TEST(StandinRoot, CorruptStateIsReportedNotIgnored) {
  PrivateRoot root;
  std::ofstream(root.state_dir() / "networksetup.json") << "{ not json";
  auto r = root.run("/usr/sbin/networksetup", {"-listallnetworkservices"});
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.err.find("networksetup.json"), std::string::npos) << r.err;

  std::ofstream(root.state_dir() / "faults.json") << "[";
  EXPECT_EQ(root.run("/usr/bin/pmset", {"-g", "sched"}).status, 70);
}

TEST(StandinRoot, FaultDelayAndOutput) {
  PrivateRoot root;
  root.set_faults(json::array({{{"tool", "scutil"},
                                {"verb", "--get"},
                                {"service", "ComputerName"},
                                {"delay_ms", 300},
                                {"exit_code", 0},
                                {"stdout", "Slow Mac\n"}}}));
  auto start = std::chrono::steady_clock::now();
  auto r = root.run("/usr/sbin/scutil", {"--get", "ComputerName"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Slow Mac\n");
  EXPECT_EQ(root.run("/usr/sbin/scutil", {"--get", "LocalHostName"}).out, "Test-Mac\n");
}

TEST(StandinRoot, ConcurrentCallsAllReachTheLog) {
  PrivateRoot root;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&root, i] { root.run("/usr/bin/open", {"https://example.invalid/" + std::to_string(i)}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(root.calls("open").size(), 8u);
}

TEST(Scutil, NamesFromState) {
  PrivateRoot root;
  EXPECT_EQ(root.run("/usr/sbin/scutil", {"--get", "ComputerName"}).out, "Test Mac\n");
  auto unset = root.run("/usr/sbin/scutil", {"--get", "HostName"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.out, "HostName: not set\n");
  root.write_state("scutil.json", {{"ComputerName", "  王的 MacBook  "}});
  EXPECT_EQ(root.run("/usr/sbin/scutil", {"--get", "ComputerName"}).out, "  王的 MacBook  \n");
}

TEST(Scutil, ProxyShowsWhatNetworksetupSet) {
  PrivateRoot root;
  root.run("/usr/sbin/networksetup", {"-setwebproxy", "Wi-Fi", "127.0.0.1", "17890"});
  auto r = root.run("/usr/sbin/scutil", {"--proxy"});
  EXPECT_NE(r.out.find("  HTTPEnable : 1\n  HTTPPort : 17890\n  HTTPProxy : 127.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  SOCKSEnable : 0\n"), std::string::npos) << r.out;
}

// caffeinate runs as a child of the test; the guard kills and reaps it whatever happens.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Exit status once it has ended within the timeout, else nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    int status = 0;
    bool done = kit::testing::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!done) return std::nullopt;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

Child spawn(const fs::path& program, std::vector<std::string> args) {
  std::vector<std::string> text{program.string()};
  text.insert(text.end(), args.begin(), args.end());
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::unsetenv("VIRELO_MACOS_ROOT");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return c;
}

TEST(Caffeinate, EndsWhenTheWatchedProcessEnds) {
  PrivateRoot root;
  Child watched = spawn("/bin/sleep", {"30"});
  Child caffeinate = spawn(root.path("/usr/bin/caffeinate"), {"-i", "-s", "-w", std::to_string(watched.pid)});
  EXPECT_FALSE(caffeinate.wait(300ms));  // still holding on
  ::kill(watched.pid, SIGKILL);
  // Left a zombie on purpose (not reaped yet): that counts as gone too.
  EXPECT_EQ(caffeinate.wait(5s), 0);
  EXPECT_EQ(root.calls("caffeinate").at(0)["argv"], json::array({"-i", "-s", "-w", std::to_string(watched.pid)}));
}

TEST(Caffeinate, RunsUntilKilledOrTimedOut) {
  PrivateRoot root;
  Child forever = spawn(root.path("/usr/bin/caffeinate"), {"-d", "-i", "-m", "-s"});
  EXPECT_FALSE(forever.wait(300ms));
  ::kill(forever.pid, SIGTERM);
  EXPECT_EQ(forever.wait(5s), 128 + SIGTERM);

  Child timed = spawn(root.path("/usr/bin/caffeinate"), {"-t", "1"});
  EXPECT_EQ(timed.wait(5s), 0);
  EXPECT_NE(root.run("/usr/bin/caffeinate", {"-x"}).status, 0);
}

TEST(Caffeinate, WatchingAProcessThatIsGoneEndsAtOnce) {
  PrivateRoot root;
  auto r = root.run("/usr/bin/caffeinate", {"-s", "-w", "999999999"});
  EXPECT_EQ(r.status, 0);
}

TEST(Open, RecordsUrlsAndRefusesMissingFiles) {
  PrivateRoot root;
  EXPECT_EQ(root.run("/usr/bin/open", {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"}).status, 0);
  EXPECT_EQ(root.run("/usr/bin/open", {"-R", root.dir().string()}).status, 0);
  auto missing = root.run("/usr/bin/open", {(root.dir() / "nothing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "The file " + (root.dir() / "nothing").string() + " does not exist.\n");
  auto calls = root.calls("open");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["argv"], json::array({"-R", root.dir().string()}));
}

// The application of a bundle id, as a Desktop launcher's script starts it: osascript asks
// whether it runs, and open hands a running one the session link and starts a stopped one
// with "--args --session".
TEST(Open, StartsTheProgramOfAListedBundleDetached) {
  PrivateRoot root;
  // Writes its arguments and its session id, then stays until killed.
  const fs::path app = root.dir() / "fake app";
  std::ofstream(app) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                        "ps -o sid= -p $$ | tr -d ' ' >> \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\necho started\nexec sleep 30\n";
  fs::permissions(app, fs::perms::owner_all);
  const std::string osascript = root.path("/usr/bin/osascript").string(), open = root.path("/usr/bin/open").string();
  const std::string launcher = "APP='com.virelo.desktop'\nSESSION='abc'\n"
                               "if [ \"$('" + osascript + "' -e \"application id \\\"$APP\\\" is running\" 2>/dev/null)\" = \"true\" ]; then\n"
                               "  exec '" + open + "' -b \"$APP\" \"virelo-desktop://session/$SESSION\"\nfi\n"
                               "exec '" + open + "' -b \"$APP\" --args --session \"$SESSION\"\n";
  root.write_state("open.json", {{"bundles", {{"com.virelo.desktop", app.string()}}}});
  struct Case {
    json running_apps;
    std::vector<std::string> argv;  // what the program gets
  };
  const Case cases[] = {
      {json::array({"com.virelo.desktop"}), {"virelo-desktop://session/abc"}},
      {json::array({"com.example.other"}), {"--session", "abc"}},
  };
  for (const auto& c : cases) {
    fs::remove(app.string() + ".args");
    root.write_state("osascript.json", {{"running_apps", c.running_apps}});
    auto r = run_program("/bin/sh", {"-c", launcher});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(root.calls("open").back()["argv"][0], "-b");
    std::ifstream starts(root.state_dir() / "launched.log");
    std::string last;
    for (std::string line; std::getline(starts, line);) last = line;
    const json launched = json::parse(last);
    const pid_t pid = launched["pid"].get<pid_t>();
    EXPECT_EQ(launched["argv"], json(c.argv));
    EXPECT_EQ(launched["bundle"], "com.virelo.desktop");
    ASSERT_TRUE(kit::testing::poll_until([&] { return fs::exists(app.string() + ".args"); }, 10s, 10ms));
    std::ifstream in(app.string() + ".args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::to_string(pid)) << "a session of its own";
    lines.pop_back();
    EXPECT_EQ(lines, c.argv);
    EXPECT_TRUE(kit::testing::poll_until([&] {
      std::ifstream log(root.state_dir() / "open-com.virelo.desktop.log");
      return std::string(std::istreambuf_iterator<char>(log), {}).find("started") != std::string::npos;
    }, 10s, 10ms));
    ::kill(pid, SIGKILL);
  }

  auto unknown = root.run("/usr/bin/open", {"-b", "com.example.other", "https://example.invalid/"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Unable to find application with bundle identifier com.example.other.\n");
  root.write_state("open.json", {{"bundles", {{"com.virelo.desktop", "relative/app"}}}});
  EXPECT_EQ(root.run("/usr/bin/open", {"-b", "com.virelo.desktop", "--args", "x"}).status, 70);
}

TEST(Touch, CreatesAndUpdates) {
  PrivateRoot root;
  fs::path bundle = root.dir() / "Desktop" / "X.app";
  fs::create_directories(bundle);
  fs::last_write_time(bundle, fs::file_time_type::clock::now() - 1h);
  auto before = fs::last_write_time(bundle);
  EXPECT_EQ(root.run("/usr/bin/touch", {bundle.string()}).status, 0);
  EXPECT_GT(fs::last_write_time(bundle), before);
  fs::path fresh = root.dir() / "fresh";
  EXPECT_EQ(root.run("/usr/bin/touch", {fresh.string()}).status, 0);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(root.run("/usr/bin/touch", {"-c", (root.dir() / "not-made").string()}).status, 0);
  EXPECT_FALSE(fs::exists(root.dir() / "not-made"));
}

}  // namespace
}  // namespace standin::testing
