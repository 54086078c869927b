// Follows the live-frame wrapper's frames file like a tail and hands each new complete line
// to the page as "assistant-live-frame".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace assistant {

// The tail itself; `watch_live_frames` calls `pass` every 250 ms.
class FrameTail {
 public:
  using Emit = std::function<void(const std::string& json)>;
  // Starts at the file's present size, so earlier frames are not replayed.
  FrameTail(std::filesystem::path path, Emit emit);
  // One look at the file: emits the complete lines that came since the last pass.
  void pass();
  std::uint64_t offset() const { return offset_; }

  static constexpr std::size_t kPieceBytes = 64 * 1024;
  static constexpr std::uint64_t kPassBytes = 16 * 1024 * 1024;  // per 250 ms pass
  // Frames are small JSON objects; the file itself is emptied past 1 MiB at an agent start.
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

 private:
  std::filesystem::path path_;
  Emit emit_;
  std::uint64_t offset_ = 0;
  bool skipping_ = false;  // inside a dropped line (too long, or with a hole), up to its line feed
};

// The body of the "live-frames" thread: never returns.
[[noreturn]] void watch_live_frames(const std::filesystem::path& path, FrameTail::Emit emit);

}  // namespace assistant
