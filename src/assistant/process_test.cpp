// The agent's process against a fake engine: environment, line framing, exits, stop and
// start races, a stop during a blocked send, overlapping starts, and the start's refusals.
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/process.h"
#include "assistant/test_support.h"
#include "kit/fs.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;

using testing::AssistantApp;
using testing::alive;
using testing::proc_info;
using testing::ScopedEnv;

// Each test picks this script's behaviour through FAKE_ENGINE_MODE, so the variable has to be set
// before the start that should see it. ASSISTANT_TESTDATA must come from the build as a path
// string.
const fs::path kFake = fs::path(ASSISTANT_TESTDATA) / "fake_engine.sh";

// Running engines this process started: its children, or the children of its keepers.
int engine_children() {
  int n = 0;
  for (pid_t p : testing::descendants(::getpid())) {
    // A process can end between the listing and this lookup, so one without info is skipped rather
    // than failing the count.
    auto info = proc_info(p);
    if (!info || info->comm != "codex") continue;
    auto parent = proc_info(info->ppid);
    // Linux keeps only the first 15 bytes of a process name, so "virelo-agent-keeper" appears as
    // "virelo-agent-ke". An engine counts when its parent is this process or a keeper that is
    // itself a direct child of this process; a "codex" deeper in the tree does not.
    n += info->ppid == ::getpid() || (parent && parent->comm == "virelo-agent-ke" && parent->ppid == ::getpid());
  }
  return n;
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stop kills the child while a send may still be writing. With SIGPIPE ignored that write
    // returns an error; otherwise the signal would end the whole test program.
    kit::ignore_sigpipe();
    app.install_engine(kFake);
    // A Node.js of the engine folder: found first, so PATH must start with that folder.
    kit::write_atomic(app.engine_dir() / "node", "#!/bin/sh\nexit 0\n", 0755);
    work = app.dir.path() / "work" / "deep";
    app.set_assistant([&](AssistantConfig& a) {
      a.api_key = "  sk-test \t";
      a.base_url = "http://127.0.0.1:9/v1///";
      a.cwd = "  " + work.string() + " ";
    });
  }
  // Runs after a failed assertion too, so no engine outlives its test. A stop without a run
  // succeeds, so tests that already stopped need no special case.
  void TearDown() override { app.call("assistant_stop"); }

  app::CommandResult start() { return app.call("assistant_start"); }
  app::CommandResult send(const std::string& line) { return app.call("assistant_send", {{"line", line}}); }

  // Members are built in declaration order and destroyed in reverse, so these variables are in
  // place before `app` exists and outlast it. Keep them above `app`.
  ScopedEnv resources{"VIRELO_RESOURCE_DIR", "/nonexistent/virelo-resources"};
  // Upper-case, lower-case and catch-all forms are all set, so "proxy=[]" in the engine's output
  // shows that the start removed them rather than that there were none.
  ScopedEnv proxy1{"HTTP_PROXY", "http://127.0.0.1:1"};
  ScopedEnv proxy2{"https_proxy", "http://127.0.0.1:2"};
  ScopedEnv proxy3{"ALL_PROXY", "socks5://127.0.0.1:3"};
  AssistantApp app;
  fs::path work;
};

TEST_F(AgentProcess, StartsWithItsEnvironmentInItsWorkingDirectory) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "env");
  const std::string inherited = std::getenv("PATH");
  ASSERT_TRUE(start()) << start().error();
  ASSERT_TRUE(send("hello"));
  // The echo is the last line expected, so once it is here the earlier ones are too. The whole
  // list can then be compared exactly, which also catches an extra or reordered line.
  ASSERT_TRUE(app.wait_line("echo:hello"));
  const fs::path home = app.dir.path() / "codex";
  std::vector<std::string> want{
      "cwd=" + work.string(),
      "args=app-server",
      "env:CODEX_HOME=" + home.string(),
      "env:QEL_API_KEY=sk-test",
      "env:QEL_BASE_URL=http://127.0.0.1:9/v1",
      "env:QEL_IMAGE_DIR=" + (work / "图片").string(),
      "env:RUST_LOG=warn",
      "env:PATH=" + app.engine_dir().string() + ":" + inherited,
      "proxy=[]",
      "echo:hello",
  };
  EXPECT_EQ(app.lines(), want);
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_TRUE(fs::is_regular_file(home / "config.toml"));
  EXPECT_FALSE(fs::exists(work / "图片"));  // named for the agent, not made here
  // The engine's home must be mode 0700, with no access for group or others.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AgentProcess, WithoutCwdTheDefaultWorkspaceIsMade) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "env");
  // The default workspace is derived from HOME, so pointing it into the temporary folder keeps the
  // test out of the real Documents folder.
  ScopedEnv home("HOME", (app.dir.path() / "home").string());
  fs::remove(app.engine_dir() / "node");
  // Three blanks trim to an empty path, which must select the default just as an empty setting
  // does.
  app.set_assistant([](AssistantConfig& a) { a.cwd = "   "; });
  ASSERT_TRUE(start());
  const fs::path ws = app.dir.path() / "home" / "Documents" / "Virelo";
  ASSERT_TRUE(app.wait_line("cwd=" + ws.string()));
  EXPECT_TRUE(fs::is_directory(ws));
}

TEST_F(AgentProcess, LinesAreFramedAndBadOnesDropped) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "lines");
  ASSERT_TRUE(start());
  ASSERT_TRUE(send("x"));
  ASSERT_TRUE(app.wait_line("echo:x"));
  // "\r" gone, blank lines and the line that is not UTF-8 dropped, reading went on after it.
  EXPECT_EQ(app.lines(), (std::vector<std::string>{"crlf", "after", "echo:x"}));
  // The line that is not UTF-8 costs only itself: the run goes on and no exit is reported.
  EXPECT_TRUE(app.payloads("assistant://exit").empty());
}

TEST_F(AgentProcess, ExitCodesReachThePage) {
  {
    ScopedEnv mode("FAKE_ENGINE_MODE", "exit");
    ScopedEnv code("FAKE_ENGINE_CODE", "3");
    ASSERT_TRUE(start());
    ASSERT_TRUE(kit::testing::poll_until([&] { return !app.payloads("assistant://exit").empty(); }));
    EXPECT_EQ(app.payloads("assistant://exit"), std::vector<std::string>{"3"});
    // This holds only if the run is taken out of `current` before the exit event is emitted; with
    // the order reversed, a page reacting to the event could still write to the dead child.
    EXPECT_EQ(send("late").error(), "助手未在运行");
  }
  // A new start is accepted; one killed from outside reports null.
  ScopedEnv mode("FAKE_ENGINE_MODE", "deaf");
  ASSERT_TRUE(start());
  // Waiting for the first line makes sure the engine itself is up before the kill.
  ASSERT_TRUE(app.wait_line("deaf"));
  auto pid = app.agent().pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Payloads add up over both runs of this test, so the second exit makes two entries.
  ASSERT_TRUE(kit::testing::poll_until([&] { return app.payloads("assistant://exit").size() == 2; }));
  EXPECT_EQ(app.payloads("assistant://exit"), (std::vector<std::string>{"3", "null"}));
  EXPECT_FALSE(app.agent().running());
}

TEST_F(AgentProcess, StopSendsNoExitAndLaterSendsAreRefused) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "env");
  ASSERT_TRUE(start());
  ASSERT_TRUE(app.wait_line("proxy=[]"));
  ASSERT_TRUE(app.call("assistant_stop"));
  EXPECT_EQ(send("hello").error(), "助手未在运行");
  EXPECT_TRUE(app.call("assistant_stop"));  // nothing to stop: still fine
  // The absence of an event can only be checked after giving a reader that wrongly reports an exit
  // some time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(app.payloads("assistant://exit").empty());
  EXPECT_EQ(engine_children(), 0);
}

TEST_F(AgentProcess, StopThenStartKeepsTheOldReaderSilent) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "env");
  ASSERT_TRUE(start());
  // The generation tells the two runs apart. The first run's readers may finish only after the
  // second start, and they must neither emit an exit nor clear the newer run out of `current`.
  auto first = app.agent().generation();
  ASSERT_TRUE(app.call("assistant_stop"));
  ASSERT_TRUE(start());
  auto second = app.agent().generation();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_TRUE(send("still here"));
  ASSERT_TRUE(app.wait_line("echo:still here"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(app.payloads("assistant://exit").empty());
  EXPECT_EQ(app.agent().generation(), second);
  // A start while running changes nothing.
  ASSERT_TRUE(start());
  EXPECT_EQ(app.agent().generation(), second);
  EXPECT_EQ(engine_children(), 1);
}

TEST_F(AgentProcess, StopDuringABlockedSendReturnsAtOnce) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "deaf");
  ASSERT_TRUE(start());
  ASSERT_TRUE(app.wait_line("deaf"));
  // Larger than the pipe: the write blocks, as the child never reads.
  const std::string big(1 << 20, 'x');
  auto blocked = std::async(std::launch::async, [&] { return send(big); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The stop gets a thread of its own so that its wait has a limit: a stop that needed the write
  // lock held by the blocked send would show here as a timeout.
  auto stopped = std::async(std::launch::async, [&] { return app.call("assistant_stop"); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Killing the child closes the read end of the pipe, so the blocked write fails and the send
  // reports it as a write error, not as "not running".
  EXPECT_EQ(blocked.get().error(), "写入助手进程失败");
  EXPECT_TRUE(app.payloads("assistant://exit").empty());
  EXPECT_EQ(engine_children(), 0);
}

// A send blocked on the full pipe holds only its own call: other commands are answered
// meanwhile, and a stop ends the send. (That the dispatcher runs such a body off the window's
// thread is the dispatcher's own test.)
TEST_F(AgentProcess, ABlockedSendHoldsOnlyItsOwnCall) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "deaf");
  ASSERT_TRUE(start());
  ASSERT_TRUE(app.wait_line("deaf"));
  const std::string big(1 << 20, 'x');  // larger than the pipe, which the child never reads
  auto sent = app.start_call("assistant_send", kit::Json{{"line", big}});
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the write is blocked";
  EXPECT_TRUE(app.call("assistant_tasks_load")) << "answered while the send blocks";
  EXPECT_TRUE(app.call("assistant_stop"));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sent.get().error(), "写入助手进程失败");
  EXPECT_EQ(engine_children(), 0);
}

// Everything the agent started ends with it: when it exits by itself, and when it is stopped,
// also the children that moved into a group or session of their own.
TEST_F(AgentProcess, EveryProcessTheAgentStartedEndsWithIt) {
  for (bool exits_itself : {true, false}) {
    SCOPED_TRACE(exits_itself ? "the agent exits by itself" : "the agent is stopped");
    // Each pass has its own file; otherwise the second would find the first one's process ids
    // already there and go on too early.
    const fs::path pids = app.dir.path() / (exits_itself ? "pids-exit" : "pids-stop");
    ScopedEnv mode("FAKE_ENGINE_MODE", "spawn");
    ScopedEnv where("FAKE_ENGINE_PIDS", pids.string());
    // Only the first pass supplies an exit code. In the second the engine is expected to print
    // "spawned" and stay until it is stopped.
    ScopedEnv code("FAKE_ENGINE_CODE", exits_itself ? std::optional<std::string>("4") : std::nullopt);
    // Both passes share one `app`, so the exit is recognised as one more than the count taken
    // before the start.
    const std::size_t exits = app.payloads("assistant://exit").size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(kit::testing::poll_until([&] { return fs::exists(pids); }, std::chrono::seconds{10}));
    std::vector<pid_t> started;
    {
      std::ifstream in(pids);
      for (pid_t p; in >> p;) started.push_back(p);
    }
    ASSERT_EQ(started.size(), 3u);
    if (exits_itself) {
      ASSERT_TRUE(kit::testing::poll_until([&] { return app.payloads("assistant://exit").size() == exits + 1; }));
      EXPECT_EQ(app.payloads("assistant://exit").back(), "4") << "the agent's own exit code";
    } else {
      ASSERT_TRUE(app.wait_line("spawned"));
      ASSERT_TRUE(app.call("assistant_stop"));
    }
    for (pid_t p : started) {
      EXPECT_TRUE(kit::testing::poll_until([&] { return !alive(p); }, std::chrono::seconds{5})) << "pid " << p << " runs on";
      // A survivor has already failed the test; killing it keeps it from running on after the test
      // program.
      if (alive(p)) ::kill(p, SIGKILL);
    }
    EXPECT_EQ(engine_children(), 0);
  }
}

// The application dying (here the shell that started the keeper) ends the agent and what it
// started as well, within a second or two.
TEST(AgentKeeper, TheApplicationsDeathEndsTheAgentAndWhatItStarted) {
  kit::testing::TempDir dir;
  // The build must put the keeper in the same folder as the test program.
  const fs::path keeper = fs::read_symlink("/proc/self/exe").parent_path() / "virelo-agent-keeper";
  ASSERT_TRUE(fs::exists(keeper));
  const fs::path pids = dir / "pids";
  kit::ProcessOptions o;
  o.program = "/bin/sh";
  // After `sh -c` the first argument is $0: $0 is the keeper, $1 the fake engine, $2 the file for
  // the keeper's pid and $3 the engine's pid list. The shell starts the keeper in the background,
  // notes its pid, waits until the list is not empty and exits. That exit is the parent's death
  // under test.
  o.args = {"-c", "\"$0\" \"$1\" & echo $! > \"$2\"; while [ ! -s \"$3\" ]; do sleep 0.01; done", keeper.string(),
            kFake.string(), (dir / "keeper").string(), pids.string()};
  o.env_add = {{"FAKE_ENGINE_MODE", "spawn"}, {"FAKE_ENGINE_PIDS", pids.string()}, {"FAKE_ENGINE_HOLD", "1"}};
  // The keeper inherits the shell's outputs, so captured pipes would stay open after the shell's
  // exit for as long as the keeper or its children held them.
  o.capture_stdout = false;
  o.capture_stderr = false;
  auto ran = kit::run_process(o, std::chrono::seconds{20});
  ASSERT_TRUE(ran && ran->status.success());
  std::vector<pid_t> started;
  {
    std::ifstream in(pids);
    for (pid_t p; in >> p;) started.push_back(p);
    std::ifstream k(dir / "keeper");
    for (pid_t p; k >> p;) started.push_back(p);
  }
  // Three processes listed by the engine plus the keeper itself.
  ASSERT_EQ(started.size(), 4u);
  for (pid_t p : started) {
    EXPECT_TRUE(kit::testing::poll_until([&] { return !alive(p); }, std::chrono::seconds{10})) << "pid " << p << " runs on";
    if (alive(p)) ::kill(p, SIGKILL);
  }
}

TEST_F(AgentProcess, OverlappingStartsLeaveOneChild) {
  ScopedEnv mode("FAKE_ENGINE_MODE", "env");
  std::vector<std::future<app::CommandResult>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return start(); }));
  // The starts that lose the race find the first one's run and must report plain success as well.
  for (auto& s : starts) EXPECT_EQ(s.get(), app::reply_null());
  ASSERT_TRUE(app.wait_line("proxy=[]"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine_children(), 1);
  // Each engine prints its arguments once, so counting that line also finds a second engine that
  // has already ended and that engine_children() would miss.
  int started = 0;
  for (const auto& l : app.lines()) started += l == "args=app-server";
  EXPECT_EQ(started, 1);
}

TEST_F(AgentProcess, RefusedStartsStartNothing) {
  struct Case {
    std::string key, base;
    bool engine;
    // The scheme check is case-sensitive and sees the address before trimming, hence the
    // upper-case and leading-blank cases. The case without an engine deletes the program for good,
    // so it must stay last.
    std::string error;
  } cases[] = {
      {"   ", "http://127.0.0.1:9", true, "还没有填写 API Key"},
      {"sk", "HTTPS://example.com", true, "API 地址必须以 http(s):// 开头"},
      {"sk", " https://example.com", true, "API 地址必须以 http(s):// 开头"},
      {"sk", "https://example.com", false, "助手引擎尚未下载"},
  };
  ScopedEnv mode("FAKE_ENGINE_MODE", "env");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (!c.engine) fs::remove(app.engine_dir() / "codex");
    app.set_assistant([&](AssistantConfig& a) {
      a.api_key = c.key;
      a.base_url = c.base;
    });
    EXPECT_EQ(start().error(), c.error);
    EXPECT_FALSE(app.agent().running());
  }
  EXPECT_EQ(engine_children(), 0);
}

TEST(LineSplitter, SplitsAcrossReads) {
  std::vector<std::string> got;
  LineSplitter s;
  auto take = [&](std::string_view l) { got.emplace_back(l); };
  // "ab" and "c\r" wait until the next read brings "\n"; then "abc\r" loses its one "\r" and gives
  // "abc". The empty line is passed on, "e\r\r" keeps one "\r", and "last" comes out only through
  // finish().
  s.feed("ab", take);
  s.feed("c\r", take);
  s.feed("\nd\n\ne\r\r\nlast", take);
  s.finish(take);
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "d", "", "e\r", "last"}));
}

}  // namespace
}  // namespace assistant
