// The frames file followed like a tail: one pass at a time, with the file changed between.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "assistant/test_env.h"
#include "assistant/assistant.h"
#include "assistant/live_frames.h"
#include "kit/process.h"
#include "kit/testing/testing.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;

// The temporary stream is flushed and closed at the end of the statement, so the bytes are in the
// file before the next pass looks at its size. A missing file is created, which the deletion and
// recreation steps rely on.
void append(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }

class TailTest : public ::testing::Test {
 protected:
  kit::testing::TempDir dir;
  fs::path file = dir / "events.jsonl";
  std::vector<std::string> got;
  FrameTail::Emit emit = [this](const std::string& json) { got.push_back(json); };
};

TEST_F(TailTest, StartsAtTheEnd) {
  append(file, "{\"thread\":\"old\"}\n");
  FrameTail tail(file, emit);
  // The first line is 17 bytes with its line feed, so the tail starts at 17 and the next pass
  // finds size equal to offset and returns without opening the file.
  EXPECT_EQ(tail.offset(), fs::file_size(file));
  tail.pass();
  EXPECT_TRUE(got.empty());
  append(file, "{\"thread\":\"new\"}\n");
  tail.pass();
  EXPECT_EQ(got, std::vector<std::string>{R"({"thread":"new"})"});
}

TEST_F(TailTest, Steps) {
  // One tail runs through all the steps, so each step starts from the offset the one before it
  // left. After "two lines at once" that is 16; "half a line" leaves it there, and "its end" reads
  // the joined line again from 16.
  FrameTail tail(file, emit);  // no file yet: offset 0
  EXPECT_EQ(tail.offset(), 0u);
  struct Step {
    std::string name;
    std::function<void()> change;
    // Expected text is the parsed value dumped again, not the raw line, which is why the carriage
    // return, whitespace to the parser, is missing from the expected output.
    std::vector<std::string> emitted;
  } steps[] = {
      {"two lines at once", [&] { append(file, "{\"a\":1}\n{\"a\":2}\n"); }, {R"({"a":1})", R"({"a":2})"}},
      {"half a line", [&] { append(file, "{\"half\":"); }, {}},
      {"its end", [&] { append(file, "true}\n"); }, {R"({"half":true})"}},
      {"a bad line between", [&] { append(file, "{\"b\":1}\nnot json\n{\"b\":2}\n"); }, {R"({"b":1})", R"({"b":2})"}},
      {"an empty line", [&] { append(file, "\n"); }, {}},
      {"a carriage return stays", [&] { append(file, "{\"c\":1}\r\n"); }, {R"({"c":1})"}},
      {"truncated to empty", [&] { std::ofstream(file, std::ios::trunc); }, {}},
      {"then a line", [&] { append(file, "{\"d\":1}\n"); }, {R"({"d":1})"}},
      {"deleted", [&] { fs::remove(file); }, {}},
      {"recreated", [&] { append(file, "{\"e\":1}\n"); }, {R"({"e":1})"}},
      {"nothing new", [] {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    got.clear();
    s.change();
    // The pass after each change matters for "deleted": the old and the recreated file are both 8
    // bytes, and only the pass that finds no file puts the offset back to 0, so that the new line
    // counts as new.
    tail.pass();
    EXPECT_EQ(got, s.emitted);
  }
}

TEST_F(TailTest, OffsetOnlyPassesCompleteLines) {
  FrameTail tail(file, emit);
  append(file, "{\"x\":1}\n{\"y\":");
  tail.pass();
  // The first line takes 8 bytes. The 5 bytes after it were read too, but they live only in the
  // pass's local buffer, so the offset stays at their start and they are read again once the line
  // is complete.
  EXPECT_EQ(tail.offset(), 8u);
}

// The new region is read in pieces: a terabyte-sized sparse file or one endless line neither
// throws nor holds more than a pass's worth of memory, and the frames around them still come.
TEST_F(TailTest, HugeSparseFilesAndEndlessLinesAreReadInPieces) {
  std::ofstream(file).flush();
  FrameTail tail(file, emit);
  append(file, "{\"a\":1}\n");
  const std::uint64_t hole = std::uint64_t{1} << 40;
  // Growing the file this way writes no data: bytes 8 up to 2^40 become a hole, and the next
  // append lands after it.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(hole)), 0);
  // No line feed separates the hole from this text, so the "after" object belongs to the dropped
  // line and the first frame to come through is b.
  append(file, "{\"after\":\"the hole, on its line\"}\n{\"b\":2}\n");
  append(file, std::string(3 * FrameTail::kMaxLineBytes, 'x'));
  append(file, "\n{\"c\":3}\n");
  // These zeros are really written, unlike the hole, so this line is dropped for exceeding the
  // length limit by 10 bytes.
  append(file, std::string(FrameTail::kMaxLineBytes + 10, '\0'));
  append(file, "\n{\"d\":4}\n");
  // The cap of 8 passes turns a tail that stops advancing into a failed check instead of an
  // endless loop. The offset can reach the file size because the last line is complete.
  for (int i = 0; i < 8 && tail.offset() < fs::file_size(file); ++i) tail.pass();
  EXPECT_EQ(tail.offset(), fs::file_size(file));
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":3})", R"({"d":4})"}));
  // A line longer than one pass reads is dropped across passes, and what follows comes.
  got.clear();
  // One piece more than a pass may read, so the first pass uses up its budget inside the line and
  // the skipping state has to carry over to the second, which drops the rest up to the line feed
  // after "z".
  append(file, std::string(FrameTail::kPassBytes + FrameTail::kPieceBytes, 'y'));
  tail.pass();
  EXPECT_TRUE(got.empty());
  append(file, "z\n{\"e\":5}\n");
  tail.pass();
  EXPECT_EQ(got, std::vector<std::string>{R"({"e":5})"});
}

// The application's thread, through the real start-up function: a line appended to the file
// reaches the windows as "assistant-live-frame".
TEST(LiveFramesThread, EmitsToTheWindows) {
  testing::TestEnv app;
  fs::path events = app.dir.path() / "live" / "events.jsonl";
  fs::create_directories(events.parent_path());
  append(events, "{\"thread\":\"before\"}\n");
  ASSERT_TRUE(start_live_frames(app.env, events));
  // The tail takes its starting offset when the thread begins to watch. A line appended before
  // that would count as old and never be emitted.
  std::this_thread::sleep_for(std::chrono::milliseconds{400});
  append(events, "{\"thread\":\"t1\",\"kind\":\"browser\",\"path\":\"/x.png\"}\n");
  auto frames = [&] {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == "assistant-live-frame") out.push_back(e.payload);
    return out;
  };
  ASSERT_TRUE(kit::testing::poll_until([&] { return !frames().empty(); }, std::chrono::seconds{5}));
  // The keys come out in alphabetical order because the line is parsed and dumped again. Comparing
  // the whole list also shows that the "before" line was not replayed.
  EXPECT_EQ(frames(), std::vector<std::string>{R"({"kind":"browser","path":"/x.png","thread":"t1"})"});
}

}  // namespace
}  // namespace assistant

namespace assistant {
namespace {

// The wrapper in front of our computer-use server, spoken to over its stdio.
class Wrapped {
 public:
  explicit Wrapped(const fs::path& frames) {
    kit::ProcessOptions o;
    o.program = VIRELO_NODE;
    std::string src = VIRELO_SOURCE_DIR;
    // As the agent's configuration has it: the server's script right after "--".
    o.args = {src + "/resources/live/proxy.mjs", "--kind", "desktop", "--frames", frames.string(), "--",
              src + "/resources/mcp/computer-use/node_modules/@zavora-ai/computer-use-mcp/dist/launch.js"};
    o.pipe_stdin = true;
    o.capture_stderr = false;
    o.new_process_group = true;
    auto p = kit::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error().chain());
    proc_ = std::move(*p);
  }
  // A gtest ASSERT needs a void function and returns only from this one, so a failed write is
  // recorded but the calling test carries on.
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(proc_.stdin_fd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Reads byte by byte so that nothing after the line feed is taken from the pipe and the next
  // message stays whole. It blocks until a line arrives; if the output ends with nothing read,
  // parsing the empty string throws and fails the test.
  nlohmann::json read() {
    std::string line;
    char c;
    while (::read(proc_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return nlohmann::json::parse(line);
  }

 private:
  kit::Process proc_;
};

// A missing file gives an empty list, while a line that is not JSON throws.
std::vector<nlohmann::json> lines_of(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
  return out;
}

TEST(LiveWrapper, FrameAfterEachToolCall) {
  kit::testing::TempDir dir;
  fs::path frames = dir / "live" / "events.jsonl";
  Wrapped w(frames);
  w.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(w.read()["id"], 1);
  w.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  auto tools = w.read()["result"]["tools"];
  EXPECT_EQ(tools.back()["name"], "ask_user_scan") << "the scan tool joins the server's own";
  w.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"click","arguments":{},"_meta":{"callId":"c7","x-codex-turn-metadata":{"thread_id":"t1"},"threadId":"t1","itemId":"fc_1"}}})");
  auto answer = w.read();
  EXPECT_EQ(answer["id"], 3) << "the server's answer is relayed unchanged";
  // The frame may reach the file after the answer has been relayed, so it is waited for.
  ASSERT_TRUE(kit::testing::poll_until([&] { return fs::exists(frames) && !lines_of(frames).empty(); }, std::chrono::seconds{10}));
  auto frame = lines_of(frames).at(0);
  EXPECT_EQ(frame["thread"], "t1");
  // The call carries both a callId and an itemId; the frame takes "c7", the callId, not "fc_1".
  EXPECT_EQ(frame["item"], "c7");
  EXPECT_EQ(frame["kind"], "desktop");
  fs::path shot = frame["path"].get<std::string>();
  EXPECT_EQ(shot.parent_path(), frames.parent_path());
  std::ifstream png(shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  // A PNG file starts with the byte 0x89 followed by the letters PNG, so the comparison skips the
  // first byte.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST(LiveWrapper, ScanAnnouncesTheCodeAndItsEnd) {
  kit::testing::TempDir dir;
  fs::path frames = dir / "live" / "events.jsonl";
  Wrapped w(frames);
  w.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  w.read();
  w.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ask_user_scan","arguments":{"message":"扫码登录"},"_meta":{"threadId":"t2"}}})");
  // Call 5 is still open here: the next message is the wrapper's own request to the client, not
  // the answer to the call.
  auto ask = w.read();
  EXPECT_EQ(ask["method"], "elicitation/create");
  EXPECT_EQ(ask["params"]["message"], "扫码登录");
  auto meta = ask["params"]["_meta"];
  EXPECT_EQ(meta["virelo/kind"], "qr");
  // Read without polling, so the test also requires the code's frame to be in the file before the
  // request goes out.
  auto qr = lines_of(frames);
  ASSERT_EQ(qr.size(), 1u);
  EXPECT_EQ(qr[0]["type"], "qr");
  EXPECT_EQ(qr[0]["ask"], meta["virelo/ask"]);
  EXPECT_EQ(qr[0]["path"], meta["virelo/qr"]);
  EXPECT_TRUE(fs::exists(qr[0]["path"].get<std::string>()));
  // The reply must carry the id of the wrapper's request, not 5; only after it does the answer to
  // call 5 arrive.
  w.send(nlohmann::json({{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", {{"action", "accept"}}}}).dump());
  auto done = w.read();
  EXPECT_EQ(done["id"], 5);
  auto all = lines_of(frames);
  ASSERT_EQ(all.size(), 2u);
  // Comparing the whole object rejects extra fields as well, and the same ask value ties this end
  // to the code announced before.
  EXPECT_EQ(all[1], nlohmann::json({{"type", "qr-done"}, {"thread", "t2"}, {"ask", meta["virelo/ask"]}}));
}

}  // namespace
}  // namespace assistant
