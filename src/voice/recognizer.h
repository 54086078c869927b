// The parent's side of the voice host: start our own executable as "--voice-host", wait for
// its ready line, send one audio frame at a time and read its text back. All pipe work is
// asynchronous on the runtime, so a slow child holds no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "kit/process.h"

namespace voice {

struct RecognizerOptions {
  std::chrono::milliseconds start_limit{40000};
  std::chrono::milliseconds request_limit{30000};
  // The program to start; empty: our own executable (/proc/self/exe).
  std::string program;
  // The component directory of the data directory: the only one ever removed as broken.
  std::filesystem::path owned_component_dir;
};

class Recognizer {
 public:
  Recognizer(boost::asio::any_io_executor ex, kit::Process child, int in_fd, int out_fd);
  ~Recognizer();  // kills a running child; its status is collected in the background
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  kit::Process& child() { return child_; }
  boost::asio::posix::stream_descriptor& input() { return in_; }
  boost::asio::posix::stream_descriptor& output() { return out_; }
  std::string& pending() { return pending_; }
  std::uint32_t next_id() { return ++counter_; }
  void set_counter(std::uint32_t v) { counter_ = v; }
  std::chrono::milliseconds request_limit{30000};

 private:
  kit::Process child_;
  boost::asio::posix::stream_descriptor in_;
  boost::asio::posix::stream_descriptor out_;
  std::string pending_;  // bytes read past the last line
  std::uint32_t counter_ = 0;
};

// Starts the host for the component directory; the error's text is the one to show.
boost::asio::awaitable<kit::Result<std::unique_ptr<Recognizer>>> start_recognizer(std::filesystem::path component_dir,
                                                                                  RecognizerOptions options);

// One segment (16 kHz mono) to text; at most 960000 samples are sent.
boost::asio::awaitable<kit::Result<std::string>> recognize_segment(Recognizer& recognizer, std::span<const float> samples);

// The next JSON object from the child; lines that are not objects are skipped.
boost::asio::awaitable<kit::Result<nlohmann::json>> read_host_line(Recognizer& recognizer);

bool recognizer_alive(Recognizer& recognizer);

// The request frame: id, count, then the first count samples, little-endian.
std::string host_request_frame(std::uint32_t id, std::span<const float> samples);

}  // namespace voice
