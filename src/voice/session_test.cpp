// Dictation sessions on a fake clock, with the real voice host and the fake speech library:
// the test feeds 120 ms of audio per cycle and reads the events and the library's log.
#include "voice/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kit/testing/testing.h"
#include "voice/speech_api.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kCycle = 1920;  // 120 ms at 16 kHz

// Each test drives a session in lock-step with the fake clock: start() spawns it, step() queues
// audio and then moves time on, and settle() blocks until the session sleeps again, so assertions
// run between cycles. Events arrive on runtime threads and are read back as copies taken under
// mu_. The files in the component directory, written by SetUp() and script(), have to be in place
// before start().
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    env_->clock = &clock_;
    env_->executor = rt_.executor();
    env_->data_dir = tmp_.path();
    env_->recognizer.program = VIRELO_DESKTOP_BIN;
    env_->recognizer.owned_component_dir = env_->component_dir();
    // Called from the runtime's threads, hence the lock. Level events are dropped here, so of()
    // and raw() never find one.
    env_->emit = [this](const std::string& name, const std::string& payload) {
      if (name == "voice://level") return;
      std::lock_guard lock(mu_);
      events_.emplace_back(name, payload);
    };
    fs::create_directories(env_->component_dir());
    fs::copy_file(fs::path(FAKE_SPEECH_DIR) / voice::speech::kLibraryFile,
                  env_->component_dir() / voice::speech::kLibraryFile);
    std::ofstream(env_->component_dir() / "tokens.txt") << "a 0\n";
    script(Json::object());
  }
  void TearDown() override {
    // A test may leave its session running; it is stopped and stepped to its end while the clock
    // and runtime still work, for at most 100 cycles.
    if (outcome_ && !outcome_->done()) {
      stop_->store(true);
      for (int i = 0; i < 100 && !outcome_->done(); ++i) step(0);
    }
    rt_.shutdown();
  }
  // The model file doubles as the fake library's script, and also tells it where to log its calls.
  // A host already running keeps its earlier script, so a test that changes it mid-way first drops
  // the warm recogniser.
  void script(Json s) {
    s["log"] = (tmp_.path() / "calls.jsonl").string();
    std::ofstream(env_->component_dir() / "model.int8.onnx") << s.dump();
  }
  // Counts the logged calls of one name; a log that does not exist yet counts as 0. Tests with
  // several sessions compare counts taken before and after.
  int calls(const std::string& name) {
    int n = 0;
    std::ifstream in(tmp_.path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) n += Json::parse(line)["call"] == name;
    return n;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Json> of(const std::string& name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(Json::parse(p));
    return out;
  }
  void start() {
    stop_ = std::make_shared<std::atomic<bool>>(false);
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    audio_ = std::make_shared<voice::SharedAudio>();
    // Moving the recogniser out leaves state_->warm null while the session runs. The serial is
    // incremented first, so the first session of a test is 1, as the expected payloads have it.
    voice::SessionInputs in{env_, state_, env_->component_dir(), std::move(state_->warm), audio_, stop_, cancel_, ++serial_};
    base_ = clock_.sleepers();  // expiries of earlier sessions still sleep
    outcome_ = voice::spawn_voice_session(std::move(in));
    settle();
  }
  // Waits until the session sleeps again (beside the level task), or has ended.
  void settle() {
    // The two sleepers on top of base_ are the session and its level task. A timeout fails the
    // test but returns only from this function, so the caller carries on.
    ASSERT_TRUE(kit::testing::poll_until([&] { return clock_.sleepers() >= base_ + 2 || outcome_->done(); }, 20s));
  }
  // Appends `total` samples, the first `speech_samples` of them loud and the rest silent. They are
  // queued before the clock moves, so the session finds them when it wakes.
  void step(std::size_t speech_samples, std::size_t total = kCycle) {
    {
      std::lock_guard lock(audio_->mu);
      for (std::size_t i = 0; i < total; ++i) audio_->buffer.push_back(i < speech_samples ? 0.1f : 0.0f);
    }
    clock_.advance(120ms);
    settle();
  }
  void steps(int n, std::size_t speech_samples = 0) {
    for (int i = 0; i < n && !outcome_->done(); ++i) step(speech_samples);
  }
  kit::Result<std::string> stop_and_wait() {
    stop_->store(true);
    // Passes time without adding samples, so the tail the session still holds keeps its exact
    // length.
    for (int i = 0; i < 200 && !outcome_->done(); ++i) step(0, 0);
    auto r = kit::testing::run_to_completion(rt_, outcome_->wait());
    // Let the level task see the stop flag and end.
    const std::size_t before = clock_.sleepers();
    // Without this wait the next start() could count the old level task in base_, and settle()
    // would then wait for one sleeper too many.
    clock_.advance(100ms);
    kit::testing::poll_until([&] { return clock_.sleepers() < before; }, 2s);
    return r;
  }
  Json ended() {
    auto e = of("voice://ended");
    return e.empty() ? Json() : e.back();
  }
  // The last payload of an event as it went out, members in their order.
  std::string raw(const std::string& name) {
    std::string out;
    for (auto& [n, p] : events())
      if (n == name) out = p;
    return out;
  }

  // Declared first and so destroyed last, after the runtime and the clock.
  kit::testing::TempDir tmp_{"voice-session"};
  // The runtime outlives the clock: timers still waiting on the clock hand their coroutines back
  // to the runtime's executor when the clock goes.
  kit::Runtime rt_{2, 2};
  kit::FakeClock clock_;
  std::shared_ptr<voice::VoiceEnv> env_ = std::make_shared<voice::VoiceEnv>();
  std::shared_ptr<voice::VoiceState> state_ = std::make_shared<voice::VoiceState>();
  std::shared_ptr<voice::SharedAudio> audio_;
  std::shared_ptr<std::atomic<bool>> stop_, cancel_;
  std::shared_ptr<voice::SessionOutcome> outcome_;
  std::uint64_t serial_ = 0;
  std::size_t base_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;  // payloads as sent
};

TEST_F(Session, FiveSecondsOfSilenceThenStop) {
  start();
  // 42 cycles of 120 ms are 5.04 s.
  steps(42);
  EXPECT_EQ(calls("decode"), 0);
  EXPECT_TRUE(of("voice://text").empty());
  auto r = stop_and_wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  auto texts = of("voice://text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(raw("voice://text"), R"({"serial":1,"text":""})");
  EXPECT_EQ(raw("voice://ended"), R"({"serial":1,"text":"","reason":"stopped","error":null})");
  EXPECT_EQ(calls("decode"), 0);
  EXPECT_TRUE(state_->warm) << "kept warm";
}

TEST_F(Session, ASecondOfSpeechAPauseThenThreeQuietSecondsIsDone) {
  script({{"texts", {"你好。", "你好世", "你好世界。"}}});
  start();
  steps(8, kCycle);  // 0.96 s of speech
  steps(1, 80);      // 1 s in all, then quiet
  steps(5);          // 0.6 s into the pause: not cut yet
  auto texts = of("voice://text");
  // Interims at 0.6 s and at 1.2 s of input (the second falls in the pause), both without
  // a cut; 0.7 s of quiet cuts.
  EXPECT_EQ(calls("decode"), 2);
  // The sixth quiet cycle brings the pause to 0.72 s, the first multiple of 120 ms past 0.7 s.
  steps(1);
  EXPECT_EQ(calls("decode"), 3);
  texts = of("voice://text");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0]["text"], "你好");
  EXPECT_EQ(texts[2]["text"], "你好世界。");
  // The three seconds run from the end of speech, not from the cut: 6 + 20 quiet cycles make 3.12
  // s, while these 20 alone would be only 2.4 s.
  steps(20);
  ASSERT_TRUE(outcome_->done());
  EXPECT_EQ(ended()["reason"], "done");
  EXPECT_EQ(ended()["text"], "你好世界。");
}

TEST_F(Session, IdleAfterThirtySecondsNotBefore) {
  start();
  steps(249);  // 29.88 s
  EXPECT_FALSE(outcome_->done());
  // The 250th cycle lands on exactly 30.00 s, so reaching the limit is enough.
  steps(1);
  ASSERT_TRUE(outcome_->done());
  EXPECT_EQ(ended()["reason"], "idle");
}

TEST_F(Session, InterimTextsLoseOneTrailingMark) {
  struct Case {
    std::string recognised, shown;
  };
  for (const Case& c : {Case{"你好。", "你好"}, Case{"hello.", "hello"}, Case{"hi.。", "hi."}}) {
    // Drops the previous round's texts, which would otherwise break the count of one below.
    events_.clear();
    state_->warm.reset();  // a fresh host reads the new script
    script({{"texts", {c.recognised}}});
    start();
    steps(6, kCycle);  // 0.72 s of speech: one interim
    auto texts = of("voice://text");
    ASSERT_EQ(texts.size(), 1u) << c.recognised;
    EXPECT_EQ(texts[0]["text"], c.shown);
    stop_and_wait();
  }
}

TEST_F(Session, ASegmentOfOnlyAFullStopCommitsNothing) {
  script({{"texts", {"。"}}});
  start();
  steps(3, kCycle);
  // Seven quiet cycles are 0.84 s, enough for the pause to cut the segment before the stop.
  steps(7);
  auto r = stop_and_wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(Session, TailsShorterThanAFifthOfASecondAreDropped) {
  struct Case {
    std::size_t speech;
    std::string final_text;
  };
  // At 16 kHz, 3000 samples are 0.1875 s and are dropped; 3200 are exactly 0.2 s and are kept.
  for (const Case& c : {Case{3000, ""}, Case{3200, "tail"}}) {
    state_->warm.reset();
    script({{"texts", {"tail"}}});
    start();
    step(c.speech, c.speech);
    int before = calls("decode");
    auto r = stop_and_wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.final_text) << c.speech;
    EXPECT_EQ(calls("decode") - before, c.final_text.empty() ? 0 : 1);
  }
}

TEST_F(Session, ContinuousSpeechIsCutAtTwentyFiveSeconds) {
  script({{"measure", true}});
  start();
  steps(250, kCycle);  // 30 s
  int cut_at = 0;
  std::ifstream in(tmp_.path() / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line);
    // The longest run of samples handed over in one call is the forced cut, since interims before
    // it are shorter.
    if (j["call"] == "accept") cut_at = std::max(cut_at, j["n"].get<int>());
  }
  // 25 s are 400000 samples, but audio comes in cycles of 1920: 208 cycles give 399360, still
  // short, and 209 give 401280, less than one cycle over.
  EXPECT_GE(cut_at, 400000);
  EXPECT_LT(cut_at, 400000 + static_cast<int>(kCycle));
  auto r = stop_and_wait();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("n=40"), std::string::npos) << *r;
}

TEST_F(Session, AFailedFirstCutEndsInError) {
  script({{"crash_at", 1}});
  start();
  steps(3, kCycle);
  steps(7);
  // No stop flag was set: the failure alone ends the session.
  ASSERT_TRUE(outcome_->done());
  EXPECT_EQ(raw("voice://ended"), R"({"serial":1,"text":"","reason":"error","error":"语音识别意外退出了"})");
  auto r = kit::testing::run_to_completion(rt_, outcome_->wait());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "语音识别意外退出了");
  // A recogniser whose process died is not kept for the next session.
  EXPECT_FALSE(state_->warm);
}

TEST_F(Session, ACancelledSessionIsSilentYetKeepsItsRecogniserWarmAndReusedUntilItExpires) {
  script({{"texts", {"x"}}});
  start();
  steps(3, kCycle);
  // Cancel is set before stop, so a session that sees the stop flag also finds the cancel flag
  // set.
  cancel_->store(true);
  stop_->store(true);
  steps(3);
  ASSERT_TRUE(outcome_->done());
  EXPECT_TRUE(of("voice://ended").empty());
  ASSERT_TRUE(state_->warm);
  const int created = calls("create");

  start();  // takes the warm one
  EXPECT_FALSE(state_->warm);
  stop_and_wait();
  EXPECT_EQ(calls("create"), created) << "no new host";
  ASSERT_TRUE(state_->warm);
  clock_.advance(299s);
  // An expiry that must not happen cannot be polled for, so the runtime's threads get a little
  // real time to run whatever the advance woke.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(state_->warm);
  // Completes the 300 s of the default warm_for.
  clock_.advance(1s);
  EXPECT_TRUE(kit::testing::poll_until([&] { return !state_->warm; }, 5s));
}

}  // namespace
