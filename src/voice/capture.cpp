/*
 * Runs one dictation's microphone from opening the device to closing it, and turns capture errors
 * into the sentence the user reads. The thread body asks the backend for the default format, wires
 * the stream's blocks to the resampler and its errors to on_stream_error, and answers its promise
 * with a text on failure or with nullopt once the device runs. Errors after that point travel
 * through the stop flag and the emitted event instead.
 */
#include "voice/capture.h"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "kit/log.h"
#include "voice/log_target.h"

namespace voice {

std::string capture_error_text(const CaptureError& error) {
  // Kinds with a sentence of their own drop the library's message. The others append it, or a
  // stock phrase when it is empty: backend with "Protocol error" ends in that text, without a
  // message in "backend error".
  switch (error.kind) {
    case CaptureErrorKind::device_busy: return "麦克风正被别的程序占着，等会儿再试";
    case CaptureErrorKind::device_not_available:
    case CaptureErrorKind::host_unavailable: return "没找到麦克风（拔掉了？）";
    case CaptureErrorKind::permission_denied: return "麦克风权限关着：系统设置 → 隐私与安全性 → 麦克风，打开 Virelo";
    default: break;
  }
  std::string message = error.message;
  if (message.empty()) {
    switch (error.kind) {
      case CaptureErrorKind::bad_argument: message = "invalid argument"; break;
      case CaptureErrorKind::realtime_refused: message = "real-time scheduling refused"; break;
      case CaptureErrorKind::resource_limit: message = "resource limit reached"; break;
      case CaptureErrorKind::stream_invalidated: message = "stream configuration no longer valid"; break;
      case CaptureErrorKind::config_not_supported: message = "configuration not supported"; break;
      case CaptureErrorKind::not_supported: message = "operation not supported"; break;
      case CaptureErrorKind::backend: message = "backend error"; break;
      default: message = "unknown error"; break;
    }
  }
  return "麦克风打不开：" + message;
}

void on_stream_error(const CaptureErrorContext& context, const CaptureError& error) {
  if (error.kind == CaptureErrorKind::route_changed || error.kind == CaptureErrorKind::xrun) return;
  const std::string text = capture_error_text(error);
  VLOG_WARN(kLogTarget, "voice capture error: {}", text);
  // The flag is set before the event goes out, so whoever receives the event finds the session
  // already told to stop.
  if (context.stop_flag) context.stop_flag->store(true);
  if (context.emit) {
    nlohmann::json payload = nlohmann::json::array({context.serial, text});
    context.emit("voice://mic-error", payload.dump());
  }
}

void run_capture_thread(std::promise<StartReport> report, std::shared_ptr<StopChannel> stop,
                        std::shared_ptr<SharedAudio> audio, CaptureErrorContext context,
                        std::shared_ptr<CaptureBackend> backend) {
  pthread_setname_np(pthread_self(), "voice-capture");
  auto format = backend->default_input();
  if (format && !*format) {
    report.set_value("没找到麦克风");
    return;
  }
  if (!format) {
    report.set_value(capture_error_text(format.error()));
    return;
  }
  const StreamFormat f = **format;
  // The input library takes linear PCM of two sample formats only.
  if (f.format != SampleFormat::f32 && f.format != SampleFormat::i16) {
    report.set_value(capture_error_text(
        {CaptureErrorKind::config_not_supported, "Sample format is not supported; supported formats are F32 and I16"}));
    return;
  }
  // Shared because a BlockFn is a std::function and may be copied: every copy must feed the same
  // capture state.
  auto state = std::make_shared<CaptureState>(make_capture_state(f.format, f.rate, f.channels));
  BlockFn on_block = [state, audio](std::span<const std::byte> block) { process_input_block(*state, *audio, block); };
  ErrorFn on_error = [context](const CaptureError& e) { on_stream_error(context, e); };
  auto stream = backend->open(f, std::move(on_block), std::move(on_error));
  if (!stream) {
    report.set_value(capture_error_text(stream.error()));
    return;
  }
  if (auto started = (*stream)->start(); !started) {
    report.set_value(capture_error_text(started.error()));
    return;
  }
  // Success is reported before the wait, so the starter can go on while this thread keeps the
  // device open.
  report.set_value(std::nullopt);
  stop->wait();
  stream->reset();
}

}  // namespace voice
