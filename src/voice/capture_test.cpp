// The capture thread on a WAV file and on a private audio server whose default source is a
// pipe the test writes into.
#include "voice/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kit/process.h"
#include "kit/testing/testing.h"
#include "kit/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lock is needed because events are added from the capture side while the test thread polls
// size().
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
};

// One dictation as a test sees it. The handle's destructor stops and joins the thread, so a test
// that returns early on a failed assertion leaves no capture running.
struct Capture {
  std::shared_ptr<voice::SharedAudio> audio = std::make_shared<voice::SharedAudio>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Events> events = std::make_shared<Events>();
  voice::CaptureHandle handle;
  voice::StartReport report;

  void start(std::shared_ptr<voice::CaptureBackend> backend) {
    std::promise<voice::StartReport> promise;
    auto future = promise.get_future();
    auto stop = std::make_shared<voice::StopChannel>();
    voice::CaptureErrorContext ctx;
    // The closure holds the event list itself and not this object, so it stays valid for as long
    // as the capture side keeps a copy.
    auto events_ = events;
    ctx.emit = [events_](const std::string& name, const std::string& payload) {
      std::lock_guard lock(events_->mu);
      events_->list.emplace_back(name, payload);
    };
    ctx.stop_flag = stop_flag;
    ctx.serial = 7;
    std::thread t(voice::run_capture_thread, std::move(promise), stop, audio, ctx, std::move(backend));
    // The handle takes the thread before the assertion below can return: destroying a std::thread
    // that is still joinable would terminate the program.
    handle = voice::CaptureHandle(stop, std::move(t));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    report = future.get();
  }
  // Samples gathered until at least n arrived.
  std::vector<float> gather(std::size_t n) {
    // Draining empties the shared buffer, so the pieces are collected here across polls. The
    // result may be longer than n, or shorter when ten seconds pass first, which is why callers
    // that index into it check the size.
    std::vector<float> got;
    kit::testing::poll_until([&] {
      auto more = voice::drain_audio(*audio);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= n;
    }, 10s);
    return got;
  }
};

// Writes the plain 44-byte header and then the samples. Numbers are appended in the machine's own
// byte order, which matches the format on a little-endian machine. For 16-bit stereo at 48000 Hz
// the byte rate is 48000 * 2 * 16 / 8 = 192000 and a frame is 4 bytes.
void write_wav(const fs::path& path, std::uint16_t tag, std::uint16_t bits, std::uint32_t rate, std::uint16_t channels,
               const std::string& data) {
  std::string h;
  auto u32 = [&h](std::uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&h](std::uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
  h += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36, plus the samples.
  u32(static_cast<std::uint32_t>(36 + data.size()));
  h += "WAVEfmt ";
  u32(16);
  u16(tag);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  h += "data";
  u32(static_cast<std::uint32_t>(data.size()));
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // backend opens it.
  std::ofstream(path, std::ios::binary) << h << data;
}

template <typename T>
std::string repeat(T v, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// Tag 1 is integer PCM and 3 is IEEE float. The stereo file holds 4800 frames at 48 kHz, a tenth
// of a second, which is as long as the 1600 samples of the 16 kHz file, so the same count is
// awaited from both.
TEST(CaptureThread, WavFilesOfTheTwoAcceptedFormatsAndAThirdThatIsNot) {
  kit::testing::TempDir tmp("voice-wav");
  write_wav(tmp / "s16.wav", 1, 16, 48000, 2, repeat<std::int16_t>(8192, 2 * 4800));
  write_wav(tmp / "f32.wav", 3, 32, 16000, 1, repeat<float>(0.5f, 1600));
  write_wav(tmp / "s24.wav", 1, 24, 16000, 1, std::string(3 * 1600, '\1'));

  for (const char* name : {"s16.wav", "f32.wav"}) {
    Capture c;
    c.start(voice::wav_capture_backend((tmp / name).string()));
    ASSERT_FALSE(c.report) << *c.report;
    auto got = c.gather(1600);
    ASSERT_GE(got.size(), 1600u) << name;
    // 8192 of 32768 is 0.25. The sample is taken from the middle of the signal, away from both
    // ends.
    EXPECT_NEAR(got[1000], name[0] == 's' ? 0.25f : 0.5f, 1e-3) << name;
    c.handle.stop();
  }
  // The refusal comes from run_capture_thread's own format check, before a stream is opened.
  Capture s24;
  s24.start(voice::wav_capture_backend((tmp / "s24.wav").string()));
  ASSERT_TRUE(s24.report);
  EXPECT_EQ(*s24.report, "麦克风打不开：Sample format is not supported; supported formats are F32 and I16");
}

TEST(CaptureErrorText, ByClassification) {
  using K = voice::CaptureErrorKind;
  struct Case {
    voice::CaptureError error;
    std::string text;
  };
  // The messages "x" and "Connection refused" must not show up in the result, since their kinds
  // have fixed sentences. The last two rows cover a message that is passed on and an empty one
  // replaced by the kind's phrase.
  const std::vector<Case> cases = {
      {{K::device_busy, "x"}, "麦克风正被别的程序占着，等会儿再试"},
      {{K::device_not_available, ""}, "没找到麦克风（拔掉了？）"},
      {{K::host_unavailable, "Connection refused"}, "没找到麦克风（拔掉了？）"},
      {{K::permission_denied, ""}, "麦克风权限关着：系统设置 → 隐私与安全性 → 麦克风，打开 Virelo"},
      {{K::backend, "Protocol error"}, "麦克风打不开：Protocol error"},
      {{K::not_supported, ""}, "麦克风打不开：operation not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::capture_error_text(c.error), c.text);
}

TEST(CaptureThread, RouteChangesAndXrunsAreIgnoredOtherErrorsStopAndTell) {
  voice::CaptureErrorContext ctx;
  std::vector<std::string> payloads;
  // Capturing locals by reference without a lock is enough here: on_stream_error is called
  // directly and emits before it returns.
  ctx.emit = [&](const std::string& name, const std::string& p) {
    EXPECT_EQ(name, "voice://mic-error");
    payloads.push_back(p);
  };
  ctx.stop_flag = std::make_shared<std::atomic<bool>>(false);
  ctx.serial = 3;
  voice::on_stream_error(ctx, {voice::CaptureErrorKind::route_changed, ""});
  voice::on_stream_error(ctx, {voice::CaptureErrorKind::xrun, ""});
  EXPECT_FALSE(*ctx.stop_flag);
  EXPECT_TRUE(payloads.empty());
  voice::on_stream_error(ctx, {voice::CaptureErrorKind::device_not_available, ""});
  EXPECT_TRUE(*ctx.stop_flag);
  ASSERT_EQ(payloads.size(), 1u);
  // The payload is compared as parsed JSON, so its spacing and escaping do not matter.
  EXPECT_EQ(nlohmann::json::parse(payloads[0]), nlohmann::json::array({3, "没找到麦克风（拔掉了？）"}));
}

// A private audio server with pipe sources as microphones, reached through PULSE_SERVER.
class AudioServer {
 public:
  explicit AudioServer(const fs::path& dir) : dir_(dir) {
    kit::ignore_sigpipe();  // the writers outlive an unloaded source's pipe
    kit::ProcessOptions o;
    o.program = "/usr/bin/pulseaudio";
    // With -n the server skips its default script, so it starts with the socket module alone and
    // has no microphone until add_source loads one. The idle time of -1 keeps it running between
    // clients.
    o.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit=no",
              "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + (dir / "native").string() + " auth-anonymous=1"};
    // Both folders point into the test's directory, which keeps the server apart from the user's
    // own settings and runtime files.
    o.env_add = {{"HOME", dir.string()}, {"XDG_RUNTIME_DIR", dir.string()}};
    o.capture_stdout = false;
    o.capture_stderr = false;
    auto p = kit::Process::spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().chain());
    if (p) daemon_ = std::move(*p);
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
    // Spawning returns before the server listens, so it is asked until it answers. The question
    // goes through PULSE_SERVER, which therefore has to be set first.
    kit::testing::poll_until([&] { return pactl({"info"}).status.success(); }, 10s, 50ms);
  }
  ~AudioServer() {
    // Must precede the joins: a writer whose pipe is still read leaves its loop only through this
    // flag.
    writing_ = false;
    for (auto& t : writers_) t.join();
    ::unsetenv("PULSE_SERVER");
  }
  kit::RunResult pactl(std::vector<std::string> args) {
    kit::ProcessOptions o;
    o.program = "/usr/bin/pactl";
    o.args = std::move(args);
    auto r = kit::run_process(o, 10s);
    // A run that could not be carried out gives a default result instead of an error, so callers
    // look only at the status and the output.
    return r ? *r : kit::RunResult{};
  }
  // A pipe source fed with `frame` over and over; returns the module's index.
  std::string add_source(const std::string& name, const std::string& format, int rate, int channels,
                         std::string frame) {
    const fs::path fifo = dir_ / (name + ".fifo");
    // The module makes the pipe itself.
    auto r = pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo.string(),
                    "format=" + format, "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)});
    EXPECT_TRUE(r.status.success()) << r.err;
    // For 16-bit stereo at 48 kHz a frame has 4 bytes, so 10 ms are 4 * 48000 / 100 = 1920 bytes.
    const std::size_t bytes_per_10ms = frame.size() * static_cast<std::size_t>(rate) / 100;
    writers_.emplace_back([this, fifo, frame, bytes_per_10ms] {
      // Opening a pipe for writing without blocking fails when nobody reads it, so the module has
      // to be loaded first. Later a full pipe makes the write fail at once instead of holding the
      // thread, which could then no longer see writing_ change.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return;
      std::string block;
      while (block.size() < bytes_per_10ms) block += frame;
      auto next = std::chrono::steady_clock::now();
      while (writing_) {
        // EPIPE means that the source was unloaded, which ends this writer. Other failures, such
        // as a full pipe, just lose the block.
        if (::write(fd, block.data(), block.size()) < 0 && errno == EPIPE) break;
        // The deadline advances from the previous deadline and not from now, so time spent writing
        // does not add up to a slower rate.
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
    // The index is printed with a line break, which would spoil it as an argument to
    // unload-module.
    return std::string(kit::trim_ascii(r.out));
  }
  void set_default(const std::string& name) { pactl({"set-default-source", name}); }

 private:
  fs::path dir_;
  kit::Process daemon_;
  std::atomic<bool> writing_{true};
  std::vector<std::thread> writers_;
};

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test meets an empty server_; TearDown's
    // reset does nothing then.
    if (!fs::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "no audio server";
    server_ = std::make_unique<AudioServer>(tmp_.path());
  }
  void TearDown() override { server_.reset(); }
  kit::testing::TempDir tmp_{"voice-pulse"};
  std::unique_ptr<AudioServer> server_;
};

TEST_F(PulseCapture, TakesS16AndF32SourcesAndRefusesS24) {
  server_->add_source("s16", "s16le", 48000, 2, repeat<std::int16_t>(8192, 2));
  server_->add_source("f32", "float32le", 16000, 1, repeat<float>(-0.5f, 1));
  // The length is given because the zero bytes would otherwise end the string at once.
  server_->add_source("s24", "s24le", 44100, 1, std::string("\0\0\x40", 3));
  struct Case {
    std::string source;
    float want;
  };
  for (const Case& c : {Case{"s16", 0.25f}, Case{"f32", -0.5f}}) {
    // The default has to be set before the start, since the capture thread asks for the default
    // input just once, when it begins.
    server_->set_default(c.source);
    Capture cap;
    cap.start(voice::pulse_capture_backend());
    ASSERT_FALSE(cap.report) << c.source << ": " << *cap.report;
    auto got = cap.gather(8000);
    ASSERT_GE(got.size(), 8000u) << c.source;
    EXPECT_NEAR(got[7000], c.want, 2e-3) << c.source;
    // The level is a magnitude: the source at -0.5 is expected to read 0.5.
    EXPECT_NEAR(cap.audio->level(), std::fabs(c.want), 2e-2) << c.source;
  }
  server_->set_default("s24");
  Capture cap;
  cap.start(voice::pulse_capture_backend());
  ASSERT_TRUE(cap.report);
  EXPECT_EQ(*cap.report, "麦克风打不开：Sample format is not supported; supported formats are F32 and I16");
}

TEST_F(PulseCapture, AnUnloadedSourceStopsTheSessionAMovedStreamDoesNot) {
  server_->add_source("spare", "s16le", 16000, 1, repeat<std::int16_t>(100, 1));
  std::string mic = server_->add_source("mic", "s16le", 16000, 1, repeat<std::int16_t>(100, 1));
  server_->set_default("mic");
  Capture cap;
  cap.start(voice::pulse_capture_backend());
  ASSERT_FALSE(cap.report) << *cap.report;
  cap.gather(1600);

  // The stream moved to another source: a route change, nothing to report.
  auto outputs = server_->pactl({"list", "short", "source-outputs"});
  // The first tab-separated field of the first line is the stream's index. The server is private,
  // so the capture under test is its one stream.
  std::string id = outputs.out.substr(0, outputs.out.find('\t'));
  ASSERT_TRUE(server_->pactl({"move-source-output", id, "spare"}).status.success());
  // Nothing signals that an event did not happen, so the test gives a wrong one time to arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(*cap.stop_flag);
  EXPECT_EQ(cap.events->size(), 0u);
  ASSERT_TRUE(server_->pactl({"move-source-output", id, "mic"}).status.success());

  // Pulled out: the server has nowhere to move the stream when the spare one goes too.
  std::string spare_module;
  auto modules = server_->pactl({"list", "short", "modules"});
  std::istringstream lines(modules.out);
  // The spare module's index is found by the source name among its load arguments.
  for (std::string line; std::getline(lines, line);)
    if (line.find("source_name=spare") != std::string::npos) spare_module = line.substr(0, line.find('\t'));
  // The spare source goes first; otherwise the server could move the stream there when the
  // microphone disappears.
  server_->pactl({"unload-module", spare_module});
  server_->pactl({"unload-module", mic});
  // The capture thread sets the stop flag and then reports, so wait for both.
  ASSERT_TRUE(kit::testing::poll_until([&] { return cap.stop_flag->load() && cap.events->size() >= 1; }, 10s));
  // A second report would arrive late, so the exact count is checked after a short pause.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(cap.events->size(), 1u);
  EXPECT_EQ(cap.events->list[0].first, "voice://mic-error");
  // 7 is the serial that Capture::start puts into the context.
  EXPECT_EQ(nlohmann::json::parse(cap.events->list[0].second), nlohmann::json::array({7, "没找到麦克风（拔掉了？）"}));
}

// Two cases with different texts: a running server without a source has no default input, while a
// socket path that does not exist fails the query itself and is worded as a capture error.
TEST_F(PulseCapture, NoServerAndNoSource) {
  Capture none;
  none.start(voice::pulse_capture_backend());
  ASSERT_TRUE(none.report);
  EXPECT_EQ(*none.report, "没找到麦克风");
  ::setenv("PULSE_SERVER", ("unix:" + (tmp_.path() / "nothing").string()).c_str(), 1);
  Capture gone;
  gone.start(voice::pulse_capture_backend());
  ASSERT_TRUE(gone.report);
  EXPECT_EQ(*gone.report, "没找到麦克风（拔掉了？）");
}

}  // namespace
