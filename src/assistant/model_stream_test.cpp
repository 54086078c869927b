// Streamed model answers: the scanner and the answer reader on their own, and the streamed
// call against the test model service on loopback with small limits.
#include <mutex>

#include <gtest/gtest.h>

#include "assistant/model_stream.h"
#include "assistant/test_support.h"
#include "kit/system_info.h"
#include "kit/testing/testing.h"

namespace assistant {
namespace {

using std::chrono::milliseconds;
using testing::ModelService;

// Ends in a single newline, which is enough because the scanner works on lines and doesn't wait
// for the blank line that separates events.
std::string data_line(const kit::Json& event) { return "data: " + event.dump() + "\n"; }
kit::Json delta(const std::string& text) { return {{"type", "response.output_text.delta"}, {"delta", text}}; }
// The extra brace layers matter: a list of pairs that start with a string becomes an object, and
// one more layer around it makes an array of one element. Dropping a layer changes the shape
// without a compile error.
kit::Json answer_object(const std::string& text) {
  return {{"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}}};
}
kit::Json completed(const std::string& text) { return {{"type", "response.completed"}, {"response", answer_object(text)}}; }

// Covers both sides of the switch to minutes: 119 and 120 around the threshold, and 150, which is
// above it but not a whole number of minutes.
TEST(DurationText, SecondsAndWholeMinutes) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "0 秒"}, {60, "60 秒"}, {119, "119 秒"}, {120, "2 分钟"}, {150, "150 秒"}, {900, "15 分钟"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

// The first part checks that a line split between two calls is counted once, the table what does
// and doesn't count within a single call.
TEST(ScanStreamChunk, CountsCompleteLinesOnce) {
  StreamScan scan;
  std::string line = data_line(delta("你好啊"));
  // "data: " takes 6 bytes, so the cut at 12 falls inside the JSON.
  scan_stream_chunk(scan, line.substr(0, 12));
  EXPECT_EQ(scan.chars, 0u) << "half a line waits for the rest";
  scan_stream_chunk(scan, line.substr(12));
  EXPECT_EQ(scan.chars, 3u);
  // The position has moved past the whole line, so a later call wouldn't count its three
  // characters again.
  EXPECT_EQ(scan.position, line.size());

  // Among the rows: a missing space after "data:" is accepted, "é" counts once despite its two
  // bytes, and an invalid byte discards its line. A completed event sets the flag but adds no
  // characters. In the last row "b" has no newline yet, so only "a" counts.
  struct Case {
    std::string bytes;
    std::uint64_t chars;
    bool completed;
  } cases[] = {
      {"data: " + delta("ab").dump() + "\r\n", 2, false},
      {"data:" + delta("é").dump() + "\n", 1, false},
      {"event: response.output_text.delta\n", 0, false},
      {data_line({{"type", "response.output_text.done"}, {"text", "abc"}}), 0, false},
      {data_line({{"type", "response.output_text.delta"}, {"delta", 5}}), 0, false},
      {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"\n", 0, false},
      {"data: " + delta("ab").dump() + "\xff\n", 0, false},
      {data_line(completed("x")), 0, true},
      {data_line(delta("a")) + "data: " + delta("b").dump(), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    StreamScan s;
    scan_stream_chunk(s, c.bytes);
    EXPECT_EQ(s.chars, c.chars);
    EXPECT_EQ(s.completed, c.completed);
    // Ignored and malformed lines must be kept as well, since the final answer is read from these
    // bytes.
    EXPECT_EQ(s.received, c.bytes);
  }
}

// Pins the precedence rules: the completed text beats earlier deltas unless it is blank, and a
// failure event discards the deltas before it. In the row with the number 7, the nested message is
// found first and isn't text, so the outer "not this" must not be used.
TEST(ParseModelAnswer, JsonAnswersAndStreams) {
  struct Case {
    std::string text;
    std::string answer;  // empty: an error
    std::string error;
  } cases[] = {
      {answer_object(" 整段 ").dump(), " 整段 ", ""},
      {"  \n" + kit::Json{{"error", {{"message", "额度用完了"}}}}.dump(), "", "模型接口报错：额度用完了"},
      {answer_object("   ").dump(), "", "模型没有返回内容"},
      {"{\"output\": [", "", "返回不是合法 JSON"},
      {data_line(delta("Hel")) + data_line(delta("lo")), "Hello", ""},
      {data_line(delta("旧的")) + data_line(completed("完整答案")), "完整答案", ""},
      {data_line(delta("留着")) + data_line(completed(" ")), "留着", ""},
      {data_line(delta("a")) + data_line({{"type", "response.failed"}, {"response", {{"status", "failed"}}}}), "",
       "模型接口报错：未知错误"},
      {data_line({{"type", "response.failed"}, {"response", {{"error", {{"message", "炸了"}}}}}}), "", "模型接口报错：炸了"},
      {data_line({{"type", "error"}, {"message", "too many"}}), "", "模型接口报错：too many"},
      {data_line({{"type", "error"}, {"error", {{"message", 7}}}, {"message", "not this"}}), "", "模型接口报错：未知错误"},
      {"data: [1]\ndata:\nevent: x\n" + data_line({{"type", 3}}), "", "模型没有返回内容"},
      {"", "", "模型没有返回内容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_model_answer(c.text);
    // An empty expected answer marks an error row. That is unambiguous because the parser never
    // succeeds with blank text.
    if (c.answer.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, c.answer);
    }
  }
}

// Each "no" sits behind one reason for skipping: an item that isn't a message, or a part that
// isn't output text. The bare string, the numeric text and the non-array content must be passed
// over without a throw, leaving "a" and "b".
TEST(ResponseOutputText, OnlyOutputTextPartsOfMessages) {
  kit::Json value = {{"output",
                      {{{"type", "reasoning"}, {"content", {{{"type", "output_text"}, {"text", "no"}}}}},
                       {{"type", "message"},
                        {"content", {{{"type", "output_text"}, {"text", "a"}}, {{"type", "refusal"}, {"text", "no"}}, "x",
                                     {{"type", "output_text"}, {"text", 3}}, {{"type", "output_text"}, {"text", "b"}}}}},
                       {{"type", "message"}, {"content", "loose"}}}}};
  EXPECT_EQ(response_output_text(value), "ab");
  EXPECT_EQ(response_output_text(kit::Json::array()), "");
  EXPECT_EQ(response_output_text({{"output", "x"}}), "");
}

// Runs real calls against the loopback service. The limits are cut to 1 s and 3 s so that the
// timeout cases finish quickly, yet stay apart enough to show which limit fired.
class StreamedResponse : public ::testing::Test {
 protected:
  StreamedResponse() : rt(2, 2) {
    env.runtime = &rt;
    env.clock = &kit::real_clock();
    env.app_version = "2.0.1";
    ep.base = service.base();
    ep.key = "sk-stream";
    call.model = "gpt-6-mini";
    call.prompt = "把这段对话提炼成方法";
    call.effort = "medium";
    call.idle = milliseconds{1000};
    call.total = milliseconds{3000};
  }
  // A destructor's body runs before the members are destroyed, so the runtime stops while the
  // service, env and call still exist.
  ~StreamedResponse() override { rt.shutdown(); }

  // Takes a copy, so a test can change one call's limits without touching the fixture's.
  kit::Result<std::string> stream(StreamedCall c) {
    return kit::testing::run_to_completion(rt, run_streamed_response(env, ep, std::move(c)));
  }
  kit::Result<std::string> stream() { return stream(call); }

  ModelService service;
  kit::Runtime rt;
  ModelEnv env;
  ModelEndpoint ep;
  StreamedCall call;
};

// The exact answer shows that three pieces are joined without loss, and the log size of 1 that the
// request was sent only once.
TEST_F(StreamedResponse, SendsTheStreamedBodyDirectlyWithBothHeaders) {
  service.scripts({{"/v1/responses", {{{"turn", {{"text", "<skill_md>x</skill_md>"}, {"pieces", 3}}}}}}});
  auto answer = stream();
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, "<skill_md>x</skill_md>");
  auto log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/v1/responses");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer sk-stream");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["headers"]["user-agent"],
            "Virelo/2.0.1 (" + kit::system_name() + "; " + kit::processor_name() + ")");
  auto body = kit::Json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(body, (kit::Json{{"model", "gpt-6-mini"}, {"input", "把这段对话提炼成方法"}, {"stream", true}, {"store", false},
                             {"reasoning", {{"effort", "medium"}}}}));
}

TEST_F(StreamedResponse, RefusedBeforeSending) {
  // Keeps the service's own address, so the empty log at the end proves that the key check comes
  // before any sending.
  ModelEndpoint blank = ep;
  blank.key = "";
  EXPECT_EQ(kit::testing::run_to_completion(rt, run_streamed_response(env, blank, call)).error().message(), "还没有填写 API Key");
  // Plain http carries the key in the clear: only a loopback host may get it.
  ModelEndpoint remote = ep;
  remote.base = "http://model.example.com/v1";
  auto r = kit::testing::run_to_completion(rt, run_streamed_response(env, remote, call));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连不上模型服务：只允许 https 地址：http://model.example.com/v1/responses");
  EXPECT_TRUE(service.log().empty());
}

// Each script against idle 1 s and total 3 s; "chars" is the count named in the message.
TEST_F(StreamedResponse, LimitsAndBrokenStreams) {
  // Builds a chunk with one delta line. The delay is set only when it isn't zero.
  auto piece = [](const std::string& text, int delay_ms = 0) {
    kit::Json p = {{"data", data_line(delta(text))}};
    if (delay_ms) p["delay_ms"] = delay_ms;
    return p;
  };
  kit::Json no_completion = kit::Json::array({delta("写了"), delta("一半")});
  kit::Json tagged_end = kit::Json::array({delta("<skill_md>方法</skill_md>"), delta("<meta_json>{}</meta_json>")});
  // In the total case 12 pieces at 400 ms need 4.8 s, beyond the 3 s total, while each gap stays
  // under the 1 s idle limit, so only the total can fire. In the idle case the 2.5 s gap follows
  // three characters, hence the 3 in its message. In the last row 300 characters are cut to 200.
  struct Case {
    const char* what;
    kit::Json script;
    std::string result;  // the answer, or the outermost error when `fails`
    bool fails;
  } cases[] = {
      {"silent head", {{"head_delay_ms", 2500}, {"json", answer_object("late")}}, "模型服务 1 秒 没有回音，多半是网络不稳，稍后再试", true},
      {"idle body", {{"chunks", {piece("一二三"), piece("四", 2500)}}}, "模型 1 秒 没有动静（已经写了 3 字），多半是网络不稳，稍后再试", true},
      {"total passed", {{"turn", {{"text", "慢慢地写很长很长的一段话"}, {"pieces", 12}, {"delta_delay_ms", 400}}}},
       "写了 3 秒 还没写完（已经写了 ", true},
      {"cut before the head", {{"cut", true}}, "连不上模型服务：", true},
      {"cut in the body", {{"chunks", {piece("一二"), piece("三四", 300), piece("五")}}, {"cut_after", 2}}, "连接中途断了（已经写了 ", true},
      {"end without completion", {{"events", no_completion}}, "连接中途断了，模型没写完（已经写了 4 字）。再试一次", true},
      {"end with the metadata's closing tag", {{"events", tagged_end}}, "<skill_md>方法</skill_md><meta_json>{}</meta_json>", false},
      {"whole JSON answer", {{"json", answer_object("{\"name\":\"小周\"}")}}, "{\"name\":\"小周\"}", false},
      {"failed stream", {{"turn", {{"text", "x"}, {"fail", {{"message", "上游超时"}}}}}}, "模型接口报错：上游超时", true},
      {"error status with a message", {{"status", 429}, {"json", {{"error", {{"message", "慢一点"}}}}}}, "HTTP 429 慢一点", true},
      {"error status with text", {{"status", 502}, {"text", std::string(300, 'x')}}, "HTTP 502 " + std::string(200, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.scripts({{"/v1/responses", {c.script}}});
    auto r = stream();
    if (!c.fails) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, c.result);
      continue;
    }
    ASSERT_FALSE(r) << *r;
    const std::string& message = r.error().message();
    // A cause or a count that depends on timing follows these.
    if (c.result.ends_with("：") || c.result.ends_with("写了 ")) {
      EXPECT_TRUE(message.starts_with(c.result)) << message;
      // The prefix alone isn't enough; a cause or a count has to follow it.
      EXPECT_GT(message.size(), c.result.size());
    } else {
      EXPECT_EQ(message, c.result);
    }
  }
}

// 40 pieces at 60 ms take about 2.4 s. With the default pace of 500 ms that leaves room for about
// four reports, so asking for two allows for a slow machine.
TEST_F(StreamedResponse, ProgressAtMostTwiceASecondWithGrowingCounts) {
  struct Report {
    std::chrono::steady_clock::time_point at;
    std::uint64_t chars;
  };
  // The sink runs on the runtime thread that reads the stream, while the checks run on the test's
  // thread.
  std::mutex lock;
  std::vector<Report> reports;
  StreamedCall c = call;
  c.idle = milliseconds{2000};
  c.total = milliseconds{10000};
  c.sink = [&](std::uint64_t chars) {
    std::lock_guard g(lock);
    reports.push_back({std::chrono::steady_clock::now(), chars});
  };
  std::string text;
  for (int i = 0; i < 40; ++i) text += "字";
  service.scripts({{"/v1/responses", {{{"turn", {{"text", text}, {"pieces", 40}, {"delta_delay_ms", 60}}}}}}});
  auto answer = stream(c);
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, text);
  std::lock_guard g(lock);
  ASSERT_GE(reports.size(), 2u) << "a stream of about 2.4 s reports more than once";
  // Counts must grow strictly, because a report is made only when new characters have arrived.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].chars, reports[i - 1].chars);
    // The times are taken inside the sink, slightly after the clock reading used for pacing, so 10
    // ms of slack is allowed below the 500 ms pace.
    EXPECT_GE(reports[i].at - reports[i - 1].at, milliseconds{490});
  }
  for (std::size_t i = 2; i < reports.size(); ++i) EXPECT_GE(reports[i].at - reports[i - 2].at, milliseconds{990});
  // An upper bound and not equality: characters that arrive within the last interval are never
  // reported.
  EXPECT_LE(reports.back().chars, 40u);
}

}  // namespace
}  // namespace assistant
