// The voice commands with a manifest and installer of the test's own, a silent WAV file as
// the microphone, and the real voice host over the fake speech library.
#include "voice/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kit/testing/testing.h"
#include "voice/speech_api.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The double for the system's microphone permission. env_ and the fixture hold the same object, so
// a test that sets value or grant changes what the next start sees. It begins as authorised, which
// lets tests about other things get past the permission check.
class FakePermission final : public voice::MicrophonePermission {
 public:
  std::optional<int> value = 3;
  bool grant = true;
  // Counts the prompts, so a test can tell being asked from being turned away by status alone.
  int requests = 0;
  std::optional<int> status() override { return value; }
  boost::asio::awaitable<bool> request() override {
    ++requests;
    co_return grant;
  }
};

// A backend whose default input never answers (a device open that hangs).
class HangingBackend final : public voice::CaptureBackend {
 public:
  std::expected<std::optional<voice::StreamFormat>, voice::CaptureError> default_input() override {
    // The sleep must stay longer than the 200 ms report limit the test sets, so that the start
    // gives up while this call is still blocked. Returning an error afterwards lets the blocked
    // thread finish.
    std::this_thread::sleep_for(1500ms);
    return std::unexpected(voice::CaptureError{voice::CaptureErrorKind::device_busy, ""});
  }
  std::expected<std::unique_ptr<voice::CaptureStream>, voice::CaptureError> open(const voice::StreamFormat&, voice::BlockFn,
                                                                                voice::ErrorFn) override {
    return std::unexpected(voice::CaptureError{});
  }
};

// Builds a manifest entry. The address and hash are fillers, since the fixture's installer copies
// local files and looks at neither. The size has to be true, because the component counts as
// installed only when sizes on disk match.
backend::EngineFile file(std::string name, std::uint64_t size, std::optional<std::uint64_t> download = std::nullopt) {
  backend::EngineFile f;
  f.name = std::move(name);
  f.url = "https://example.invalid/" + f.name;
  f.sha256 = std::string(64, 'a');
  f.size = size;
  f.download_size = download;
  return f;
}

class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto voice_env = std::make_shared<voice::VoiceEnv>();
    voice_env->executor = rt_.executor();
    voice_env->data_dir = tmp_.path();
    voice_env->recognizer.program = VIRELO_DESKTOP_BIN;
    voice_env->recognizer.owned_component_dir = voice_env->component_dir();
    // Events can arrive on a runtime thread while the test reads the list, hence the lock. Level
    // events are dropped so that events_ holds only the others.
    voice_env->emit = [this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mu_);
      if (name != "voice://level") events_.emplace_back(name, payload);
    };
    env_->voice = voice_env;
    env_->state = std::make_shared<voice::VoiceState>();
    env_->runtime = &rt_;
    env_->platform = "x86_64-unknown-linux-gnu";
    env_->permission = permission_;
    // Every label but closed_window_ counts as open, so a start for "session-gone" takes the
    // closed-window path without a real window.
    env_->window_exists = [this](const std::string& label) { return label != closed_window_; };
    // The size is read from the library that the installer will copy; a fixed number would stop
    // matching after a rebuild.
    lib_size_ = fs::file_size(fs::path(FAKE_SPEECH_DIR) / voice::speech::kLibraryFile);
    model_ = R"({"texts":["你好"]})";
    // The library's download size of 1000 is set apart from its size on disk so that a test can
    // see which one is counted. The 4 bytes of tokens.txt are "a 0\n". That entry stays last
    // because one test removes it with pop_back.
    manifest_ = {"x86_64-unknown-linux-gnu", "2.0.1",
                 {file(voice::speech::kLibraryFile, lib_size_, 1000), file("model.int8.onnx", model_.size()),
                  file("tokens.txt", 4)}};
    // The flag and the manifest are read at each call, so a test can change them after SetUp. The
    // captured pointer stays reachable while the coroutine runs, because env_ keeps the lambda
    // itself.
    env_->fetch_manifest = [this]() -> boost::asio::awaitable<kit::Result<backend::Manifest>> {
      if (offline_) co_return kit::fail(kit::Error("connection refused").context("语音组件清单下载失败"));
      co_return manifest_;
    };
    // Puts the three files in place without looking at the manifest. It writes no installed.json,
    // so the record the status test reads is not the work of this double. Overwriting lets it run
    // over a folder that already has files.
    env_->install_component = [this](backend::Manifest) -> boost::asio::awaitable<kit::Status> {
      ++installs_;
      const fs::path dir = env_->voice->component_dir();
      fs::create_directories(dir);
      fs::copy_file(fs::path(FAKE_SPEECH_DIR) / voice::speech::kLibraryFile, dir / voice::speech::kLibraryFile,
                    fs::copy_options::overwrite_existing);
      std::ofstream(dir / "model.int8.onnx") << model_;
      std::ofstream(dir / "tokens.txt") << "a 0\n";
      co_return kit::Status{};
    };
    // One second of silence: 16000 samples of 2 bytes each.
    std::string silence(32000, '\0');
    std::string h = "RIFF";
    auto u32 = [&h](std::uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&h](std::uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF length leaves out its own field and the four bytes before it: 36 + 32000 = 32036
    // for a file of 32044 bytes.
    u32(36 + static_cast<std::uint32_t>(silence.size()));
    h += "WAVEfmt ";
    // The comma operator runs these from left to right, which gives the field order of the format
    // chunk: its length, PCM, one channel, the sample rate, 32000 bytes a second, 2 bytes a frame,
    // 16 bits.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    h += "data";
    u32(static_cast<std::uint32_t>(silence.size()));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // capture backend is given its path.
    std::ofstream(tmp_ / "mic.wav", std::ios::binary) << h << silence;
    env_->capture = voice::wav_capture_backend((tmp_ / "mic.wav").string());
  }
  // The cancel needs a running runtime, so it comes before the shutdown. Its result is ignored, as
  // a test may have ended its session already.
  void TearDown() override {
    run(voice::voice_cancel(env_));
    rt_.shutdown();
  }
  app::CommandResult run(boost::asio::awaitable<app::CommandResult> task) {
    return kit::testing::run_to_completion(rt_, std::move(task));
  }
  // A failed command is recorded as a test failure and gives null JSON, so there is no attempt to
  // parse a missing text.
  Json value(const app::CommandResult& r) {
    EXPECT_TRUE(r) << r.error();
    return r ? Json::parse(r->text) : Json();
  }
  void install() { ASSERT_TRUE(run(voice::voice_install(env_))); }
  // Copies the names under the lock, so the caller can search them while further events arrive.
  std::vector<std::string> event_names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.first);
    return out;
  }

  kit::testing::TempDir tmp_{"voice-commands"};
  // Members are destroyed in reverse order, so mu_ and events_ go before the runtime does. The
  // shutdown in TearDown therefore has to come first.
  kit::Runtime rt_{2, 4};
  std::shared_ptr<voice::VoiceCommandEnv> env_ = std::make_shared<voice::VoiceCommandEnv>();
  std::shared_ptr<FakePermission> permission_ = std::make_shared<FakePermission>();
  backend::Manifest manifest_;
  std::string model_;
  std::uintmax_t lib_size_ = 0;
  bool offline_ = false;
  int installs_ = 0;
  std::string closed_window_ = "session-gone";
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(VoiceCommands, StatusBeforeAndAfterTheInstall) {
  offline_ = true;
  // A manifest that can't be fetched doesn't fail the command: the reason travels in the error
  // field and the download size stays 0.
  EXPECT_EQ(run(voice::voice_status(env_))->text,
            R"({"installed":false,"platform":"x86_64-unknown-linux-gnu","download_bytes":0,"error":"语音组件清单下载失败: connection refused","listening":false})");
  offline_ = false;
  // tokens.txt already there with its size counts nothing; the library counts its download size.
  fs::create_directories(env_->voice->component_dir());
  std::ofstream(env_->voice->component_dir() / "tokens.txt") << "a 0\n";
  // The model text is 20 bytes long, so the sum is 1000 + 20 = 1020.
  EXPECT_EQ(value(run(voice::voice_status(env_)))["download_bytes"], 1000 + model_.size());
  install();
  EXPECT_EQ(run(voice::voice_status(env_))->text,
            R"({"installed":true,"platform":"x86_64-unknown-linux-gnu","download_bytes":0,"error":null,"listening":false})");
  std::ifstream in(env_->voice->component_dir() / "installed.json");
  std::stringstream record;
  record << in.rdbuf();
  // Compared as text, which pins the key order and the two-space indent as well as the values.
  EXPECT_TRUE(record.str().starts_with("{\n  \"platform\": \"x86_64-unknown-linux-gnu\",\n  \"version\": \"2.0.1\",\n  \"files\": [\n    {\n      \"name\": "))
      << record.str();
  // A file without compression has the key written as null, not left out.
  EXPECT_NE(record.str().find("\"compression\": null"), std::string::npos);
  // A file of another size than the record says: not installed.
  std::ofstream(env_->voice->component_dir() / "tokens.txt") << "longer tokens\n";
  // The new text has 14 bytes where the record says 4.
  EXPECT_FALSE(voice::voice_component_installed(tmp_.path()));
}

TEST_F(VoiceCommands, AManifestWithoutARequiredFileDownloadsNothing) {
  manifest_.files.pop_back();
  auto r = run(voice::voice_install(env_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "语音组件清单里少了 tokens.txt，联系管理员");
  // The manifest is checked before the installer is called, so a bad one leaves the folder
  // untouched.
  EXPECT_EQ(installs_, 0);
}

TEST_F(VoiceCommands, StartNeedsTheComponentAndThePermission) {
  // The permission is authorised here, so the missing component alone is what stops the start.
  EXPECT_EQ(run(voice::voice_start(env_, "main")).error(), "not_installed");
  install();
  struct Case {
    int status;
    bool grant;
    std::string error;  // empty: started
  };
  // Only status 0 consults grant. A refusal there gives the same text as status 2, while the rows
  // for 1 and 2 set grant to true to show that it can't override them.
  const std::vector<Case> cases = {
      {0, true, ""},
      {0, false, "麦克风权限关着：系统设置 → 隐私与安全性 → 麦克风，打开 Virelo"},
      {1, true, "这台电脑限制了麦克风（屏幕使用时间或描述文件里设的）"},
      {2, true, "麦克风权限关着：系统设置 → 隐私与安全性 → 麦克风，打开 Virelo"},
      {3, true, ""},
  };
  for (const auto& c : cases) {
    permission_->value = c.status;
    permission_->grant = c.grant;
    auto r = run(voice::voice_start(env_, "main"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.status << ": " << r.error();
      // Without this cancel the next case would be refused because a session is already listening.
      run(voice::voice_cancel(env_));
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // One prompt for each of the two rows with status 0.
  EXPECT_EQ(permission_->requests, 2);
}

TEST_F(VoiceCommands, OneSessionAtATimeStoppedWithWhatItHeard) {
  install();
  // Stopping with no session succeeds with null, which differs from the empty string that a silent
  // session gives below.
  EXPECT_EQ(run(voice::voice_stop(env_))->text, "null");
  auto first = run(voice::voice_start(env_, "main"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "1");
  EXPECT_EQ(run(voice::voice_start(env_, "main")).error(), "已经在听了");
  EXPECT_TRUE(value(run(voice::voice_status(env_)))["listening"]);
  auto stopped = run(voice::voice_stop(env_));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->text, "\"\"");
  // The ended event may come after the reply to the stop, so it is polled for.
  EXPECT_TRUE(kit::testing::poll_until([&] {
    auto n = event_names();
    return std::find(n.begin(), n.end(), "voice://ended") != n.end();
  }, 5s));
}

TEST_F(VoiceCommands, AWindowClosedDuringTheStartUsesUpItsSerial) {
  install();
  auto r = run(voice::voice_start(env_, "session-gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "窗口已经关了");
  EXPECT_FALSE(value(run(voice::voice_status(env_)))["listening"]);
  // The refused start took serial 1 and doesn't give it back.
  EXPECT_EQ(run(voice::voice_start(env_, "main"))->text, "2");
}

TEST_F(VoiceCommands, AStartReportThatNeverComes) {
  install();
  env_->capture = std::make_shared<HangingBackend>();
  env_->start_report_limit = 200ms;
  auto r = run(voice::voice_start(env_, "main"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "录音线程没起来");
  // A start given up on must not leave the state marked as listening, or later starts would be
  // refused.
  EXPECT_FALSE(value(run(voice::voice_status(env_)))["listening"]);
  std::this_thread::sleep_for(1500ms);  // the abandoned thread ends by itself
}

TEST_F(VoiceCommands, ClosingTheOwningWindowCancelsSilently) {
  install();
  ASSERT_TRUE(run(voice::voice_start(env_, "session-a")));
  // Closing a window that doesn't own the session leaves it running.
  kit::testing::run_to_completion(rt_, voice::cancel_voice_for_window(env_, "main"));
  EXPECT_TRUE(value(run(voice::voice_status(env_)))["listening"]);
  kit::testing::run_to_completion(rt_, voice::cancel_voice_for_window(env_, "session-a"));
  EXPECT_FALSE(value(run(voice::voice_status(env_)))["listening"]);
  // An absent event can only be checked after giving a late one time to arrive.
  std::this_thread::sleep_for(500ms);
  for (const auto& n : event_names()) EXPECT_NE(n, "voice://ended");
}

TEST_F(VoiceCommands, RemoveEndsTheSessionAndTheFolder) {
  EXPECT_TRUE(run(voice::voice_remove(env_)));  // nothing there
  install();
  ASSERT_TRUE(run(voice::voice_start(env_, "main")));
  // Removal is asked for while the session is still running, so it has to end the session as well
  // as delete the folder.
  ASSERT_TRUE(run(voice::voice_remove(env_)));
  EXPECT_FALSE(fs::exists(env_->voice->component_dir()));
  EXPECT_FALSE(value(run(voice::voice_status(env_)))["listening"]);
}

}  // namespace
