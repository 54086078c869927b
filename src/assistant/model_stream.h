// Streamed answers of the model service for long jobs (skill distillation and recast). A
// silent or slow service must not hang the caller: the call has a head limit (status and
// headers), an idle limit (between pieces of the body) and a total limit, and reports the
// characters written so far at most once per pacing interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assistant/model.h"
#include "kit/error.h"
#include "kit/json.h"

namespace assistant {

// The running state of one streamed answer; it belongs to one call.
struct StreamScan {
  std::string received;       // every byte of the body so far, in order
  std::size_t position = 0;   // start of the first line not yet scanned
  std::uint64_t chars = 0;    // characters in all text deltas seen so far
  bool completed = false;     // a "response.completed" event has been seen
};

// Appends `bytes` and scans the lines they complete; an incomplete last line waits.
void scan_stream_chunk(StreamScan& state, std::string_view bytes);

// The answer text of a JSON answer object or of an event stream, or the service's error.
kit::Result<std::string> parse_model_answer(std::string_view text);

// The "output_text" parts of the "message" items of an answer object ("" for anything else).
std::string response_output_text(const kit::Json& value);

// "{} 分钟" for whole minutes from two on, otherwise "{} 秒".
std::string duration_text(std::uint64_t seconds);

// Called with the character count on the task that reads the stream.
using ProgressSink = std::function<void(std::uint64_t chars)>;

struct StreamedCall {
  std::string model;
  std::string prompt;
  std::string effort;
  std::chrono::milliseconds idle{120000};   // also the head limit
  std::chrono::milliseconds total{900000};
  std::chrono::milliseconds pace{500};      // at most one progress report per interval
  ProgressSink sink;                        // none: no reports
};

// The request body: {model, input: prompt, stream: true, store: false, reasoning: {effort}}.
kit::Json streamed_body(const StreamedCall& call);

// POSTs the streamed request to `ep.base` + "/responses" without any proxy and answers the
// answer text untrimmed. Plain http goes to loopback hosts only.
boost::asio::awaitable<kit::Result<std::string>> run_streamed_response(ModelEnv env, ModelEndpoint ep,
                                                                       StreamedCall call);

}  // namespace assistant
