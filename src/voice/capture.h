// The microphone: one capture thread per dictation keeps the default input open, and the
// stream's callback feeds the resampler. The device is reached through a backend (the audio
// server here, a WAV file in tests), which classifies its errors as an audio input library does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "voice/resample.h"

namespace voice {

enum class CaptureErrorKind {
  device_busy,
  route_changed,
  device_not_available,
  host_unavailable,
  bad_argument,
  permission_denied,
  realtime_refused,
  resource_limit,
  stream_invalidated,
  config_not_supported,
  not_supported,
  xrun,  // buffer underrun or overrun
  backend,
  other,
};

struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::other;
  std::string message;  // the library's own text, may be empty
};

// The user-facing text of a capture error.
std::string capture_error_text(const CaptureError& error);

struct StreamFormat {
  SampleFormat format = SampleFormat::f32;
  std::uint32_t rate = 16000;
  std::uint32_t channels = 1;
};

using BlockFn = std::function<void(std::span<const std::byte>)>;
using ErrorFn = std::function<void(const CaptureError&)>;

// An open input stream; destroying it stops the device and ends the callbacks.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual std::expected<void, CaptureError> start() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The default input's current format; nullopt when there is no default input.
  virtual std::expected<std::optional<StreamFormat>, CaptureError> default_input() = 0;
  virtual std::expected<std::unique_ptr<CaptureStream>, CaptureError> open(const StreamFormat& format,
                                                                          BlockFn on_block, ErrorFn on_error) = 0;
};

// The audio server (PulseAudio, or whatever PULSE_SERVER names).
std::unique_ptr<CaptureBackend> pulse_capture_backend();
// A WAV file played as the default input at its own pace (paced in real time unless
// `realtime` is false, which delivers it as fast as the consumer takes it).
std::unique_ptr<CaptureBackend> wav_capture_backend(std::string path, bool realtime = true);

// One stop message; a sender that goes away counts as one.
class StopChannel {
 public:
  void send() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// What a running stream's errors reach: the front end, the session's stop flag, the serial.
struct CaptureErrorContext {
  std::function<void(const std::string& event, const std::string& payload)> emit;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::uint64_t serial = 0;
};

// The start report: nullopt for success, else the user-facing text.
using StartReport = std::optional<std::string>;

// The body of the "voice-capture" thread: opens the default input, reports, then waits for
// the stop message and drops the stream.
void run_capture_thread(std::promise<StartReport> report, std::shared_ptr<StopChannel> stop,
                        std::shared_ptr<SharedAudio> audio, CaptureErrorContext context,
                        std::shared_ptr<CaptureBackend> backend);

void on_stream_error(const CaptureErrorContext& context, const CaptureError& error);

// The session's hold on its capture thread: stopping sends the stop message and joins.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::shared_ptr<StopChannel> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&& o) noexcept {
    if (this != &o) {
      stop();
      stop_ = std::move(o.stop_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~CaptureHandle() { stop(); }
  void stop() {
    if (stop_) stop_->send();
    if (thread_.joinable()) thread_.join();
    stop_.reset();
  }
  // Lets a thread that did not report in time end by itself.
  void abandon() {
    if (stop_) stop_->send();
    if (thread_.joinable()) thread_.detach();
    stop_.reset();
  }

 private:
  std::shared_ptr<StopChannel> stop_;
  std::thread thread_;
};

}  // namespace voice
