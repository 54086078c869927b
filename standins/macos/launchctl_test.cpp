#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "process.h"
#include "standin_root.h"

namespace standin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;
constexpr const char* kTool = "/bin/launchctl";
constexpr const char* kLabel = "com.virelo.test-daemon";


pid_t read_pid(const fs::path& p) {
  try {
    return static_cast<pid_t>(std::stoi(kit::testing::slurp(p)));
  } catch (...) {
    return 0;
  }
}

// Processes of a process group that still run (zombies waiting for init do not count).
int live_members(pid_t group) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (state != "Z" && pgrp == std::to_string(group)) ++n;
  }
  return n;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A daemon of the test: a shell script that records its pid and its environment, says
// hello on standard output, and then waits (optionally ignoring SIGTERM).
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.dir() / "work dir";
    fs::create_directories(work_);
    script_ = work_ / "daemon.sh";
    std::ofstream(script_) << "#!/bin/sh\n"
                              "[ -n \"$IGNORE_TERM\" ] && trap '' TERM\n"
                              "tr '\\0' '\\n' < /proc/$$/environ > \"$WORK/env.$$\"\n"
                              "echo \"hello from $$\"\n"
                              "sleep 300 &\n"  // a helper of its own, which must not outlive the job
                              "echo $$ > \"$WORK/pid.tmp\" && mv \"$WORK/pid.tmp\" \"$WORK/pid\"\n"
                              "while :; do sleep 0.2; done\n";
    fs::permissions(script_, fs::perms::owner_all);
  }

  // Writes the job's property list (the service's layout) and returns its path.
  fs::path write_plist(const std::map<std::string, std::string>& env = {}, int exit_timeout = 0) {
    fs::path plist = root_.path("/Library/LaunchDaemons") / (std::string(kLabel) + ".plist");
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      << "<plist version=\"1.0\">\n<dict>\n"
      << "\t<key>Label</key><string>" << kLabel << "</string>\n"
      << "\t<key>ProgramArguments</key>\n"
      << "\t<array><string>" << xml_escape(script_.string()) << "</string><string>run</string></array>\n"
      << "\t<key>EnvironmentVariables</key><dict><key>WORK</key><string>" << xml_escape(work_.string()) << "</string>";
    for (const auto& [k, v] : env) x << "<key>" << k << "</key><string>" << xml_escape(v) << "</string>";
    x << "</dict>\n"
      << "\t<key>RunAtLoad</key><true/>\n"
      << "\t<key>KeepAlive</key><true/>\n";
    if (exit_timeout > 0) x << "\t<key>ExitTimeOut</key><integer>" << exit_timeout << "</integer>\n";
    x << "\t<key>StandardOutPath</key><string>" << xml_escape((work_ / "service.log").string()) << "</string>\n"
      << "\t<key>StandardErrorPath</key><string>" << xml_escape((work_ / "service.log").string()) << "</string>\n"
      << "</dict>\n</plist>\n";
    std::ofstream(plist) << x.str();
    return plist;
  }

  RunResult launchctl(const std::vector<std::string>& args) { return root_.run(kTool, args); }

  json job() {
    json state = root_.read_state("launchd.json");
    return state.is_object() && state["jobs"].contains(kLabel) ? state["jobs"][kLabel] : json();
  }

  // The daemon's pid once it has written it and the supervisor has recorded it.
  pid_t wait_for_daemon(pid_t other_than = 0) {
    pid_t pid = 0;
    kit::testing::poll_until([&] {
      pid = read_pid(work_ / "pid");
      json j = job();
      return pid > 0 && pid != other_than && j.is_object() && j["pid"] == pid;
    });
    return pid;
  }

  PrivateRoot root_;  // its destructor boots out whatever a failed test left loaded
  fs::path work_;
  fs::path script_;
};

TEST_F(DaemonFixture, BootstrapRunsTheProgramAndPrintShowsIt) {
  auto r = launchctl({"bootstrap", "system", write_plist().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = wait_for_daemon();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_alive(pid));

  auto p = launchctl({"print", std::string("system/") + kLabel});
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(p.out.starts_with(std::string("system/") + kLabel + " = {\n")) << p.out;
  EXPECT_NE(p.out.find("\tstate = running\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\tpid = " + std::to_string(pid) + "\n"), std::string::npos) << p.out;

  auto l = launchctl({"list"});
  EXPECT_NE(l.out.find(std::to_string(pid) + "\t0\t" + kLabel + "\n"), std::string::npos) << l.out;
  EXPECT_TRUE(kit::testing::poll_until([&] { return kit::testing::slurp(work_ / "service.log").find("hello from") != std::string::npos; }));
}

TEST_F(DaemonFixture, TheProgramGetsOnlyTheListsEnvironment) {
  RunOptions opts;
  opts.env = {{"LEAKED_FROM_CALLER", "1"}};
  auto r = root_.run(kTool, {"bootstrap", "system", write_plist({{"EXTRA", "a b&c"}}).string()}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = wait_for_daemon();
  ASSERT_GT(pid, 0);
  std::string env = kit::testing::slurp(work_ / ("env." + std::to_string(pid)));
  std::vector<std::string> lines;
  std::stringstream in(env);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {"EXTRA=a b&c", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                       "VIRELO_MACOS_ROOT=" + root_.dir().string(), "WORK=" + work_.string()};
  EXPECT_EQ(lines, expected);
}

TEST_F(DaemonFixture, KeepAliveRestartsAKilledProgram) {
  ASSERT_EQ(launchctl({"bootstrap", "system", write_plist().string()}).status, 0);
  pid_t first = wait_for_daemon();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  pid_t second = wait_for_daemon(first);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(job()["runs"], 2);
  EXPECT_EQ(job()["last_signal"], SIGKILL);
}

TEST_F(DaemonFixture, BootoutLeavesNoProcess) {
  ASSERT_EQ(launchctl({"bootstrap", "system", write_plist().string()}).status, 0);
  pid_t pid = wait_for_daemon();
  ASSERT_GT(pid, 0);
  pid_t supervisor = job()["supervisor_pid"];
  EXPECT_TRUE(process_alive(supervisor));

  auto r = launchctl({"bootout", std::string("system/") + kLabel});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kit::testing::poll_until([&] { return !process_alive(pid) && !process_alive(supervisor); }));
  EXPECT_TRUE(job().is_null());
  auto p = launchctl({"print", std::string("system/") + kLabel});
  EXPECT_EQ(p.status, 113);
  EXPECT_EQ(p.err, std::string("Could not find service \"") + kLabel + "\" in domain for system\n");
  // The shell's own child (sleep) went with it: nothing is left in the job's group.
  EXPECT_TRUE(kit::testing::poll_until([&] { return live_members(pid) == 0; }));
}

TEST_F(DaemonFixture, BootoutByPropertyListPath) {
  fs::path plist = write_plist();
  ASSERT_EQ(launchctl({"bootstrap", "system", plist.string()}).status, 0);
  pid_t pid = wait_for_daemon();
  EXPECT_EQ(launchctl({"bootout", "system", plist.string()}).status, 0);
  EXPECT_TRUE(kit::testing::poll_until([&] { return !process_alive(pid); }));
}

TEST_F(DaemonFixture, BootoutKillsAProgramThatIgnoresSigterm) {
  ASSERT_EQ(launchctl({"bootstrap", "system", write_plist({{"IGNORE_TERM", "1"}}, 1).string()}).status, 0);
  pid_t pid = wait_for_daemon();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(launchctl({"bootout", std::string("system/") + kLabel}).status, 0);
  EXPECT_TRUE(kit::testing::poll_until([&] { return !process_alive(pid); }));
}

TEST_F(DaemonFixture, ErrorsOfTheRealTool) {
  auto unknown = launchctl({"bootout", "system/com.nothing.here"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.err, "Boot-out failed: 3: No such process\n");

  auto missing = launchctl({"bootstrap", "system", (work_ / "none.plist").string()});
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(missing.err.starts_with("Bootstrap failed: ")) << missing.err;

  std::ofstream(work_ / "bad.plist") << "<plist><dict><key>Label</key></dict></plist>";
  auto bad = launchctl({"bootstrap", "system", (work_ / "bad.plist").string()});
  EXPECT_EQ(bad.status, 5);
  EXPECT_TRUE(bad.err.starts_with("Bootstrap failed: 5: Input/output error\n")) << bad.err;

  fs::path plist = write_plist();
  ASSERT_EQ(launchctl({"bootstrap", "system", plist.string()}).status, 0);
  auto again = launchctl({"bootstrap", "system", plist.string()});
  EXPECT_EQ(again.status, 5);
  EXPECT_EQ(again.err, "Bootstrap failed: 5: Input/output error\n");

  EXPECT_EQ(launchctl({"kickstart", "-k", "system/com.nothing.here"}).status, 113);
  EXPECT_EQ(launchctl({"frobnicate"}).status, 64);
}

TEST_F(DaemonFixture, KickstartKillRestartsAtOnce) {
  ASSERT_EQ(launchctl({"bootstrap", "system", write_plist().string()}).status, 0);
  pid_t first = wait_for_daemon();
  ASSERT_GT(first, 0);
  auto r = launchctl({"kickstart", "-k", std::string("system/") + kLabel});
  EXPECT_EQ(r.status, 0) << r.err;
  pid_t second = wait_for_daemon(first);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(kit::testing::poll_until([&] { return !process_alive(first); }));
}

TEST_F(DaemonFixture, SupervisorEndsWithItsRecord) {
  ASSERT_EQ(launchctl({"bootstrap", "system", write_plist().string()}).status, 0);
  pid_t pid = wait_for_daemon();
  ASSERT_GT(pid, 0);
  pid_t supervisor = job()["supervisor_pid"];
  // A test that throws its root's state away takes the job with it.
  fs::remove(root_.state_dir() / "launchd.json");
  EXPECT_TRUE(kit::testing::poll_until([&] { return !process_alive(pid) && !process_alive(supervisor); }));
}

TEST_F(DaemonFixture, FaultRefusesTheBootstrapOfOneLabel) {
  root_.set_faults(json::array({{{"tool", "launchctl"},
                                 {"verb", "bootstrap"},
                                 {"service", kLabel},
                                 {"exit_code", 5},
                                 {"stderr", "Bootstrap failed: 5: Input/output error\n"}}}));
  auto r = launchctl({"bootstrap", "system", write_plist().string()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Bootstrap failed: 5: Input/output error\n");
  EXPECT_TRUE(job().is_null());
  EXPECT_EQ(root_.calls("launchctl").back()["argv"][0], "bootstrap");
}

TEST_F(DaemonFixture, JobsEndWithTheRootsOwner) {
  struct Owner {
    pid_t pid = ::fork();
    ~Owner() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } guard;
  if (guard.pid == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t owner = guard.pid;
  ASSERT_GT(owner, 0);
  root_.write_state("owner.json", {{"pid", owner}, {"start", process_start_time(owner).value_or(0)}});
  ASSERT_EQ(launchctl({"bootstrap", "system", write_plist().string()}).status, 0);
  pid_t pid = wait_for_daemon();
  ASSERT_GT(pid, 0);
  pid_t supervisor = job()["supervisor_pid"];
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  guard.pid = -1;
  EXPECT_TRUE(kit::testing::poll_until([&] { return !process_alive(pid) && !process_alive(supervisor); }));
}

TEST_F(DaemonFixture, AnAdministratorPromptThatLoadsAJobReturns) {
  // The service's install runs launchctl under osascript, which waits for the end of
  // its output: the supervisor must not hold those pipes.
  std::string command = "'" + root_.path("/bin/launchctl").string() + "' bootstrap system '" + write_plist().string() + "'";
  RunOptions opts;
  opts.timeout = seconds(15);
  auto r = root_.run("/usr/bin/osascript", {"-e", "do shell script \"" + command + "\" with administrator privileges"}, opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(wait_for_daemon(), 0);
}

}  // namespace
}  // namespace standin::testing
