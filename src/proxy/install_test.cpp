// The pieces of the service installation that need no service: the root command's quoting
// through the stand-in osascript (which unquotes the AppleScript literal and runs /bin/sh as
// the real one does), the prompt's outcomes, the program look-up and the status summary.
#include "proxy/install.h"

#include <fstream>

#include <gtest/gtest.h>

#include "kit/fs.h"
#include "proxy/testing/logs.h"
#include "standin_root.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AdminScript, QuotesEachWordForTheShellThenForAppleScript) {
  struct Case {
    std::vector<std::string> words;
    std::string script;
  };
  const std::vector<Case> cases = {
      {{"/A/virelo-service", "install", "/A/sing-box"},
       R"(do shell script "'/A/virelo-service' 'install' '/A/sing-box'" with administrator privileges)"},
      // An apostrophe ends the quoted word, is escaped, and starts a new one.
      {{"/Users/o'neil/App/virelo-service", "uninstall"},
       R"(do shell script "'/Users/o'\\''neil/App/virelo-service' 'uninstall'" with administrator privileges)"},
      // Double quotes and backslashes each get one backslash in front, and the backslash the
      // apostrophe's escape brings is doubled like any other.
      {{R"(/tmp/a"b\c)"}, R"(do shell script "'/tmp/a\"b\\c'" with administrator privileges)"},
      {{"/bin/sh", ""}, R"(do shell script "'/bin/sh' ''" with administrator privileges)"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin_script(c.words), c.script) << c.words.front();
}

TEST(AdminScript, BackslashesAreDoubledBeforeQuotesAreEscaped) {
  EXPECT_EQ(applescript_string_content(R"(\")"), R"(\\\")");
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
}

class RunAsAdmin : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VIRELO_MACOS_ROOT", root_.dir().c_str(), 1); }
  void TearDown() override { ::unsetenv("VIRELO_MACOS_ROOT"); }
  standin::testing::PrivateRoot root_;
  testing::TempDir tmp_;
};

// Every awkward path reaches the root shell as exactly one argument, unchanged.
TEST_F(RunAsAdmin, AwkwardWordsArriveAsSingleArguments) {
  const std::vector<std::string> words = {"it's here", R"(say "hi")", R"(back\slash\)", "$HOME `id` *", "a\tb"};
  const fs::path out = tmp_.path() / "args";
  std::vector<std::string> args = {"-c", R"(for a in "$@"; do printf '[%s]\n' "$a"; done > ")" + out.string() + "\"", "sh"};
  args.insert(args.end(), words.begin(), words.end());
  auto st = run_as_admin("/bin/sh", args);
  ASSERT_TRUE(st) << st.error().chain();
  std::string expected;
  for (const auto& w : words) expected += "[" + w + "]\n";
  EXPECT_EQ(kit::read_file(out).value_or(""), expected);
  auto calls = root_.calls("osascript");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][0], "-e");
  EXPECT_TRUE(calls[0]["argv"][1].get<std::string>().starts_with("do shell script \"'/bin/sh' '-c' "));
  EXPECT_TRUE(calls[0]["argv"][1].get<std::string>().ends_with("\" with administrator privileges"));
}

TEST_F(RunAsAdmin, OutcomesOfThePrompt) {
  // Cancelled by the user.
  root_.set_faults(kit::Json::array({{{"tool", "osascript"}, {"verb", "do shell script"}, {"cancel", true}, {"times", 1}}}));
  auto st = run_as_admin("/bin/true", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "已取消授权");
  // The command failed as root: its trimmed standard error, as osascript reports it.
  st = run_as_admin("/bin/sh", {"-c", "echo '  disk full  ' >&2; exit 3"});
  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  EXPECT_TRUE(text.starts_with("安装系统服务失败：0:")) << text;
  EXPECT_TRUE(text.ends_with("execution error:   disk full   (3)")) << text << " (trimmed at its ends only)";
  // Success.
  EXPECT_TRUE(run_as_admin("/bin/true", {}));
}

TEST_F(RunAsAdmin, NoOsascriptToRun) {
  fs::remove(root_.path("/usr/bin/osascript"));
  auto st = run_as_admin("/bin/true", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法运行 osascript");
  EXPECT_GT(st.error().messages().size(), 1u) << "the cause follows";
}

TEST(SiblingBinary, FoundOrNamedAsMissing) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "virelo-service") << "x";
  auto found = sibling_binary_path("virelo-service", dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "virelo-service");
  auto missing = sibling_binary_path("sing-box", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "缺少文件 " + (dir.path() / "sing-box").string() + "（请重新安装应用）");
  EXPECT_EQ(missing.error().messages().size(), 1u) << "the look-up error is not kept";
  // Beside the running test program.
  auto self = sibling_binary_path(fs::read_symlink("/proc/self/exe").filename().string());
  ASSERT_TRUE(self) << self.error().chain();
}

// A scripted channel: answers by command, counting what was asked.
struct FakeChannel {
  bool installed = true;
  std::optional<ipc::Response> version, status;
  std::vector<ipc::Command> asked;
  ServiceChannel channel() {
    ServiceChannel c;
    c.installed = [this] { return installed; };
    c.request = [this](const ipc::Request& r, std::chrono::milliseconds limit) -> kit::Result<ipc::Response> {
      EXPECT_EQ(limit, 30s);
      asked.push_back(r.cmd);
      const auto& answer = r.cmd == ipc::Command::version ? version : status;
      if (!answer) return kit::fail("系统服务未响应");
      return *answer;
    };
    return c;
  }
};

ipc::Response version_answer(std::optional<std::uint32_t> protocol) {
  ipc::Response r = ipc::Response::success();
  r.version = "1.1.1";
  r.protocol = protocol;
  return r;
}

ipc::Response status_answer(std::optional<bool> running) {
  ipc::Response r = ipc::Response::success();
  r.running = running;
  return r;
}

TEST(QueryServiceStatus, Table) {
  struct Case {
    std::string name;
    bool installed;
    std::optional<ipc::Response> version, status;
    ServiceStatus expected;
    std::vector<ipc::Command> asked;
  };
  using C = ipc::Command;
  const std::vector<Case> cases = {
      {"not installed: nothing is asked", false, version_answer(2), status_answer(true), {}, {}},
      {"installed, not answering", true, std::nullopt, status_answer(true), {true, false, std::nullopt, false, false}, {C::version}},
      {"answering with a core", true, version_answer(2), status_answer(true), {true, true, "1.1.1", true, false}, {C::version, C::status}},
      {"answering without a core", true, version_answer(2), status_answer(false), {true, true, "1.1.1", false, false}, {C::version, C::status}},
      {"status without running", true, version_answer(2), status_answer(std::nullopt), {true, true, "1.1.1", false, false}, {C::version, C::status}},
      {"status refused", true, version_answer(2), std::nullopt, {true, true, "1.1.1", false, false}, {C::version, C::status}},
      {"protocol 1 needs an update", true, version_answer(1), status_answer(false), {true, true, "1.1.1", false, true}, {C::version, C::status}},
      {"no protocol needs an update", true, version_answer(std::nullopt), status_answer(false), {true, true, "1.1.1", false, true}, {C::version, C::status}},
      {"a newer protocol is fine", true, version_answer(3), status_answer(false), {true, true, "1.1.1", false, false}, {C::version, C::status}},
  };
  for (const auto& c : cases) {
    FakeChannel f;
    f.installed = c.installed;
    f.version = c.version;
    f.status = c.status;
    EXPECT_EQ(query_service_status(f.channel()), c.expected) << c.name;
    EXPECT_EQ(f.asked, c.asked) << c.name;
  }
}

TEST(QueryServiceStatus, JsonForm) {
  EXPECT_EQ(serialize_service_status(ServiceStatus{}).dump(),
            R"({"installed":false,"running":false,"version":null,"core_running":false,"needs_update":false})");
  EXPECT_EQ(serialize_service_status(ServiceStatus{true, true, "1.1.1", true, false}).dump(),
            R"({"installed":true,"running":true,"version":"1.1.1","core_running":true,"needs_update":false})");
}

TEST(QueryServiceStatus, ClearResetsTheStoredCopy) {
  ConnectionCell cell;
  cell.with([](ConnectionState& s) { s.service = ServiceStatus{true, true, "1", true, true}; });
  clear_service_status(cell);
  EXPECT_EQ(cell.snapshot().service, ServiceStatus{});
}

}  // namespace
}  // namespace proxy
