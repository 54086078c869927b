// The frames file followed like a tail: one pass at a time, with the file changed between.
#include <fstream>

#include <gtest/gtest.h>

#include "app/test_app.h"
#include "assistant/assistant.h"
#include "assistant/live_frames.h"
#include "kit/testing/testing.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(tail.offset(), fs::file_size(file));
  tail.pass();
  EXPECT_TRUE(got.empty());
  append(file, "{\"thread\":\"new\"}\n");
  tail.pass();
  EXPECT_EQ(got, std::vector<std::string>{R"({"thread":"new"})"});
}

TEST_F(TailTest, Steps) {
  FrameTail tail(file, emit);  // no file yet: offset 0
  EXPECT_EQ(tail.offset(), 0u);
  struct Step {
    std::string name;
    std::function<void()> change;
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
    tail.pass();
    EXPECT_EQ(got, s.emitted);
  }
}

TEST_F(TailTest, OffsetOnlyPassesCompleteLines) {
  FrameTail tail(file, emit);
  append(file, "{\"x\":1}\n{\"y\":");
  tail.pass();
  EXPECT_EQ(tail.offset(), 8u);
}

// The application's thread, through the real start-up function: a line appended to the file
// reaches the windows as "assistant-live-frame".
TEST(LiveFramesThread, EmitsToTheWindows) {
  app::testing::TestApp app;
  fs::path events = app.dir.path() / "live" / "events.jsonl";
  fs::create_directories(events.parent_path());
  append(events, "{\"thread\":\"before\"}\n");
  ASSERT_TRUE(start_live_frames(app.handle, events));
  std::this_thread::sleep_for(std::chrono::milliseconds{400});
  append(events, "{\"thread\":\"t1\",\"kind\":\"browser\",\"path\":\"/x.png\"}\n");
  auto frames = [&] {
    std::vector<std::string> out;
    for (const auto& e : app.shell.events_snapshot())
      if (e.name == "assistant-live-frame") out.push_back(e.payload);
    return out;
  };
  ASSERT_TRUE(kit::testing::poll_until([&] { return !frames().empty(); }, std::chrono::seconds{5}));
  EXPECT_EQ(frames(), std::vector<std::string>{R"({"kind":"browser","path":"/x.png","thread":"t1"})"});
}

}  // namespace
}  // namespace assistant
