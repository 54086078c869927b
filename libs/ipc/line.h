// Line framing shared by both ends of the service channel: one line per direction, cut at the
// first line feed, at the end of the stream or at the size limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/text.h"

namespace ipc {

// Either side takes at most this much of a line; a longer one is cut here and then fails to
// parse (or fails the UTF-8 check when the cut splits a character).
inline constexpr std::size_t kLineLimit = 4 * 1024 * 1024;
// Both sides read through a buffer of this size.
inline constexpr std::size_t kReadBuffer = 8192;
// The text a peer gets back when the bytes it sent are not UTF-8; the client uses it too.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Collects the bytes of one line as they arrive.
class LineAccumulator {
 public:
  explicit LineAccumulator(std::size_t limit = kLineLimit) : limit_(limit) {}
  // Takes the next chunk; returns true once the line is complete (a line feed was taken or the
  // limit reached). Bytes after the line feed or over the limit are dropped.
  bool feed(std::string_view chunk);
  bool complete() const { return complete_; }
  const std::string& line() const { return line_; }
  std::string take() { return std::move(line_); }

 private:
  std::size_t limit_;
  std::string line_;
  bool complete_ = false;
};

// Both ends read lines with the kit's strict UTF-8 check and lossy decoding, and trim them of
// Unicode White_Space (the line feed and a carriage return among them).
using kit::utf8_lossy;
using kit::valid_utf8;
inline std::string_view trim_whitespace(std::string_view text) { return kit::trim_unicode(text); }

}  // namespace ipc
