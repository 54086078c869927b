// A dictation session: a task on the runtime that drains the microphone every 120 ms, cuts
// speech by energy, has the recogniser turn utterances into text and tells the front end.
// Also the voice state the commands share, and the expiry of a recogniser kept warm.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/runtime.h"
#include "voice/capture.h"
#include "voice/recognizer.h"
#include "voice/segmenter.h"

namespace voice {

// What voice input needs of the application.
struct VoiceEnv {
  // Sends an event with a compact JSON payload to every window.
  std::function<void(const std::string& event, const std::string& payload)> emit;
  kit::Clock* clock = &kit::real_clock();
  // Where sessions, levels and expiries run (a strand of it per session).
  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  RecognizerOptions recognizer;
  std::chrono::milliseconds warm_for{300000};
  std::filesystem::path component_dir() const { return data_dir / "voice"; }
};

// The value of a session task, which voice_stop awaits and voice_cancel leaves behind.
class SessionOutcome {
 public:
  void set(kit::Result<std::string> value);
  boost::asio::awaitable<kit::Result<std::string>> wait();
  bool done();

 private:
  std::mutex mu_;
  std::optional<kit::Result<std::string>> value_;
  std::vector<std::function<void()>> waiters_;
};

struct VoiceSession {
  CaptureHandle capture;
  std::string owner;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<SessionOutcome> task;
  std::uint64_t serial = 0;
};

struct VoiceState {
  kit::AsyncMutex lock;  // the voice lock: guards the three below, held only briefly
  std::unique_ptr<Recognizer> warm;
  std::optional<VoiceSession> session;
  std::uint64_t expiry_generation = 0;  // a newer expiry, start or removal cancels a pending one
  std::atomic<std::uint64_t> serial{0};
};

enum class EndReason { stopped, done, idle };

struct SessionInputs {
  std::shared_ptr<VoiceEnv> env;
  std::shared_ptr<VoiceState> state;
  std::filesystem::path component_dir;
  std::unique_ptr<Recognizer> warm;
  std::shared_ptr<SharedAudio> audio;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t serial = 0;
};

boost::asio::awaitable<kit::Result<std::string>> run_voice_session(SessionInputs in);

// Spawns the session on a strand of its own and returns its outcome.
std::shared_ptr<SessionOutcome> spawn_voice_session(SessionInputs in);

boost::asio::awaitable<void> emit_voice_levels(std::shared_ptr<VoiceEnv> env, std::shared_ptr<std::atomic<bool>> stop,
                                               std::shared_ptr<SharedAudio> audio, std::uint64_t serial);

boost::asio::awaitable<void> finish_voice_session(std::shared_ptr<VoiceEnv> env, std::shared_ptr<VoiceState> state,
                                                  std::uint64_t serial, std::unique_ptr<Recognizer> recognizer,
                                                  kit::Result<std::string> result, std::string reason,
                                                  bool cancelled);

// Starts the expiry of the warm recogniser now held by the state (under the voice lock).
void schedule_warm_expiry(const std::shared_ptr<VoiceEnv>& env, const std::shared_ptr<VoiceState>& state);

float level_value(float rms);
void emit_voice_text(const VoiceEnv& env, std::uint64_t serial, const std::string& text);

}  // namespace voice
