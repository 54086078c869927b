// The real agent (the pinned engine package) through the assistant commands, against the test
// model service: its answer to initialize, a whole turn with a tool call, and where it connects.
// Its home and TMPDIR lie in the build tree: its sandboxed commands fail under /tmp.
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/test_support.h"
#include "kit/fs.h"
#include "kit/process.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;

using testing::AssistantApp;
using testing::ModelService;
using testing::ScopedEnv;

// Each test starts the engine with assistant_start, writes JSON requests as single lines through
// assistant_send, and searches the lines AssistantApp has collected for answers and notifications.
// The order is the same throughout: initialize, the initialized notification, thread/start, then
// turns or tool calls that carry the thread's id. request() builds on wait_for(), which scans from
// the first collected line, so request ids must not repeat within a test. A missing engine or tool
// skips a test instead of failing it.
const fs::path kScratch = VIRELO_AGENT_SCRATCH;

// The members are constructed before SetUp runs, so the environment variables are already in place
// there. SetUp starts no agent, which lets a test still swap the engine or a variable before it
// calls assistant_start.
class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running.
    if (!fs::is_regular_file(VIRELO_AGENT_BINARY)) GTEST_SKIP() << "the engine package is not installed (scripts/setup)";
    // With the default action, a write to a pipe whose reader has ended would kill the test
    // process; ignored, the write fails with EPIPE instead.
    kit::ignore_sigpipe();
    // ScopedEnv gets only path strings, so the folders behind TMPDIR and HOME are made here,
    // before a process can need them.
    fs::create_directories(base.path() / "tmp");
    fs::create_directories(base.path() / "home");
    app.install_engine(VIRELO_AGENT_BINARY, true);
    app.set_assistant([&](AssistantConfig& a) {
      a.base_url = service.base();
      a.api_key = "sk-agent";
      a.model = "gpt-testbed";
      // This folder is not made here: start_assistant creates the working directory before it
      // spawns the engine.
      a.cwd = (base.path() / "work").string();
    });
  }

  // Sends one request and waits for the line that answers it.
  std::optional<kit::Json> request(int id, const std::string& method, const kit::Json& params,
                                   std::chrono::seconds limit = std::chrono::seconds{60}) {
    kit::Json msg{{"id", id}, {"method", method}, {"params", params}};
    // A refused send returns none at once, without using up the time limit.
    if (!app.call("assistant_send", {{"line", msg.dump()}})) return std::nullopt;
    // The id alone does not mark an answer: the engine can send requests of its own with the same
    // number, but those carry a method.
    return wait_for([&](const kit::Json& j) { return j.contains("id") && j["id"] == id && !j.contains("method"); }, limit);
  }
  // Returns the first match among all lines so far, even one that arrived before the call, and
  // none once the limit passes. It rescans every 20 ms.
  std::optional<kit::Json> wait_for(const std::function<bool(const kit::Json&)>& pred, std::chrono::seconds limit) {
    std::optional<kit::Json> found;
    kit::testing::poll_until([&] {
      for (const auto& line : app.lines()) {
        // With exceptions off, a line that is not JSON parses to a discarded value and is passed
        // over.
        auto j = kit::Json::parse(line, nullptr, false);
        if (!j.is_discarded() && pred(j)) {
          found = j;
          return true;
        }
      }
      return false;
    }, limit, std::chrono::milliseconds(20));
    return found;
  }

  // The order of these members matters. base comes first because the ScopedEnv initialisers read
  // its path, and destruction runs backwards: the app goes before the model service its agent
  // talks to, and the directory goes last.
  kit::testing::TempDir base{"agent", kScratch};
  ScopedEnv tmp{"TMPDIR", (base.path() / "tmp").string()};
  ScopedEnv home{"HOME", (base.path() / "home").string()};
  // The fixture never creates this folder; the browser and image test overrides the variable with
  // the source tree.
  ScopedEnv resources{"VIRELO_RESOURCE_DIR", (base.path() / "no-resources").string()};
  ModelService service;
  AssistantApp app{kScratch};
};

TEST_F(RealAgent, AnswersInitializeAndRunsATurnWithATool) {
  ASSERT_TRUE(app.call("assistant_start"));
  auto init = request(1, "initialize", {{"clientInfo", {{"name", "virelo"}, {"version", "1.1.1"}}}});
  ASSERT_TRUE(init) << "no answer to initialize";
  ASSERT_TRUE((*init).contains("result")) << init->dump();
  // The expected home lies in the app's directory while HOME points into base, so a match rules
  // out a home derived from HOME.
  EXPECT_EQ((*init)["result"]["codexHome"], (app.dir.path() / "codex").string());
  // The engine's lines leave out the version member that JSON-RPC 2.0 prescribes.
  EXPECT_FALSE(init->contains("jsonrpc"));
  // A notification has no id and gets no answer, so it is sent directly; request() would wait out
  // its limit.
  ASSERT_TRUE(app.call("assistant_send", {{"line", R"({"method":"initialized"})"}}));
  auto thread = request(2, "thread/start", kit::Json::object());
  ASSERT_TRUE(thread && thread->contains("result")) << (thread ? thread->dump() : "none");
  std::string id = (*thread)["result"]["thread"]["id"];
  // The bracketed text makes the model service script a tool call. The engine runs the echo and
  // hands its output back to the model in a further request.
  auto turn = request(3, "turn/start",
                      {{"threadId", id}, {"input", {{{"type", "text"}, {"text", "看看 [[exec:echo agent-tool-ran]]"}}}}});
  ASSERT_TRUE(turn && turn->contains("result")) << (turn ? turn->dump() : "none");
  // The answer to turn/start does not mean the turn is over; the end comes as a notification of
  // its own.
  auto done = wait_for([](const kit::Json& j) { return j.value("method", "") == "turn/completed"; }, std::chrono::seconds{90});
  ASSERT_TRUE(done);
  std::string answer;
  // The answer arrives in pieces, and a phrase may be split between two of them, so they are
  // joined before the search.
  for (const auto& line : app.lines()) {
    auto j = kit::Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("method", "") == "item/agentMessage/delta") answer += j["params"]["delta"].get<std::string>();
  }
  EXPECT_NE(answer.find("命令输出："), std::string::npos) << answer;
  EXPECT_NE(answer.find("agent-tool-ran"), std::string::npos) << answer;
  auto log = service.log();
  // One request brings the tool call and a second returns its output, hence at least two.
  ASSERT_GE(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r["path"], "/v1/responses");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer sk-agent");
  }
  ASSERT_TRUE(app.call("assistant_stop"));
  // An exit event would arrive with a delay, so an immediate check would prove nothing. A
  // requested stop must not be reported as an exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(app.payloads("assistant://exit").empty());
}

// The agent reaches nothing but loopback: every connect() it and its children make, traced.
TEST_F(RealAgent, ConnectsToLoopbackOnly) {
  if (!fs::is_regular_file("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed (scripts/setup)";
  const fs::path trace = base.path() / "trace";
  {
    // strace can be installed and still be denied ptrace, as in some containers. A trial run on
    // /bin/true tells that case apart from a real failure.
    kit::ProcessOptions probe;
    probe.program = "/usr/bin/strace";
    probe.args = {"-f", "-o", "/dev/null", "/bin/true"};
    auto ran = kit::run_process(probe, std::chrono::seconds(20));
    if (!ran || !ran->status.success()) GTEST_SKIP() << "ptrace is not permitted here: " << (ran ? ran->err : ran.error().chain());
  }
  // The engine, wrapped: strace runs it with the same arguments and environment.
  const fs::path wrapper = base.path() / "traced-codex";
  // exec replaces the shell with strace, and the quoted "$@" passes the engine's arguments on
  // unsplit. -f follows child processes, so their connections land in the same trace.
  ASSERT_TRUE(kit::write_atomic(wrapper,
                                "#!/bin/sh\nexec /usr/bin/strace -f -qq -e trace=connect -o '" + trace.string() + "' '" +
                                    std::string(VIRELO_AGENT_BINARY) + "' \"$@\"\n",
                                0755));
  // Replaces the engine that SetUp installed, so it must come before assistant_start.
  app.install_engine(wrapper);
  ASSERT_TRUE(app.call("assistant_start"));
  ASSERT_TRUE(request(1, "initialize", {{"clientInfo", {{"name", "virelo"}, {"version", "1.1.1"}}}}));
  ASSERT_TRUE(app.call("assistant_send", {{"line", R"({"method":"initialized"})"}}));
  auto thread = request(2, "thread/start", kit::Json::object());
  ASSERT_TRUE(thread && thread->contains("result"));
  std::string id = (*thread)["result"]["thread"]["id"];
  ASSERT_TRUE(request(3, "turn/start", {{"threadId", id}, {"input", {{{"type", "text"}, {"text", "你好"}}}}}));
  ASSERT_TRUE(wait_for([](const kit::Json& j) { return j.value("method", "") == "turn/completed"; }, std::chrono::seconds{90}));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what it does once idle counts too
  ASSERT_TRUE(app.call("assistant_stop"));
  auto text = kit::read_file(trace);
  ASSERT_TRUE(text) << "no trace written";
  int inet = 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("connect(") == std::string::npos) continue;
    // The substring also matches AF_INET6, so both IP families are checked.
    if (line.find("AF_INET") == std::string::npos) continue;  // unix sockets are local
    ++inet;
    bool loopback = line.find("inet_addr(\"127.") != std::string::npos || line.find("\"::1\"") != std::string::npos ||
                    line.find("inet_pton(AF_INET6, \"::1\"") != std::string::npos;
    EXPECT_TRUE(loopback) << line;
  }
  // Without this an empty trace would pass the test.
  EXPECT_GT(inet, 0) << "the trace saw no connection to the model service";
}

// With Node.js and the resource folder, the agent runs the browser and image servers the
// configuration names, and lists their tools.
TEST_F(RealAgent, StartsTheBrowserAndImageServers) {
  const fs::path node = fs::canonical(VIRELO_NODE);
  // start_assistant looks node up through component_file, so the link must be in the engine folder
  // before the start.
  fs::create_symlink(node, app.engine_dir() / "node");
  ScopedEnv res("VIRELO_RESOURCE_DIR", VIRELO_SOURCE_DIR);
  if (!fs::is_regular_file(fs::path(VIRELO_SOURCE_DIR) / "resources/mcp/playwright/node_modules/@playwright/mcp/cli.js"))
    GTEST_SKIP() << "the browser MCP package is not installed (scripts/setup)";
  ASSERT_TRUE(app.call("assistant_start"));
  ASSERT_TRUE(request(1, "initialize", {{"clientInfo", {{"name", "virelo"}, {"version", "1.1.1"}}}}));
  ASSERT_TRUE(app.call("assistant_send", {{"line", R"({"method":"initialized"})"}}));
  std::optional<kit::Json> listed;
  std::set<std::string> tools;
  // The servers come up in their own time, so early lists may lack tools. Ids 2 to 39 allow 38
  // attempts, each with a fresh id because wait_for would otherwise find an older answer.
  for (int id = 2; id < 40 && !(tools.count("generate_image") && tools.count("browser_navigate")); ++id) {
    listed = request(id, "mcpServerStatus/list", kit::Json::object());
    ASSERT_TRUE(listed && listed->contains("result")) << (listed ? listed->dump() : "none");
    // Cleared each round, so that both tools must appear in one and the same answer.
    tools.clear();
    const kit::Json servers = (*listed)["result"].value("data", kit::Json::array());
    for (const auto& server : servers) {
      const kit::Json listed_tools = server.value("tools", kit::Json::object());
      for (auto it = listed_tools.begin(); it != listed_tools.end(); ++it) tools.insert(it.key());
    }
    if (!(tools.count("generate_image") && tools.count("browser_navigate"))) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(tools.count("generate_image"));
  EXPECT_TRUE(tools.count("browser_navigate"));

  // The image server draws through the model service into the image folder; a name from the
  // model cannot leave that folder.
  auto thread = request(50, "thread/start", kit::Json::object());
  ASSERT_TRUE(thread && thread->contains("result"));
  // Ids 50 and 51 lie above the loop's range, so no earlier answer can match them.
  auto drawn = request(51, "mcpServer/tool/call",
                       {{"server", "imagegen"}, {"threadId", (*thread)["result"]["thread"]["id"]}, {"tool", "generate_image"},
                        {"arguments", {{"prompt", "一只猫"}, {"name", "../../escape"}}}});
  ASSERT_TRUE(drawn && drawn->contains("result")) << (drawn ? drawn->dump() : "none");
  const fs::path images = base.path() / "work" / "图片";
  EXPECT_TRUE(fs::is_regular_file(images / "escape.png")) << drawn->dump();
  // From base/work/图片 the name "../../escape" climbs two levels to base, so this is where the file
  // would land if the name were used as given.
  EXPECT_FALSE(fs::exists(base.path() / "escape.png"));
  auto png = kit::read_file(images / "escape.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  bool asked = false;
  // Stays false when no image request was logged; otherwise the last one decides.
  for (const auto& r : service.log())
    if (r["path"] == "/v1/images/generations") asked = r["headers"]["authorization"] == "Bearer sk-agent";
  EXPECT_TRUE(asked);

  // The agent ending by itself takes its MCP servers along (they run in process groups of
  // their own, which the agent's group does not reach).
  const auto keeper = app.agent().pid();
  ASSERT_TRUE(keeper);
  // The snapshot is taken while the agent lives; once it and the keeper have ended there is no
  // tree left to walk.
  std::vector<pid_t> started = testing::descendants(*keeper);
  started.push_back(*keeper);
  pid_t agent = 0;
  int servers = 0;
  for (pid_t p : started) {
    auto info = testing::proc_info(p);
    if (!info) continue;
    if (info->comm == "codex") agent = p;
    servers += info->comm.starts_with("node");
  }
  // This must stop the test when no agent was found: kill() with pid 0 signals the caller's whole
  // process group.
  ASSERT_GT(agent, 0);
  EXPECT_GE(servers, 2) << "the browser and image servers";
  ::kill(agent, SIGKILL);
  // The keeper ends after clearing away its children, so the exit event marks when the snapshot
  // can be checked. Its cleanup is bounded at about 10 seconds, which the 20 here leave room for.
  ASSERT_TRUE(kit::testing::poll_until([&] { return !app.payloads("assistant://exit").empty(); }, std::chrono::seconds{20}));
  for (pid_t p : started)
    EXPECT_FALSE(testing::alive(p)) << p << " (" << testing::proc_info(p).value_or(testing::ProcInfo{}).comm << ") runs on";
}

// The test model service's scripted turns as the agent shows them: a reasoning summary with
// token usage, and a slow answer that an interrupt ends.
TEST_F(RealAgent, ReasoningUsageAndAnInterruptedSlowAnswer) {
  ASSERT_TRUE(app.call("assistant_start"));
  ASSERT_TRUE(request(1, "initialize", {{"clientInfo", {{"name", "virelo"}, {"version", "1.1.1"}}}}));
  ASSERT_TRUE(app.call("assistant_send", {{"line", R"({"method":"initialized"})"}}));
  auto thread = request(2, "thread/start", kit::Json::object());
  ASSERT_TRUE(thread && thread->contains("result"));
  std::string id = (*thread)["result"]["thread"]["id"];
  // The name is captured by value because the returned predicate outlives the call that made it.
  auto method_is = [](std::string m) { return [m](const kit::Json& j) { return j.value("method", "") == m; }; };
  ASSERT_TRUE(request(3, "turn/start", {{"threadId", id}, {"input", {{{"type", "text"}, {"text", "[[reason]] 想一想"}}}}}));
  ASSERT_TRUE(wait_for(method_is("turn/completed"), std::chrono::seconds{60}));
  // By now the turn is complete and its notifications are already collected, so a second is
  // enough.
  auto summary = wait_for(method_is("item/reasoning/summaryTextDelta"), std::chrono::seconds{1});
  EXPECT_TRUE(summary);
  auto usage = wait_for(method_is("thread/tokenUsage/updated"), std::chrono::seconds{1});
  ASSERT_TRUE(usage);
  EXPECT_GT((*usage)["params"]["tokenUsage"]["total"]["totalTokens"].get<std::int64_t>(), 0);

  auto slow = request(4, "turn/start", {{"threadId", id}, {"input", {{{"type", "text"}, {"text", "[[slow]] 慢慢说"}}}}});
  ASSERT_TRUE(slow && slow->contains("result"));
  std::string turn = (*slow)["result"]["turn"]["id"];
  // Waiting for the first piece of this turn's answer makes sure the interrupt lands while the
  // answer is being streamed.
  ASSERT_TRUE(wait_for([&](const kit::Json& j) {
    return j.value("method", "") == "item/agentMessage/delta" && j["params"].value("turnId", "") == turn;
  }, std::chrono::seconds{60}));
  ASSERT_TRUE(request(5, "turn/interrupt", {{"threadId", id}, {"turnId", turn}}));
  // The first turn's turn/completed is still among the lines, so the turn id must be compared as
  // well.
  auto ended = wait_for([&](const kit::Json& j) {
    return j.value("method", "") == "turn/completed" && j["params"]["turn"].value("id", "") == turn;
  }, std::chrono::seconds{30});
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["params"]["turn"]["status"], "interrupted");
}

}  // namespace
}  // namespace assistant
