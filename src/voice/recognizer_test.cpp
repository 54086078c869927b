// The recogniser client against a scripted host: this test program itself, started with
// "--voice-host", plays what "host-script.json" in the component directory says.
#include "voice/recognizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/strand.hpp>

#include "kit/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One unbuffered write to descriptor 1 per line, so a reply reaches the client at once without a
// flush. A failed write ends the process with status 9 and runs no destructors.
void put_line(const std::string& line) {
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) < 0) std::_Exit(9);
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, since an empty one matches everywhere and the
// loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The scripted host.
int scripted_host(const fs::path& dir) {
  // The script is read once at start, so a test that rewrites it changes the next host it starts,
  // not one already running.
  std::ifstream in(dir / "host-script.json");
  std::stringstream text;
  text << in.rdbuf();
  Json script = Json::parse(text.str());
  // The byte 0xff cannot occur in UTF-8, and a newline at indexes 100, 201 and so on makes lines
  // of 100 such bytes. All of it is written before the first line on stdout, so if stderr is a
  // pipe that nobody drains, a large flood stalls the host before it reports ready.
  if (int bytes = script.value("stderr_flood", 0); bytes > 0) {
    std::string junk(static_cast<std::size_t>(bytes), '\xff');
    for (std::size_t i = 100; i < junk.size(); i += 101) junk[i] = '\n';
    if (::write(2, junk.data(), junk.size()) < 0) return 9;
  }
  if (script.value("hang_at_start", false)) std::this_thread::sleep_for(60s);
  for (const auto& l : script.value("before", Json::array())) put_line(l.get<std::string>());
  put_line(script.value("first", std::string(R"({"ready":"2.0.1"})")));
  if (script.contains("exit_after_start")) return script["exit_after_start"].get<int>();
  const Json replies = script.value("replies", Json::array());
  // Requests are numbered from 1, which lets a default of 0 for kill_on, exit_on and silent_on
  // mean "no request".
  for (std::size_t n = 1;; ++n) {
    unsigned char header[8];
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so both loops collect until the part is whole. End
    // of input here is the normal way out with status 0, while end of input inside the samples
    // returns 2.
    while (got < 8) {
      ssize_t r = ::read(0, header + got, 8 - got);
      if (r <= 0) return 0;
      got += static_cast<std::size_t>(r);
    }
    std::uint32_t id, count;
    std::memcpy(&id, header, 4);
    std::memcpy(&count, header + 4, 4);
    std::vector<char> samples(std::size_t(count) * 4);
    for (got = 0; got < samples.size();) {
      ssize_t r = ::read(0, samples.data() + got, samples.size() - got);
      if (r <= 0) return 2;
      got += static_cast<std::size_t>(r);
    }
    // The scripted faults come after the whole request has been read, so the client's write has
    // gone through and what it meets is a missing reply.
    if (script.value("kill_on", 0) == static_cast<int>(n)) ::raise(SIGKILL);
    if (script.value("exit_on", 0) == static_cast<int>(n)) return script.value("exit_code", 0);
    if (script.value("silent_on", 0) == static_cast<int>(n)) continue;
    std::vector<std::string> lines = {R"({"id":$ID,"text":"id=$ID n=$N"})"};
    // The nth list of replies replaces the default echo. Requests past the end of the list fall
    // back to it, so request 1 with no samples answers "id=1 n=0".
    if (n <= replies.size()) lines = replies[n - 1].get<std::vector<std::string>>();
    for (const auto& l : lines)
      put_line(replace_all(replace_all(l, "$ID", std::to_string(id)), "$N", std::to_string(count)));
  }
}

// Gives each test its own component directory and a host that reports ready and echoes id and
// sample count, until the test writes another script. A script or option must be set before
// start(), which launches the host.
class RecognizerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "voice";
    fs::create_directories(dir_);
    script(Json::object());
    // The running test binary becomes the host program, and main() picks the role from the
    // arguments. The link under /proc ties this to Linux.
    options_.program = fs::read_symlink("/proc/self/exe").string();
    options_.owned_component_dir = dir_;
  }
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before a host can be started.
  void script(const Json& s) { std::ofstream(dir_ / "host-script.json") << s.dump(); }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return kit::testing::run_to_completion(rt_, std::move(task));
  }
  kit::Result<std::unique_ptr<voice::Recognizer>> start() {
    return run(voice::start_recognizer(dir_, options_));
  }
  kit::Result<std::string> recognize(voice::Recognizer& r, std::size_t n) {
    std::vector<float> samples(n, 0.1f);
    // The samples are passed by value so that the coroutine frame owns them for as long as the
    // request is awaited. The lambda captures nothing, so its own lifetime does not matter.
    auto task = [](voice::Recognizer& r, std::vector<float> s) -> boost::asio::awaitable<kit::Result<std::string>> {
      co_return co_await voice::recognize_segment(r, s);
    };
    return run(task(r, std::move(samples)));
  }

  kit::testing::TempDir tmp_{"voice-client"};
  fs::path dir_;
  voice::RecognizerOptions options_;
  // Declared last and so destroyed first, while the directory and options still exist.
  kit::Runtime rt_{2, 2};
};

TEST_F(RecognizerClient, IdsCountFromOneAndWrapLongSegmentsAreCut) {
  auto r = start();
  ASSERT_TRUE(r) << r.error().chain();
  auto first = recognize(**r, 0);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, "id=1 n=0");
  // A segment of 1000000 samples reaches the host as 960000, which is 60 seconds at 16 kHz. The
  // next id after 0xFFFFFFFF is 0, and the host must still be accepted under it.
  EXPECT_EQ(*recognize(**r, 1000000), "id=2 n=960000");
  (*r)->set_counter(0xFFFFFFFFu);
  EXPECT_EQ(*recognize(**r, 3), "id=0 n=3");
  EXPECT_TRUE(voice::recognizer_alive(**r));
}

TEST_F(RecognizerClient, TheFrameIsIdCountAndSamplesLittleEndian) {
  std::vector<float> s = {1.0f, -2.0f};
  std::string f = voice::host_request_frame(0x01020304, s);
  // Eight header bytes plus two samples of four bytes each. The second sample therefore starts at
  // offset 12.
  ASSERT_EQ(f.size(), 16u);
  // The length is given because the expected bytes contain zeros, at which a plain C string would
  // end.
  EXPECT_EQ(f.substr(0, 8), std::string("\x04\x03\x02\x01\x02\x00\x00\x00", 8));
  float back;
  std::memcpy(&back, f.data() + 12, 4);
  EXPECT_EQ(back, -2.0f);
}

TEST_F(RecognizerClient, StartSkipsJunkAndReadsTheFirstObject) {
  struct Case {
    Json script;
    std::string error;  // empty: ready
  };
  // Valid JSON that is not an object is skipped like plain junk, but the first object decides,
  // even one of an unknown shape. In the last case no object ever comes, so the exit code becomes
  // the error.
  const std::vector<Case> cases = {
      {{{"before", {"not json", "[1,2]", "\"text\""}}}, ""},
      {{{"first", R"({"hello":1})"}}, R"(语音识别启动时回了看不懂的东西：{"hello":1})"},
      {{{"first", R"({"error":"--lang 不认识"})"}}, "--lang 不认识"},
      {{{"before", {"x"}}, {"exit_after_start", 2}, {"first", "junk"}}, "语音识别意外退出了（退出码 2）"},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto r = start();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().chain(), c.error);
    }
  }
  script({{"hang_at_start", true}});
  // Far below the host's 60 second sleep, so the limit is what ends the wait.
  options_.start_limit = 300ms;
  auto slow = start();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "语音识别启动太久没反应");
}

TEST_F(RecognizerClient, ABrokenComponentIsRemovedOnceAndOnlyOurs) {
  script({{"first", R"({"broken":true,"error":"语音组件不全，缺 /x/tokens.txt"})"}});
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "语音组件好像坏了（语音组件不全，缺 /x/tokens.txt），已经删掉，再点一次麦克风会重新下载");
  EXPECT_FALSE(fs::exists(dir_));

  // The same broken report, but now the owned directory is a different one: the host's message
  // comes through unwrapped and the component stays on disk.
  fs::create_directories(dir_);
  script({{"first", R"({"broken":true,"error":"坏了"})"}});
  options_.owned_component_dir = tmp_.path() / "elsewhere";
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "坏了");
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(RecognizerClient, RepliesThatDecideARequest) {
  // Request 1 passes over a foreign id, a missing one, a negative one and a fraction before its
  // own. A missing or non-string text counts as empty, and an error without an id fails the
  // request that is waiting.
  script({{"replies",
           {{R"({"id":99,"text":"old"})", R"({"text":"no id"})", R"({"id":-1})", R"({"id":1.5})", R"({"id":1,"text":"mine"})"},
            {R"({"id":2})"},
            {R"({"id":3,"text":7})"},
            {R"({"error":"一段声音太长（1 个采样），协议错位了"})"}}}});
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_EQ(*recognize(**r, 1), "mine");
  EXPECT_EQ(*recognize(**r, 1), "");
  EXPECT_EQ(*recognize(**r, 1), "");
  auto e = recognize(**r, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(), "一段声音太长（1 个采样），协议错位了");
}

TEST_F(RecognizerClient, AChildThatDiesOrGoesQuiet) {
  struct Case {
    Json script;
    std::string error;
  };
  // Death by signal has no exit code to show, so the message ends without the bracketed part.
  const std::vector<Case> cases = {
      {{{"kill_on", 1}}, "语音识别意外退出了"},
      {{{"exit_on", 1}, {"exit_code", 5}}, "语音识别意外退出了（退出码 5）"},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto r = start();
    ASSERT_TRUE(r);
    auto e = recognize(**r, 10);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().chain(), c.error);
  }
  script({{"silent_on", 1}});
  options_.request_limit = 300ms;
  auto r = start();
  ASSERT_TRUE(r);
  auto quiet = recognize(**r, 10);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "语音识别太久没出结果");
  // The late answer of an abandoned request is skipped by the next one's id.
  EXPECT_EQ(*recognize(**r, 4), "id=2 n=4");

  script({{"exit_after_start", 0}});
  auto gone = start();
  ASSERT_TRUE(gone);
  // The host exits right after its ready line, so start succeeds and the loss is noticed some time
  // later. Polling waits for that moment before the request is made.
  ASSERT_TRUE(kit::testing::poll_until([&] { return !voice::recognizer_alive(**gone); }, 10s));
  auto w = recognize(**gone, 100);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "语音识别不在了");
}

TEST_F(RecognizerClient, AFloodOfErrorOutputThatIsNotUtf8NeverBlocksTheChild) {
  // 4 MiB, far more than a pipe holds by default, so the ready line can come only if the error
  // output is being drained.
  script({{"stderr_flood", 4 << 20}});
  auto r = start();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*recognize(**r, 5), "id=1 n=5");
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so a process launched as the host runs no tests and writes
  // nothing but the script to stdout.
  if (argc >= 3 && std::string(argv[1]) == "--voice-host") return scripted_host(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
