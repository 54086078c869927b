// The task list on disk and the wake-up commands, through the command seam of a test
// assistant and, for the service, a scripted channel.
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "assistant/keep_awake.h"
#include "assistant/tasks_store.h"
#include "assistant/tasks_wake.h"
#include "kit/fs.h"
#include "kit/json.h"
#include "kit/testing/log_capture.h"
#include "assistant/test_env.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;
using kit::testing::CaptureLogger;
using testing::TestEnv;

// A failed command records a test failure here and yields a null Json, so the caller's comparison
// fails too instead of dereferencing an error.
kit::Json answer(const app::CommandResult& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? kit::Json::parse(r->text) : kit::Json();
}

// Any failed read gives the marker text, so a comparison against the expected bytes fails with a
// readable message rather than stopping on an empty result.
std::string slurp(const fs::path& p) {
  auto t = kit::read_file(p);
  return t ? *t : std::string("<missing>");
}

// Matches on the name's prefix only; the corrupt-file test checks the full pattern itself.
// Directory order is unspecified, so callers look only at an empty result or a single entry.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("assistant-tasks.bad-")) out.push_back(e.path());
  return out;
}

// Each test gets a new fixture and with it a fresh data folder, so no list, temporary or set-aside
// copy carries over from another test.
struct TaskFile : ::testing::Test {
  TestEnv app;
  fs::path file() { return tasks_file(app.data_dir()); }
  void put(std::string_view bytes) { ASSERT_TRUE(kit::write_atomic(file(), bytes)); }
};

// The comparison covers the whole answer, so a stray "warning" member would fail it: a missing
// file is a normal first start, not a damaged list.
TEST_F(TaskFile, NoFileIsTheEmptyListAndCreatesNone) {
  EXPECT_EQ(answer(app.call("assistant_tasks_load")), kit::Json::parse(R"({"version":1,"tasks":[]})"));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TaskFile, ARoundTripKeepsEveryMember) {
  // The sample mixes members with made-up names at the top level, inside settings and inside a
  // task, plus a fraction, a null and non-ASCII text. Equality after the load shows that saving
  // passes the document through instead of rebuilding it from known fields.
  const kit::Json data = kit::Json::parse(R"({
    "version": 1,
    "settings": {"wake": true, "later": {"x": [1, 2.5, null]}},
    "tasks": [{"id": "t1", "title": "日报", "schedule": {"kind": "daily", "time": "09:00"}, "unknown": "kept"}],
    "cards": {"call-1": {"state": "done", "taskId": "t1"}},
    "future_member": "也留着"
  })");
  ASSERT_EQ(answer(app.call("assistant_tasks_save", {{"data", data}})), kit::Json(nullptr));
  EXPECT_EQ(answer(app.call("assistant_tasks_load")), data);
  // Pretty JSON with two-space indentation, and no temporary left beside it.
  EXPECT_EQ(slurp(file()), kit::pretty_json(data));
  EXPECT_FALSE(fs::exists(tasks_temp_file(app.data_dir())));
}

TEST_F(TaskFile, CorruptFilesAreSetAsideOnceWithAWarning) {
  // One case for each way to be damaged: not JSON, JSON but not an object, "tasks" of the wrong
  // type, "tasks" absent, and an empty file.
  const char* cases[] = {"not json at all", "[1, 2]", R"({"version":1,"tasks":{"a":1}})", R"({"version":1})", ""};
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    // Clears the previous case's copy, so the count of one below belongs to this load alone.
    for (const auto& old : set_aside_files(app.data_dir())) fs::remove(old);
    put(bytes);
    CaptureLogger::get().clear();
    // The clock is read on both sides of the load because the stamp in the file name is taken
    // somewhere between. With before = 100 and after = 101, either 100 or 101 passes, so a second
    // ticking over does not break the test.
    const std::int64_t before = kit::unix_now();
    kit::Json got = answer(app.call("assistant_tasks_load"));
    const std::int64_t after = kit::unix_now();

    auto aside = set_aside_files(app.data_dir());
    ASSERT_EQ(aside.size(), 1u);
    std::smatch m;
    const std::string name = aside[0].filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(assistant-tasks\.bad-(\d+)\.json)"))) << name;
    const std::int64_t stamp = std::stoll(m[1]);
    EXPECT_TRUE(stamp >= before && stamp <= after);
    // The copy must hold the original bytes, since it is all the user has left to recover the list
    // from.
    EXPECT_EQ(slurp(aside[0]), bytes);
    EXPECT_FALSE(fs::exists(file()));

    EXPECT_EQ(got["version"], 1);
    EXPECT_EQ(got["tasks"], kit::Json::array());
    // The warning carries the full path of the copy, which is why the expected text is built from
    // the file found on disk.
    EXPECT_EQ(got["warning"], "定时任务清单读不出来，已另存为 " + aside[0].string() + "，从空清单开始");
    auto lines = CaptureLogger::get().lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN virelo_desktop_lib::tasks 定时任务清单坏了，已挪到 " + aside[0].string()),
              lines.end());

    // The next load finds no file: the plain empty list.
    EXPECT_EQ(answer(app.call("assistant_tasks_load")), kit::Json::parse(R"({"version":1,"tasks":[]})"));
  }
}

TEST_F(TaskFile, BytesThatAreNotUtf8FailAndStay) {
  // The bytes ff and fe never occur in UTF-8, while the JSON around them is well formed, so the
  // encoding is the only thing wrong with this file.
  const std::string bytes = std::string(R"({"version":1,"tasks":[{"title":")") + "\xff\xfe" + "\"}]}";
  put(bytes);
  auto r = app.call("assistant_tasks_load");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读不了定时任务清单：")) << r.error();
  // Unlike damaged JSON, this counts as a read failure: the command answers an error, and the file
  // stays in place under its own name with nothing set aside.
  EXPECT_EQ(slurp(file()), bytes);
  EXPECT_TRUE(set_aside_files(app.data_dir()).empty());
}

TEST_F(TaskFile, AnUnreadableFileFailsAndStays) {
  put(R"({"version":1,"tasks":[]})");
  // A folder in its place cannot be read as a file, even by root.
  fs::remove(file());
  fs::create_directory(file());
  auto r = app.call("assistant_tasks_load");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读不了定时任务清单：")) << r.error();
  // Still a folder at the same path: a failed read must not move or replace what is there.
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(TaskFile, SavesThatAreNotATaskListAreRefusedAndLeaveTheFile) {
  const std::string kept = kit::pretty_json(kit::Json::parse(R"({"version":1,"tasks":[{"id":"a"}]})"));
  put(kept);
  // Valid JSON in every case, but none is an object whose "tasks" is an array. The last one shows
  // that a null "tasks" does not pass for an empty list.
  const char* refused[] = {R"({"version":1})", R"({"tasks":{"id":"a"}})", R"([])", R"("tasks")", "null", R"({"tasks":null})"};
  for (const char* data : refused) {
    auto r = app.call("assistant_tasks_save", {{"data", kit::Json::parse(data)}});
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error(), "定时任务清单格式不对") << data;
    EXPECT_EQ(slurp(file()), kept);
  }
  // Leaving `data` out altogether is caught as an argument error with its own message, whereas the
  // explicit null above gets as far as the format check.
  auto missing = app.call("assistant_tasks_save", kit::Json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid args `data` for command `assistant_tasks_save`")) << missing.error();
}

TEST_F(TaskFile, AFailedWriteAnswersTheStorageErrorAndKeepsTheOldList) {
  const std::string kept = kit::pretty_json(kit::Json::parse(R"({"version":1,"tasks":[]})"));
  put(kept);
  // The temporary name taken by a folder: the write cannot create it.
  fs::create_directory(tasks_temp_file(app.data_dir()));
  auto r = app.call("assistant_tasks_save", {{"data", kit::Json::parse(R"({"version":1,"tasks":[{"id":"b"}]})")}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("存不下定时任务：")) << r.error();
  // The error names the temporary file, the path that was actually blocked, and the list itself is
  // never opened for writing.
  EXPECT_NE(r.error().find("assistant-tasks.json.tmp"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(file()), kept);
}

// ---- Wake-ups --------------------------------------------------------------------------------

struct ScriptedService {
  bool installed = true;
  // The service's answer to one wake-up request: none, or its refusal.
  std::function<kit::Status(std::optional<std::int64_t> at)> answer = [](std::optional<std::int64_t>) {
    return kit::Status{};
  };
  // One request as it reached the link, kept so tests can check both the time and which limit was
  // asked for.
  struct Sent {
    std::optional<std::int64_t> at;
    bool at_exit = false;
  };
  std::vector<Sent> sent;
  // The service as the application's link hands it to the assistant, over the scripted answers.
  ServiceLink channel() {
    // The lambdas hold `this`, so the link must not outlive the ScriptedService. They read
    // `installed` and `answer` at call time, so a test may change either after building the link.
    ServiceLink link;
    link.installed = [this] { return installed; };
    link.schedule_wake = [this](std::optional<std::int64_t> at, bool at_exit) -> kit::Status {
      // Recorded before the answer is worked out, so refused requests are counted as well.
      sent.push_back({at, at_exit});
      return answer(at);
    };
    return link;
  }
};

struct TaskWake : ::testing::Test {
  std::atomic<bool> wake_pending{false};
  ScriptedService service;
};

TEST_F(TaskWake, WithoutTheServiceNothingIsAskedAndNothingIsPending) {
  service.installed = false;
  WakeAnswer a = assistant_wake_at(service.channel(), 1'900'000'000, wake_pending);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason, "needs_service");
  EXPECT_TRUE(service.sent.empty());
  EXPECT_FALSE(wake_pending.load());
  // Compared as text rather than parsed, which also pins the order of the members.
  EXPECT_EQ(wake_answer_json(a).dump(), R"({"ok":false,"how":"service","reason":"needs_service"})");
}

TEST_F(TaskWake, AnswersAndThePendingFlag) {
  // Each row sets the flag, sends one request and checks the flag again. In "failed schedule still
  // pending" it goes from false to true although the service refused, because it is raised before
  // the request. In "failed cancel keeps it" it stays true, because only a successful cancel
  // lowers it.
  struct Case {
    const char* name;
    std::optional<std::int64_t> at;
    std::optional<std::string> error;  // the service's refusal, none for success
    bool pending_before;
    bool ok;
    std::optional<std::string> reason;
    bool pending_after;
  } cases[] = {
      {"scheduled", 1'900'000'000, std::nullopt, false, true, std::nullopt, true},
      {"failed schedule still pending", 1'900'000'000, "唤醒时间不在接下来两周内", false, false, "唤醒时间不在接下来两周内", true},
      {"older service", 1'900'000'000, "请求格式错误: unknown variant `schedule_wake`", false, false, "needs_update", true},
      {"older service, other words", 1'900'000'000, "unknown variant `schedule_wake`, expected one of", false, false, "needs_update", true},
      {"cancelled", std::nullopt, std::nullopt, true, true, std::nullopt, false},
      {"failed cancel keeps it", std::nullopt, "系统服务超时", true, false, "系统服务超时", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wake_pending.store(c.pending_before);
    service.sent.clear();
    // Captures the row by reference; the answer is replaced on the next pass before it is called
    // again.
    service.answer = [&](std::optional<std::int64_t>) -> kit::Status {
      if (c.error) return kit::fail(*c.error);
      return {};
    };
    WakeAnswer a = assistant_wake_at(service.channel(), c.at, wake_pending);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(wake_pending.load(), c.pending_after);
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].at, c.at);
    EXPECT_FALSE(service.sent[0].at_exit) << "a wake-up the user asked for takes the service's usual limit";
  }
}

// The outer context comes first, then the cause after a colon, so the user sees both.
TEST_F(TaskWake, TheChainOfAFailureIsTheReason) {
  service.answer = [](std::optional<std::int64_t>) -> kit::Status {
    return kit::fail(kit::Error("connection refused").context("系统服务未响应"));
  };
  EXPECT_EQ(assistant_wake_at(service.channel(), 1'900'000'000, wake_pending).reason, "系统服务未响应: connection refused");
}

TEST_F(TaskWake, TheExitCancelUsesTheShortLimit) {
  ASSERT_TRUE(cancel_wake(service.channel()));
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_EQ(service.sent[0].at, std::nullopt);
  EXPECT_TRUE(service.sent[0].at_exit) << "the exit path asks with its short limit";
}

TEST(WakeCommand, MalformedTimesAreArgumentErrorsBeforeAnythingElse) {
  TestEnv app;
  auto& wake_pending = app.tasks().wake_pending;
  // Negative, fractional, text and boolean. This environment has no service, so a well-formed time
  // would be answered with "needs_service"; getting an argument error instead shows that the
  // argument is checked first.
  for (const char* at : {"-1", "1.5", "\"soon\"", "true"}) {
    auto r = app.call("assistant_wake_at", {{"at", kit::Json::parse(at)}});
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(r.error().starts_with("invalid args `at` for command `assistant_wake_at`")) << r.error();
    EXPECT_FALSE(wake_pending.load());
  }
}

TEST(WakeCommand, WithoutTheServiceTheCommandAnswersNeedsService) {
  TestEnv app;  // its service is not installed
  auto& wake_pending = app.tasks().wake_pending;
  // The command itself succeeds; the refusal travels inside its JSON as "ok": false.
  EXPECT_EQ(answer(app.call("assistant_wake_at", {{"at", kit::unix_now() + 3600}})),
            kit::Json::parse(R"({"ok":false,"how":"service","reason":"needs_service"})"));
  EXPECT_FALSE(wake_pending.load());
  EXPECT_TRUE(app.wake_requests.empty());
}

}  // namespace
}  // namespace assistant
