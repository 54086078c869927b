// The voice host as the program runs it (virelo-desktop --voice-host), against the fake speech
// library in a component directory of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kit/process.h"
#include "kit/testing/testing.h"
#include "voice/host_args.h"
#include "voice/speech_api.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Builds one request frame as the host reads it from standard input: id, count, then the samples,
// each as four little-endian bytes. Without samples the body matches count; a smaller number gives
// a header that promises more than follows, so frame(1, 10, 9) is 8 + 36 = 44 bytes where the
// header announces 48.
std::string frame(std::uint32_t id, std::uint32_t count, std::size_t samples = SIZE_MAX, float value = 0.25f) {
  if (samples == SIZE_MAX) samples = count;
  std::string out;
  auto put = [&out](std::uint32_t v) {
    // Lowest byte first: 960001 is 0x0EA601 and goes out as 01 a6 0e 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(id);
  put(count);
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  for (std::size_t i = 0; i < samples; ++i) put(bits);
  return out;
}

struct HostRun {
  // No test expects -1, so a program that could not be run also fails the status check that
  // follows.
  int status = -1;
  int signal = 0;
  std::vector<Json> lines;
};

class VoiceHost : public ::testing::Test {
 protected:
  // Lays out a complete, working component. ComponentProblemsGiveOneBrokenLine calls this again
  // before each case, so every step has to overwrite or recreate what the case before it removed
  // or spoiled.
  void SetUp() override {
    dir_ = tmp_.path() / "voice";
    fs::create_directories(dir_);
    use_library(FAKE_SPEECH_DIR);
    write_script(Json::object());
    std::ofstream(dir_ / "tokens.txt") << "a 0\n";
  }
  void use_library(const fs::path& from) {
    fs::copy_file(from / voice::speech::kLibraryFile, dir_ / voice::speech::kLibraryFile,
                  fs::copy_options::overwrite_existing);
  }
  void write_script(Json script) {
    // The model file doubles as the fake library's script. It is rewritten whole, so keys of an
    // earlier script do not carry over, and the log path is added here so that calls() finds the
    // record whatever the test asked for.
    script["log"] = (tmp_.path() / "calls.jsonl").string();
    std::ofstream(dir_ / "model.int8.onnx") << script.dump();
  }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    // A log that was never written reads as no calls, which the argument test relies on.
    std::ifstream in(tmp_.path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  int count_calls(const std::string& name) const {
    int n = 0;
    // Every log line needs a "call" key, because operator[] on a const JSON object does not
    // tolerate a missing one.
    for (const auto& c : calls()) n += c["call"] == name;
    return n;
  }
  HostRun run(std::vector<std::string> args, const std::string& input = "") {
    kit::ProcessOptions o;
    o.program = VIRELO_DESKTOP_BIN;
    o.args = {"--voice-host"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = kit::run_process(o, std::chrono::seconds(30), input);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    HostRun out;
    if (!r) return out;
    EXPECT_FALSE(r->timed_out);
    out.status = r->status.code;
    out.signal = r->status.signal;
    std::istringstream lines(r->out);
    // parse throws on a line that is not JSON and so fails the test; a stray print to standard
    // output cannot pass unnoticed.
    for (std::string line; std::getline(lines, line);) out.lines.push_back(Json::parse(line));
    return out;
  }
  HostRun run_dir(std::vector<std::string> extra = {}, const std::string& input = "") {
    // The component directory is the first argument after --voice-host, with the options behind
    // it.
    extra.insert(extra.begin(), dir_.string());
    return run(extra, input);
  }

  kit::testing::TempDir tmp_{"voice-host"};
  fs::path dir_;
};

// Status 2 stands for a wrong call, as against 3 for a broken component. The whole object is
// compared, so an extra key such as "broken" would fail the case too.
TEST_F(VoiceHost, ArgumentsAreCheckedBeforeAnythingIsLoaded) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--threads", "0"}, "--threads 要 1～16"},
      {{"--threads", "17"}, "--threads 要 1～16"},
      {{"--threads", "two"}, "--threads 要 1～16"},
      {{"--threads"}, "--threads 要 1～16"},
      {{"--lang", "fr"}, "--lang 不认识"},
      {{"--lang"}, "--lang 不认识"},
      {{"--verbose"}, "不认识的参数 --verbose"},
  };
  for (const auto& c : cases) {
    HostRun r = run_dir(c.extra);
    EXPECT_EQ(r.status, 2) << c.error;
    ASSERT_EQ(r.lines.size(), 1u) << c.error;
    EXPECT_EQ(r.lines[0], (Json{{"error", c.error}}));
  }
  HostRun alone = run({});
  EXPECT_EQ(alone.status, 2);
  ASSERT_EQ(alone.lines.size(), 1u);
  EXPECT_EQ(alone.lines[0], (Json{{"error", "缺少组件目录"}}));
  HostRun empty = run({""});
  EXPECT_EQ(empty.status, 2);
  ASSERT_EQ(empty.lines.size(), 1u);
  // Only the start is compared, which leaves the detail after the colon free.
  EXPECT_TRUE(empty.lines[0]["error"].get<std::string>().starts_with("组件目录不对："));
  // No logged library call was made over all the runs above.
  EXPECT_EQ(calls().size(), 0u);
}

TEST_F(VoiceHost, PassesTheRecordWithTheLastOptionsGiven) {
  // "+4" has to be read as 4, and of the two languages the later one has to win. The input is
  // empty, so the host ends right after its ready line.
  HostRun r = run_dir({"--threads", "+4", "--lang", "zh", "--lang", "en"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], (Json{{"ready", "2.0.1"}}));
  auto log = calls();
  // Stops here when the log is too short, since log[0] and log[1] are read below.
  ASSERT_GE(log.size(), 2u);
  EXPECT_FALSE(log[0].contains("fault")) << log[0];
  EXPECT_FALSE(log.size() > 1 && log[1].contains("fault")) << log[1];
  EXPECT_EQ(log[0]["sample_rate"], 16000);
  EXPECT_EQ(log[0]["feature_dim"], 80);
  EXPECT_EQ(log[0]["num_threads"], 4);
  EXPECT_EQ(log[0]["language"], "en");
  EXPECT_EQ(log[0]["use_itn"], 1);
  EXPECT_EQ(log[0]["provider"], "cpu");
  EXPECT_EQ(log[0]["decoding_method"], "greedy_search");
  EXPECT_EQ(log[0]["tokens"], (dir_ / "tokens.txt").string());
  EXPECT_EQ(log[0]["model"], (dir_ / "model.int8.onnx").string());
  // The recogniser is released even when no frame was sent.
  EXPECT_EQ(log.back()["call"], "destroy_recognizer");
}

TEST_F(VoiceHost, DefaultsAndARelativeDirectory) {
  kit::ProcessOptions o;
  o.program = VIRELO_DESKTOP_BIN;
  // run() sets no working directory, so this test starts the program itself. "./voice/" from tmp_
  // must reach the library as the absolute path under dir_, without the dot or a doubled slash.
  o.args = {"--voice-host", "./voice/"};
  o.cwd = tmp_.path().string();
  auto r = kit::run_process(o, std::chrono::seconds(30), std::string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0);
  auto log = calls();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["num_threads"], 2);
  EXPECT_EQ(log[0]["language"], "auto");
  EXPECT_EQ(log[0]["tokens"], (dir_ / "tokens.txt").string());
}

// Each case spoils one part of the component and expects status 3 with a single line marked
// "broken". start_recognizer acts on that mark by deleting the component directory it owns, so the
// mark must come with these failures and not with wrong arguments.
TEST_F(VoiceHost, ComponentProblemsGiveOneBrokenLine) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no tokens", [&] { fs::remove(dir_ / "tokens.txt"); }, "语音组件不全，缺 " + (dir_ / "tokens.txt").string()},
      {"no model", [&] { fs::remove(dir_ / "model.int8.onnx"); },
       "语音组件不全，缺 " + (dir_ / "model.int8.onnx").string()},
      {"other version", [&] { write_script({{"version", "2.0.2"}}); },
       "语音组件版本是 2.0.2，这个版本的 Virelo 只认 2.0.1，重新下载一次组件"},
      {"null recogniser", [&] { write_script({{"null", {"recognizer"}}}); },
       "语音识别器建不起来（模型文件可能坏了），重新下载一次组件"},
      {"corrupt model", [&] { std::ofstream(dir_ / "model.int8.onnx") << "\x08\x01garbage"; },
       "语音识别器建不起来（模型文件可能坏了），重新下载一次组件"},
      {"not a library", [&] { std::ofstream(dir_ / voice::speech::kLibraryFile) << "text"; }, "载入语音组件失败："},
  };
  for (const auto& c : cases) {
    // Undoes the previous case, so that each failure comes from its own arrange step alone.
    SetUp();
    c.arrange();
    HostRun r = run_dir();
    EXPECT_EQ(r.status, 3) << c.name;
    ASSERT_EQ(r.lines.size(), 1u) << c.name;
    EXPECT_EQ(r.lines[0]["broken"], true) << c.name;
    EXPECT_TRUE(r.lines[0]["error"].get<std::string>().starts_with(c.error_start))
        << c.name << ": " << r.lines[0]["error"];
  }
}

TEST_F(VoiceHost, EachMissingFunctionIsNamed) {
  // Each variant directory holds a library lacking one function. Only the library file is
  // exchanged; script and tokens stay as SetUp left them, so the lookup is the first thing that
  // can fail.
  for (const char* name : voice::speech::kFunctionNames) {
    use_library(fs::path(FAKE_SPEECH_DIR) / ("without-" + std::string(name)));
    HostRun r = run_dir();
    EXPECT_EQ(r.status, 3) << name;
    ASSERT_EQ(r.lines.size(), 1u) << name;
    EXPECT_EQ(r.lines[0]["broken"], true);
    // The colon is part of the expected text, so a longer function name that merely starts with
    // this one does not match.
    EXPECT_TRUE(r.lines[0]["error"].get<std::string>().starts_with("语音组件里找不到 " + std::string(name) + "："))
        << r.lines[0]["error"];
  }
}

TEST_F(VoiceHost, AnswersFramesInOrderUntilTheInputEnds) {
  // "  你好  ", "hello world", then two bytes that are not UTF-8.
  write_script({{"texts_hex", {"2020e4bda0e5a5bd2020", "68656c6c6f20776f726c64", "fffe"}}});
  // Ids come back as sent, not sorted. Frame 7 has no samples and must not use up a scripted text,
  // otherwise "hello world" would go to it and id 2 would get the invalid bytes.
  HostRun r = run_dir({}, frame(1, 1600) + frame(7, 0) + frame(2, 320) + frame(3, 16));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[1], (Json{{"id", 1}, {"text", "你好"}}));
  EXPECT_EQ(r.lines[2], (Json{{"id", 7}, {"text", ""}}));
  EXPECT_EQ(r.lines[3], (Json{{"id", 2}, {"text", "hello world"}}));
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(r.lines[4], (Json{{"id", 3}, {"text", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
  // The frame of count 0 never reached the library.
  EXPECT_EQ(count_calls("create_stream"), 3);
  EXPECT_EQ(count_calls("destroy_stream"), 3);
  EXPECT_EQ(count_calls("destroy_result"), 3);
  auto log = calls();
  // The samples are summed, so the test holds whether the host hands over a segment in one call or
  // in several.
  int accepted = 0;
  for (const auto& c : log)
    if (c["call"] == "accept") {
      EXPECT_EQ(c["sample_rate"], 16000);
      accepted += c["n"].get<int>();
    }
  EXPECT_EQ(accepted, 1600 + 320 + 16);
}

// A null at any of the three steps still has to produce an answer with the frame's id. Without
// one, recognize_segment would wait for its whole request limit.
TEST_F(VoiceHost, NullStreamsResultsAndTextsGiveTheEmptyText) {
  for (const char* what : {"stream", "result", "text"}) {
    write_script({{"texts", {"x"}}, {"null", {what}}});
    HostRun r = run_dir({}, frame(1, 10));
    EXPECT_EQ(r.status, 0) << what;
    ASSERT_EQ(r.lines.size(), 2u) << what;
    EXPECT_EQ(r.lines[1], (Json{{"id", 1}, {"text", ""}})) << what;
  }
}

TEST_F(VoiceHost, EndsOfInputAndProtocolErrors) {
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string error;  // empty: no line after the last result
  };
  // Eight bytes that announce ten samples, with none behind them.
  const std::string header_only = frame(1, 10, 0);
  // The input may end before or inside a header, which is a normal end with status 0. Once a
  // header is complete its samples are owed, so ending there is an error with status 2. The 960001
  // case carries no samples, so it must be refused from the header alone.
  const std::vector<Case> cases = {
      {"closed after ready", "", 0, ""},
      {"five header bytes", header_only.substr(0, 5), 0, ""},
      {"after a result, inside a header", frame(1, 2) + header_only.substr(0, 3), 0, ""},
      {"after the header", header_only, 2, "读声音失败："},
      {"some samples short", frame(1, 10, 9), 2, "读声音失败："},
      {"one above the limit", frame(1, 960001, 0), 2, "一段声音太长（960001 个采样），协议错位了"},
  };
  for (const auto& c : cases) {
    HostRun r = run_dir({}, c.input);
    EXPECT_EQ(r.status, c.status) << c.name;
    ASSERT_FALSE(r.lines.empty()) << c.name;
    EXPECT_EQ(r.lines[0], (Json{{"ready", "2.0.1"}}));
    if (c.error.empty()) {
      EXPECT_FALSE(r.lines.back().contains("error")) << c.name;
    } else {
      EXPECT_TRUE(r.lines.back()["error"].get<std::string>().starts_with(c.error)) << c.name << r.lines.back();
    }
  }
}

TEST_F(VoiceHost, TakesAFrameOfExactlyTheLimit) {
  // The text reports how many samples arrived, which shows that the largest frame, 8 + 3840000
  // bytes, was read whole.
  write_script({{"measure", true}});
  HostRun r = run_dir({}, frame(9, 960000));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], (Json{{"id", 9}, {"text", "n=960000"}}));
}

TEST(VoiceHostArgs, AbsoluteWithoutTouchingTheFileSystem) {
  struct Case {
    std::string in, out;
  };
  // ".." stays, because resolving it without looking at the disk would be wrong behind a symbolic
  // link. Exactly two leading slashes are kept, three become one, and a trailing slash survives.
  const std::vector<Case> cases = {
      {"/a/./b/../c", "/a/b/../c"}, {"//srv/x", "//srv/x"}, {"///srv/x", "/srv/x"},
      {"/a//b/", "/a/b/"},          {"/", "/"},            {"/a/.", "/a"},
  };
  for (const auto& c : cases) {
    auto p = voice::absolute_lexically(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->string(), c.out) << c.in;
  }
  auto rel = voice::absolute_lexically("x/./y");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->string(), (std::filesystem::current_path() / "x/y").string());
}

}  // namespace
