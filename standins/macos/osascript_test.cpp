#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "standin_root.h"

namespace standin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kTool = "/usr/bin/osascript";

// The administrator prompt script as the application builds it: each word single-quoted
// for the shell, then the command made an AppleScript string (backslashes doubled first,
// then quotes escaped).
std::string admin_script(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& w : words) {
    std::string quoted = "'";
    for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    if (!command.empty()) command += " ";
    command += quoted;
  }
  std::string content;
  for (char c : command) content += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string escaped;
  for (char c : content) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  return "do shell script \"" + escaped + "\" with administrator privileges";
}


TEST(Osascript, HandsTheShellTheArgumentsExactly) {
  PrivateRoot root;
  const fs::path out = root.dir() / "args.bin";
  const std::vector<std::string> tricky = {
      "plain",
      "with space",
      "it's",
      "say \"hi\"",
      "back\\slash",
      "\\\"",
      "$HOME; rm -rf /nonexistent; `id`",
      "semi;colon && pipe | amp &",
      "line\nbreak",
      "中文路径",
      "",
  };
  std::vector<std::string> words = {"/usr/bin/printf", "%s\\0"};
  words.insert(words.end(), tricky.begin(), tricky.end());
  // The redirection is the shell's job, so it stays outside the quoted words.
  std::string script = admin_script(words);
  std::string tail = " > '" + out.string() + "'";
  script.insert(script.rfind("\" with administrator privileges"), tail);

  auto r = root.run(kTool, {"-e", script});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const std::string& t : tricky) expected += t + std::string(1, '\0');
  EXPECT_EQ(kit::testing::slurp(out), expected);
}

TEST(Osascript, PassesOutputBackAsTheRealToolDoes) {
  PrivateRoot root;
  // Line feeds come back as returns, without the last line end.
  auto r = root.run(kTool, {"-e", R"(do shell script "printf 'a\\nb\\n'; echo ignored >&2")"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a\rb\n");
  EXPECT_EQ(r.err, "");
}

TEST(Osascript, ReportsAFailedCommandWithItsStatusAndStandardError) {
  PrivateRoot root;
  std::string script = admin_script({"/bin/sh", "-c", "echo out; echo '错误：需要以管理员身份运行' >&2; exit 3"});
  auto r = root.run(kTool, {"-e", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("0:")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": execution error: 错误：需要以管理员身份运行 (3)\n")) << r.err;

  auto quiet = root.run(kTool, {"-e", admin_script({"/bin/false"})});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_TRUE(quiet.err.ends_with("execution error: The command exited with a non-zero status. (1)\n")) << quiet.err;
}

TEST(Osascript, CancelledPromptRunsNothing) {
  PrivateRoot root;
  const fs::path marker = root.dir() / "ran";
  root.set_faults(json::array({{{"tool", "osascript"}, {"verb", "do shell script"}, {"cancel", true}}}));
  auto r = root.run(kTool, {"-e", admin_script({"/usr/bin/touch", marker.string()})});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("User canceled."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(-128)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Osascript, TheCommandSeesTheCallersEnvironment) {
  PrivateRoot root;
  RunOptions opts;
  opts.env = {{"VIRELO_SERVICE_DIR", "/tmp/some service dir"}};
  auto r = root.run(kTool, {"-e", R"(do shell script "printf %s \"$VIRELO_SERVICE_DIR\"")"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/tmp/some service dir\n");
}

TEST(Osascript, MalformedLiteralIsASyntaxError) {
  PrivateRoot root;
  auto r = root.run(kTool, {"-e", R"(do shell script "echo \q" with administrator privileges)"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("syntax error"), std::string::npos) << r.err;
}

const std::string kChooseFiles =
    "set fs to choose file with prompt \"选择要发给助手的文件\" with multiple selections allowed\n"
    "set out to \"\"\nrepeat with f in fs\n  set out to out & POSIX path of f & linefeed\nend repeat\nreturn out";
const std::string kChooseFolder = "POSIX path of (choose folder with prompt \"选择助手的工作目录\")";

TEST(Osascript, ChoosersAnswerFromTheAnswersFileOrCancel) {
  PrivateRoot root;
  for (const std::string& script : {kChooseFiles, kChooseFolder}) {
    auto cancelled = root.run(kTool, {"-e", script});
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_NE(cancelled.err.find("User canceled. (-128)"), std::string::npos);
  }
  root.write_state("osascript.json", {{"choose_file", {"/tmp/a b.png", "/tmp/c.txt"}}, {"choose_folder", "/tmp/work/"}});
  auto files = root.run(kTool, {"-e", kChooseFiles});
  EXPECT_EQ(files.status, 0);
  EXPECT_EQ(files.out, "/tmp/a b.png\n/tmp/c.txt\n\n");
  auto folder = root.run(kTool, {"-e", kChooseFolder});
  EXPECT_EQ(folder.out, "/tmp/work/\n");
}

TEST(Osascript, ConfirmationDialogAnswersTheChosenButton) {
  PrivateRoot root;
  std::vector<std::string> args = {
      "-e", "on run argv",
      "-e", "display dialog (item 1 of argv) buttons {\"取消\", \"在访达中显示\", \"运行\"} default button \"取消\"",
      "-e", "return button returned of result",
      "-e", "end run",
      "「tool.command」"};
  auto cancelled = root.run(kTool, args);
  EXPECT_EQ(cancelled.status, 1);
  root.write_state("osascript.json", {{"display_dialog", "运行"}});
  auto chosen = root.run(kTool, args);
  EXPECT_EQ(chosen.status, 0);
  EXPECT_EQ(chosen.out, "运行\n");
  // The item argument reaches the call log apart from the statements.
  EXPECT_EQ(root.calls("osascript").back()["argv"].back(), "「tool.command」");
}

TEST(Osascript, AnswersWhetherAnApplicationRuns) {
  PrivateRoot root;
  const std::string script = R"(application id "com.virelo.desktop" is running)";
  EXPECT_EQ(root.run(kTool, {"-e", script}).out, "false\n");
  root.write_state("osascript.json", {{"running_apps", {"com.virelo.desktop"}}});
  EXPECT_EQ(root.run(kTool, {"-e", script}).out, "true\n");
}

TEST(Osascript, FaultsMatchTheScriptKind) {
  PrivateRoot root;
  root.write_state("osascript.json", {{"choose_folder", "/tmp/"}});
  root.set_faults(json::array({{{"tool", "osascript"}, {"verb", "choose file"}, {"exit_code", 1}, {"stderr", "boom\n"}}}));
  EXPECT_EQ(root.run(kTool, {"-e", kChooseFiles}).err, "boom\n");
  EXPECT_EQ(root.run(kTool, {"-e", kChooseFolder}).status, 0);
}

}  // namespace
}  // namespace standin::testing
