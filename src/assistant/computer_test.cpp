// The application list over the stand-in root's .app folders, and the doctor against our own
// computer-use MCP server.
#include <signal.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "assistant/computer.h"
#include "assistant/config.h"
#include "assistant/test_support.h"
#include "backend/backend.h"
#include "kit/testing/testing.h"
#include "standin_root.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

void make_app(const fs::path& folder, const std::string& name, const std::optional<std::string>& id) {
  fs::path contents = folder / (name + ".app") / "Contents";
  fs::create_directories(contents);
  if (!id) return;
  std::ofstream(contents / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      << "  <key>CFBundleName</key><string>" << name << "</string>\n"
      << "  <key>CFBundleIdentifier</key><string>" << *id << "</string>\n</dict>\n</plist>\n";
}

TEST(InstalledApps, ListedOnceSortedWithoutCase) {
  standin::testing::PrivateRoot root;
  ScopedEnv env("VIRELO_MACOS_ROOT", root.dir().string());
  fs::path apps = root.path("/Applications"), system = root.path("/System/Applications");
  make_app(apps, "zed", "dev.zed");
  make_app(apps, "Safari", "com.apple.Safari");
  make_app(apps, "Broken", std::nullopt);  // no Info: its name is its id
  make_app(apps / "Utilities", "Safari Copy", "com.apple.Safari");  // the same id: the first wins
  make_app(system, "Notes", "com.apple.Notes");
  make_app(system / "Utilities", "Terminal", "com.apple.Terminal");
  make_app(system / "Utilities", "ALPHA", "x.alpha");
  fs::create_directories(apps / "Readme.txt");
  fs::create_directories(apps / ".app");
  auto listed = list_installed_apps();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : listed) got.emplace_back(a.id, a.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"x.alpha", "ALPHA"},
                                                                   {"Broken", "Broken"},
                                                                   {"com.apple.Notes", "Notes"},
                                                                   {"com.apple.Safari", "Safari"},
                                                                   {"com.apple.Terminal", "Terminal"},
                                                                   {"dev.zed", "zed"}}));
  // defaults ran by its absolute path in the root, with the bundle's Contents/Info.
  auto calls = root.calls("defaults");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["argv"][0], "read");
  EXPECT_EQ(calls[0]["argv"][2], "CFBundleIdentifier");
  EXPECT_TRUE(calls[0]["argv"][1].get<std::string>().ends_with(".app/Contents/Info"));
  EXPECT_EQ(app_refs_to_json(listed).dump().substr(0, 30), R"([{"id":"x.alpha","name":"ALPHA)");
}

TEST(InstalledApps, NoFolders) {
  standin::testing::PrivateRoot root;
  ScopedEnv env("VIRELO_MACOS_ROOT", root.dir().string());
  EXPECT_TRUE(list_installed_apps().empty());
}

fs::path server() {
  auto p = find_mcp_package(fs::path(VIRELO_SOURCE_DIR), kComputerPackage, kComputerEntry);
  EXPECT_TRUE(p);
  return p.value_or(fs::path());
}

// Whether a process of that id still exists (a zombie counts).
bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Doctor, Answers) {
  struct Case {
    std::string mode;
    bool noise;
    std::string expect;  // the report as JSON, or the error
    bool ok;
  } cases[] = {
      {"report", false, "", true},
      {"report", true, "", true},
      {"parts", false, "", true},
      {"prose", false, R"("All permissions look fine.")", true},
      {"error", false, R"({"code":-32000,"message":"doctor failed"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.noise ? " noisy" : ""));
    ScopedEnv mode("VIRELO_COMPUTER_USE_DOCTOR", c.mode);
    ScopedEnv noise("VIRELO_COMPUTER_USE_NOISE", c.noise ? "1" : "0");
    auto report = run_doctor(VIRELO_NODE, server());
    if (!c.ok) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message(), c.expect);
      continue;
    }
    ASSERT_TRUE(report) << report.error().chain();
    if (!c.expect.empty()) {
      EXPECT_EQ(report->dump(), c.expect);
      continue;
    }
    ASSERT_TRUE(report->is_object());
    ASSERT_TRUE((*report)["checks"].is_array());
    EXPECT_EQ((*report)["checks"][0]["id"], "accessibility");
    EXPECT_EQ((*report)["checks"][0]["status"], "pass");
  }
}

TEST(Doctor, SilenceEndsAtTheLimitWithTheProcessGone) {
  ScopedEnv mode("VIRELO_COMPUTER_USE_DOCTOR", "silent");
  kit::testing::TempDir dir;
  // A wrapper that tells its pid, then becomes the server.
  fs::path wrapper = dir / "tell.sh";
  std::ofstream(wrapper) << "#!/bin/sh\necho $$ > " << (dir / "pid").string() << "\nexec " << VIRELO_NODE << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms(0755));
  auto start = std::chrono::steady_clock::now();
  auto report = run_doctor(wrapper, server(), std::chrono::milliseconds{1500});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "桌面操控组件没有在 25 秒内回应");
  EXPECT_GE(took, std::chrono::milliseconds{1400});
  pid_t pid = std::stoi(std::ifstream(dir / "pid") ? [&] {
    std::string s;
    std::ifstream(dir / "pid") >> s;
    return s;
  }() : "0");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(exists(pid)) << "killed and reaped";
}

TEST(Doctor, WireLines) {
  kit::testing::TempDir dir;
  // A server that records what it gets and answers the tool call.
  fs::path fake = dir / "record.js";
  std::ofstream(fake) << "const fs=require('fs');let got='';process.stdin.on('data',d=>{got+=d;"
                         "if(got.split('\\n').length>3){fs.writeFileSync(__filename+'.in',got);"
                         "process.stdout.write('{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\\n');}});";
  auto report = run_doctor(VIRELO_NODE, fake);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_EQ(report->dump(), R"("ok")");
  std::string got;
  {
    std::ifstream in(fake.string() + ".in");
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(got,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},\"clientInfo\":{\"name\":"
            "\"virelo\",\"version\":\"0\"},\"protocolVersion\":\"2025-06-18\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{},\"name\":\"doctor\"}}\n");
}

TEST(Doctor, ServerThatEndsWithoutAnswer) {
  kit::ignore_sigpipe();
  kit::testing::TempDir dir;
  // A server that takes all three messages, so every write succeeds, and ends without a word:
  // its output closes, and the doctor gives up at once instead of waiting out the limit.
  fs::path quiet = dir / "quiet.sh";
  std::ofstream(quiet) << "read a; read b; read c; exit 0\n";
  auto start = std::chrono::steady_clock::now();
  auto report = run_doctor("/bin/sh", quiet, std::chrono::seconds{20});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "桌面操控组件没有在 25 秒内回应");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{10});
  EXPECT_EQ(run_doctor("/nonexistent/node", "/dev/null").error().message(), "启动桌面操控组件失败");
}

TEST(Doctor, FailedWriteKillsAndReapsTheChild) {
  kit::ignore_sigpipe();
  kit::testing::TempDir dir;
  // A server that closes its input before anything is written, and lives on.
  fs::path closer = dir / "closer.sh";
  std::ofstream(closer) << "#!/bin/sh\nexec 0<&-\necho $$ > " << (dir / "pid").string() << "\nexec sleep 30\n";
  fs::permissions(closer, fs::perms(0755));
  kit::ProcessOptions o;
  o.program = closer.string();
  o.pipe_stdin = true;
  o.capture_stderr = false;
  o.new_process_group = true;
  auto child = kit::Process::spawn(o);
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  ASSERT_TRUE(kit::testing::poll_until([&] { return fs::exists(dir / "pid") && fs::file_size(dir / "pid") > 0; }));
  auto start = std::chrono::steady_clock::now();
  auto report = ask_doctor(std::move(*child), std::chrono::seconds{20});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), std::error_code(EPIPE, std::system_category()).message());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
  EXPECT_FALSE(exists(pid)) << "killed and reaped";
}

// The limit is counted on the clock it is given: a server that never answers is given up
// once a fake clock passes the limit, without waiting it out in real time.
TEST(Doctor, TheLimitIsTheClocks) {
  kit::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"600"};  // never reads, never answers; the three lines fit in the pipe
  o.pipe_stdin = true;
  o.capture_stderr = false;
  auto child = kit::Process::spawn(o);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  kit::FakeClock clock;
  auto asked = std::async(std::launch::async, [&] { return ask_doctor(std::move(*child), kDoctorLimit, clock); });
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
  clock.advance(kDoctorLimit - std::chrono::seconds{1});
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout) << "a second is left";
  clock.advance(std::chrono::seconds{1});
  ASSERT_EQ(asked.wait_for(std::chrono::seconds{10}), std::future_status::ready);
  auto report = asked.get();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "桌面操控组件没有在 25 秒内回应");
  EXPECT_FALSE(exists(pid)) << "killed and reaped";
}

TEST(Doctor, MissingPieces) {
  kit::testing::TempDir data, resources, home, root;
  // Nowhere to find Node.js: no PATH, an empty home and stand-in root (so no login shell), and
  // no engine folder.
  ScopedEnv path("PATH", "/nonexistent");
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv root_env("VIRELO_MACOS_ROOT", root.path().c_str());
  auto report = run_computer_use_doctor(backend::engine_file_path(data.path(), "node"), resources.path());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "Node.js 还没安装");
  // With Node.js in the engine folder, the resource folder without the package is the fault.
  fs::create_directories(data / "engine");
  fs::create_symlink(VIRELO_NODE, data / "engine" / "node");
  report = run_computer_use_doctor(backend::engine_file_path(data.path(), "node"), resources.path());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "桌面操控组件缺失");
}

}  // namespace
}  // namespace assistant
