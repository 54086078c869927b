/*
 * Checks the path of a command call from the joined table through dispatch_command to its single
 * answer, and the argument readers that command bodies rely on. Dispatcher tests run against a
 * TestApp, and several rebuild its table through install_commands with rows of their own before
 * calling them. Reader cases need no application: they build a CommandArgs by hand and compare the
 * exact error message. Answers come from runtime workers, so tests that dispatch directly wait on
 * a future or poll an atomic counter before they look at results. The captured log is shared, so
 * tests that search it clear it first.
 */
#include "app/dispatcher.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kit/testing/testing.h"
#include "kit/ui_thread.h"

#include "test_app.h"
#include "proxy/proxy.h"
#include "kit/testing/log_capture.h"

namespace app {
namespace {

using kit::testing::CaptureLogger;
using testing::TestApp;

kit::Json J(const char* text) { return kit::Json::parse(text); }

TEST(Dispatcher, UnknownOrMiscasedNamesAreNotCommands) {
  TestApp t;
  // Lookup compares exact bytes, so a changed case, a trailing space or one more letter misses
  // `get_status`. The empty name is looked up like the others.
  for (const char* name : {"Get_status", "get_status ", "get_statuss", "connect2", "", "Command"}) {
    bool answered = false;
    // A miss returns before a job is posted or the resolver is handed on, so a plain bool captured
    // by reference is enough here.
    EXPECT_FALSE(dispatch_command(t.handle, CommandCall{name, kit::Json::object(), "main", [&](CommandResult) { answered = true; }}))
        << name;
    EXPECT_FALSE(answered) << "the shell answers unknown names, not the dispatcher";
  }
}

// The body ignores its arguments and answers `text` unchanged. The JSON check comes later, in
// OnceResolver, so a row built here can also carry malformed text to it.
CommandRow answering(std::string name, std::string text) {
  return sync_row(std::move(name), [text](const CommandArgs&) { return CommandResult(JsonText{text}); });
}

// A name given twice, within one subsystem's rows or across two, or a row without its body:
// the table is refused with the name in a logged error, and the application keeps none.
TEST(Dispatcher, JoinRefusesATableItCannotAnswerFrom) {
  struct Case {
    const char* name;
    // The outer vector holds one entry per subsystem list, which is what tells a repeat within one
    // list from a repeat across two.
    std::vector<CommandRows> more;
    const char* error;
  };
  // join puts all the lists into one vector before it indexes them, so the three repeats end at
  // the same failed emplace. `get_status` clashes because install_commands places the
  // application's own rows ahead of `more`. `x_empty` is marked async with both bodies empty, so
  // the check of row.async refuses it.
  const Case cases[] = {
      {"another subsystem's name", {{answering("get_status", "1")}}, "command `get_status` is given twice"},
      {"twice in one list", {{answering("x_one", "1"), answering("x_one", "2")}}, "command `x_one` is given twice"},
      {"twice across two lists", {{answering("x_two", "1")}, {answering("x_two", "2")}}, "command `x_two` is given twice"},
      {"no body", {{CommandRow{"x_empty", Runs::async, {}, {}}}}, "command `x_empty` has no body"},
  };
  auto& log = CaptureLogger::get();
  for (const auto& c : cases) {
    TestApp t;
    // A refused install returns before it assigns app.commands, so a table already there would
    // survive and the checks below would find it.
    t.handle.commands.reset();
    log.clear();
    auto joined = install_commands(t.handle, c.more);
    ASSERT_FALSE(joined) << c.name;
    // message() gives only the outer context that install_commands adds; the cause from join, with
    // the command's name, has to be looked for in chain().
    EXPECT_EQ(joined.error().message(), "无法建立命令表") << c.name;
    EXPECT_NE(joined.error().chain().find(c.error), std::string::npos) << joined.error().chain();
    EXPECT_FALSE(t.handle.commands) << c.name;
    bool logged = false;
    for (const auto& line : log.lines())
      logged |= line.starts_with("ERROR") && line.find(c.error) != std::string::npos;
    EXPECT_TRUE(logged) << c.name;
    // With no table, dispatch_command treats every name as unknown, even one that the
    // application's own rows provide.
    EXPECT_FALSE(t.call("get_status")) << "no table, no command: " << c.name;
  }
}

// Each subsystem's rows reach the dispatcher through the one joined table: the core's sync
// commands answer at once, proxy control's run as tasks, and a further list's rows answer
// too.
TEST(Dispatcher, JoinedRowsOfEverySubsystemAnswer) {
  TestApp t;
  // This builds a whole new table from the application's rows plus the extra list, so the built-in
  // commands looked up below are still present.
  ASSERT_TRUE(install_commands(t.handle, {{answering("x_extra", "[1,2]")}}));
  // An ASSERT, because the next line dereferences the pointer that find returns.
  ASSERT_NE(t.handle.commands->find("get_status"), nullptr);
  EXPECT_EQ(t.handle.commands->find("get_status")->runs, Runs::sync);
  ASSERT_NE(t.handle.commands->find("test_latency"), nullptr);
  EXPECT_EQ(t.handle.commands->find("test_latency")->runs, Runs::async);
  auto extra = t.call("x_extra");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->text, "[1,2]");
  // An async row of proxy control, answered from a task: not connected.
  auto latency = t.call("test_latency");
  ASSERT_FALSE(latency);
  // A failed result alone would not show that the command itself answered, so these two
  // placeholder texts are ruled out as well.
  EXPECT_NE(latency.error(), "<no answer>");
  EXPECT_NE(latency.error(), "<not found>");
}

// A body's answer goes to the page as the text it wrote; text that is not one whole JSON
// document is a logged error and a rejected call, never passed on and never null.
TEST(Dispatcher, AnswerTextThatIsNotJsonIsRejected) {
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  };
  // The first case puts `z` before `a`, so parsing and writing the answer again with sorted keys
  // would show up as a difference. The NUL case needs the explicit length 5: built from the bare
  // literal, the string would stop at the NUL and leave `{}`, which is valid.
  const Case cases[] = {
      {"ordered members", R"({"z":1,"a":[true,null],"m":"é"})", true},
      {"a bare value", "null", true},
      {"empty", "", false},
      {"cut short", R"({"phase":"idle")", false},
      {"two documents", "[1] [2]", false},
      {"a NUL and more after a document", std::string("{}\0{}", 5), false},
      {"single quotes", "{'a':1}", false},
  };
  auto& log = CaptureLogger::get();
  for (const auto& c : cases) {
    TestApp t;
    ASSERT_TRUE(install_commands(t.handle, {{answering("x_text", c.text)}}));
    // Cleared after the install, so that only lines logged by the call itself can satisfy the
    // search below.
    log.clear();
    auto r = t.call("x_text");
    if (c.passes) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->text, c.text) << "byte for byte: " << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "内部错误：命令 x_text 的回答不是有效的 JSON") << c.name;
    bool logged = false;
    for (const auto& line : log.lines())
      logged |= line.starts_with("ERROR") && line.find("command x_text answered text that is not JSON") != std::string::npos;
    EXPECT_TRUE(logged) << c.name;
  }
}

// The calling thread stands for the window's: a sync body that blocks runs on the blocking
// pool, dispatch returns at once, and other calls are answered while it waits.
TEST(Dispatcher, SyncBodiesRunOffTheCallingThread) {
  TestApp t;
  // Holds the body inside its wait until the test calls set_value, so the length of the block does
  // not depend on timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  ASSERT_TRUE(install_commands(t.handle, {{sync_row("x_block", [&](const CommandArgs&) -> CommandResult {
                                 // Recorded before the wait, and read by the test only after the
                                 // answer has arrived.
                                 on_caller = std::this_thread::get_id() == caller;
                                 released.wait();
                                 return reply_null();
                               })}}));
  // Marks this thread as the window's for the length of the test; the mark is taken off at the end
  // because later tests run on the same thread.
  kit::mark_ui_thread();
  // Resolver is a std::function, which needs a copyable callable, and std::promise can only be
  // moved; the shared_ptr makes the lambda copyable.
  auto answered = std::make_shared<std::promise<CommandResult>>();
  auto blocked = answered->get_future();
  // If the body ran inside this call, the test would hang here, since the promise it waits for is
  // set only further down.
  ASSERT_TRUE(dispatch_command(t.handle, CommandCall{"x_block", kit::Json::object(), "main",
                                                     [answered](CommandResult r) { answered->set_value(std::move(r)); }}));
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the body still waits";
  // Lanes belong to rows, so a call of another command does not queue behind the blocked
  // `x_block`; it needs only a free thread.
  auto logs = t.call("get_logs");
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(logs->text, "[]") << "answered while the other body blocks";
  release.set_value();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocked.get()->text, "null");
  // The flag also starts out false, so it means something only now that the answer proves the body
  // ran.
  EXPECT_FALSE(on_caller);
  kit::mark_ui_thread(false);
}

// Calls of one sync command run in the order they were dispatched, one at a time (the page
// writes the agent's lines back to back), however the pool's threads are free.
TEST(Dispatcher, CallsOfOneSyncCommandKeepTheirOrder) {
  TestApp t;
  std::mutex mu;
  std::vector<std::uint64_t> ran;
  // `inside` counts the bodies running now and `most_inside` keeps the highest count seen; both
  // are guarded by `mu`, as is `ran`.
  int inside = 0, most_inside = 0;
  ASSERT_TRUE(install_commands(t.handle, {{sync_row("x_line", [&](const CommandArgs& args) -> CommandResult {
                                 {
                                   std::lock_guard lock(mu);
                                   // A lone call raises `inside` to 1. A second one entering
                                   // during the sleep would make it 2, and the maximum would keep
                                   // that.
                                   most_inside = std::max(most_inside, ++inside);
                                 }
                                 // The sleep is outside the lock on purpose: with `mu` held, the
                                 // mutex itself would keep the bodies apart and the test would
                                 // pass without any lane.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                 std::lock_guard lock(mu);
                                 --inside;
                                 // Dereferenced without a check because each call below sends `n`
                                 // as an unsigned integer.
                                 ran.push_back(*args.unsigned_int("n"));
                                 return reply_null();
                               })}}));
  // Shared with the resolvers, so an answer that arrives after the test has given up still has a
  // live counter to raise.
  auto answers = std::make_shared<std::atomic<int>>(0);
  constexpr std::uint64_t kCalls = 30;
  // One thread dispatches 0 to 29, so the lane's queue receives them in that order. A call that
  // finds a drain running only appends its job; one that finds the lane idle starts a new drain.
  for (std::uint64_t n = 0; n < kCalls; ++n)
    ASSERT_TRUE(dispatch_command(t.handle, CommandCall{"x_line", kit::Json{{"n", n}}, "main", [answers](CommandResult) { ++*answers; }}));
  // Each body records its number before its answer is counted, so once the count is 30 no body
  // still touches the locals and `ran` can be read without `mu`.
  ASSERT_TRUE(kit::testing::poll_until([&] { return answers->load() == static_cast<int>(kCalls); }, std::chrono::seconds{10}));
  std::vector<std::uint64_t> expected(kCalls);
  for (std::uint64_t n = 0; n < kCalls; ++n) expected[n] = n;
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(most_inside, 1);
}

// Argument errors of the dispatcher's kinds, through CommandArgs.
struct ArgCase {
  const char* name;
  const char* args;  // JSON text
  // Reduces a reader's typed result to a Status, so that readers of different types fit in one
  // table.
  std::function<kit::Status(const CommandArgs&)> read;
  const char* error;  // "" when the read succeeds
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

kit::Status text_url(const CommandArgs& a) {
  auto r = a.text("url");
  return r ? kit::Status{} : kit::fail(r.error());
}
kit::Status bool_large(const CommandArgs& a) {
  auto r = a.boolean("large");
  return r ? kit::Status{} : kit::fail(r.error());
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
const ArgCase kArgCases[] = {
    {"missing_key", "{}", text_url,
     "invalid args `url` for command `cmd`: command cmd missing required key url"},
    {"wrong_type", R"({"url": 5})", text_url, "invalid args `url` for command `cmd`: invalid type: integer `5`, expected a string"},
    {"null_for_required", R"({"url": null})", text_url,
     "invalid args `url` for command `cmd`: invalid type: null, expected a string"},
    {"extra_keys_ignored", R"({"url": "https://x", "other": 1, "URL": 2})", text_url, ""},
    {"not_an_object_counts_as_no_keys", R"(["https://x"])", text_url,
     "invalid args `url` for command `cmd`: command cmd missing required key url"},
    {"bool_given_integer", R"({"large": 1})", bool_large,
     "invalid args `large` for command `cmd`: invalid type: integer `1`, expected a boolean"},
    {"optional_text_missing", "{}",
     [](const CommandArgs& a) -> kit::Status {
       // Two layers: the Result fails on a bad value, while a missing key succeeds with an empty
       // optional.
       auto r = a.optional_text("source");
       if (!r) return kit::fail(r.error());
       return *r ? kit::fail("present") : kit::Status{};
     },
     ""},
    {"optional_text_null", R"({"source": null})",
     [](const CommandArgs& a) -> kit::Status {
       auto r = a.optional_text("source");
       if (!r) return kit::fail(r.error());
       return *r ? kit::fail("present") : kit::Status{};
     },
     ""},
    {"optional_text_wrong_type", R"({"source": true})",
     [](const CommandArgs& a) -> kit::Status {
       // Optional covers a missing key and null only; a value of another type is still refused.
       auto r = a.optional_text("source");
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `source` for command `cmd`: invalid type: boolean `true`, expected a string"},
    {"number_integer_becomes_double", R"({"yuan": 30})",
     [](const CommandArgs& a) -> kit::Status {
       // Compared with a filled optional, so a value wrongly read as absent fails the case too.
       auto r = a.optional_number("yuan");
       if (!r) return kit::fail(r.error());
       return *r == std::optional<double>(30.0) ? kit::Status{} : kit::fail("not 30.0");
     },
     ""},
    {"number_given_string", R"({"yuan": "30"})",
     [](const CommandArgs& a) -> kit::Status {
       auto r = a.optional_number("yuan");
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `yuan` for command `cmd`: invalid type: string \"30\", expected f64"},
    {"unsigned_negative", R"({"limit": -1})",
     [](const CommandArgs& a) -> kit::Status {
       // -1 is an integer outside the range, reported as an invalid value; the 1.5 in the next
       // case is not an integer at all and is reported as an invalid type.
       auto r = a.optional_unsigned_int("limit");
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `limit` for command `cmd`: invalid value: integer `-1`, expected u64"},
    {"unsigned_fraction", R"({"len": 1.5})",
     [](const CommandArgs& a) -> kit::Status {
       auto r = a.unsigned_int("len");
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `len` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
    {"unsigned_max", R"({"len": 18446744073709551615})",
     [](const CommandArgs& a) -> kit::Status {
       // 18446744073709551615 is 2^64 - 1, the largest u64. A detour through double would round it
       // to 2^64, so this shows the value is kept exactly.
       auto r = a.unsigned_int("len");
       if (!r) return kit::fail(r.error());
       return *r == UINT64_MAX ? kit::Status{} : kit::fail("wrong value");
     },
     ""},
    {"signed_negative_accepted", R"({"before": -1})",
     [](const CommandArgs& a) -> kit::Status {
       auto r = a.optional_signed_int("before");
       if (!r) return kit::fail(r.error());
       return *r == std::optional<std::int64_t>(-1) ? kit::Status{} : kit::fail("wrong value");
     },
     ""},
    {"signed_too_large", R"({"at": 9223372036854775808})",
     [](const CommandArgs& a) -> kit::Status {
       // 9223372036854775808 is 2^63, one more than the largest i64, so it must be refused and not
       // wrap to a negative number.
       auto r = a.optional_signed_int("at");
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `at` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
    {"texts_with_a_number", R"({"paths": ["/a", 2]})",
     [](const CommandArgs& a) -> kit::Status {
       auto r = a.texts("paths");
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `paths` for command `cmd`: invalid type: integer `2`, expected a string"},
    {"json_value_null_is_a_value", R"({"msg": null})",
     [](const CommandArgs& a) -> kit::Status {
       // Unlike optional_text, value() hands null back as a value; only a missing key is an error,
       // as the next case shows.
       auto r = a.value("msg");
       if (!r) return kit::fail(r.error());
       return r->is_null() ? kit::Status{} : kit::fail("not null");
     },
     ""},
    {"json_value_missing", "{}",
     [](const CommandArgs& a) -> kit::Status {
       auto r = a.value("msg");
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `msg` for command `cmd`: command cmd missing required key msg"},
    {"record_mode_bad_variant", R"({"mode": "Global"})",
     [](const CommandArgs& a) -> kit::Status {
       // The converter supplies the text after the colon and the reader puts the key and command
       // in front. Variants match by exact case, so `Global` is unknown.
       auto r = a.record<ProxyMode>("mode", proxy::proxy_mode_from_value);
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `mode` for command `cmd`: unknown variant `Global`, expected `rule` or `global`"},
    {"record_settings_null", R"({"settings": null})",
     [](const CommandArgs& a) -> kit::Status {
       auto r = a.record<Settings>("settings", settings_from_value);
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `settings` for command `cmd`: invalid type: null, expected struct Settings"},
    {"records_one_bad", R"({"apps": [{"id": "a", "name": "A"}, {"id": "b"}]})",
     [](const CommandArgs& a) -> kit::Status {
       // One bad element refuses the whole list: the first app is complete, the second lacks
       // `name`, and no partial list comes back.
       auto r = a.optional_records<assistant::AppRef>("apps", assistant::app_ref_from_value);
       return r ? kit::Status{} : kit::fail(r.error());
     },
     "invalid args `apps` for command `cmd`: missing field `name`"},
};

class ArgTable : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgTable, ReadsOrRefuses) {
  const auto& c = GetParam();
  // The name `cmd` given here is the one that appears in each expected message.
  CommandArgs args("cmd", J(c.args), "main");
  auto r = c.read(args);
  if (std::string(c.error).empty()) {
    // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(r) << r.error().chain();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArgTable, ::testing::ValuesIn(kArgCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatcher, BytesPayloadRefusesEveryKey) {
  CommandArgs args("open_url", std::vector<std::uint8_t>{1, 2, 3}, "main");
  auto r = args.text("url");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC "
            "call used a bytes payload");
  // An optional read fails here too, although a missing key in a JSON object would succeed; a
  // bytes payload has no keys to be missing from.
  EXPECT_FALSE(args.optional_text("x"));
}

TEST(Dispatcher, ArgumentErrorsThroughRealCommands) {
  // One application serves all the cases, so the checks after the loop cover the side effects of
  // every refused call together.
  TestApp t;
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"open_url", "{}", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"assistant_window", R"({"large": 1})",
       "invalid args `large` for command `assistant_window`: invalid type: integer `1`, expected a boolean"},
      {"assistant_notify", R"({"title": "t"})",
       "invalid args `body` for command `assistant_notify`: command assistant_notify missing required key body"},
      // Async: the argument error is answered from the task, once.
      {"set_settings", "{}", "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"set_settings", R"({"settings": {"mode": "Rule"}})",
       "invalid args `settings` for command `set_settings`: unknown variant `Rule`, expected `rule` or `global`"},
  };
  for (const auto& c : cases) {
    auto r = t.call(c.command, J(c.args));
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(t.shell.opened.empty()) << "nothing opened after an argument error";
  EXPECT_TRUE(t.shell.notifications.empty());
  // Both `set_settings` calls are refused while reading their argument, so no settings file may
  // have been written.
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "settings.json"));
}

TEST(Dispatcher, ExtraKeysChangeNothing) {
  TestApp t;
  // `Title` differs from `title` in case and holds a number; keys match exactly, so it neither
  // replaces the title nor raises a type error.
  auto r = t.call("assistant_notify", J(R"({"title": "完成", "body": "任务做完了", "extra": [1], "Title": 0})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "null");
  ASSERT_EQ(t.shell.notifications.size(), 1u);
  EXPECT_EQ(t.shell.notifications[0], (std::pair<std::string, std::string>{"完成", "任务做完了"}));
}

TEST(Dispatcher, ReplyHelpers) {
  EXPECT_EQ(reply_null()->text, "null");
  // reject passes on only the outermost context; the inner cause does not reach the page.
  EXPECT_EQ(reject(kit::Error("inner").context("外层")).error(), "外层");
  OrderedJson o;
  // `z` is added before `a`, so a container that sorts its keys would give a different text.
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(reply(o)->text, R"({"z":1,"a":2})") << "member order as built";
}

}  // namespace
}  // namespace app
