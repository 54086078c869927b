#include "assistant/live_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kit/json.h"

namespace assistant {

namespace {

std::optional<std::uint64_t> size_of(const std::filesystem::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sb.st_size);
}

}  // namespace

FrameTail::FrameTail(std::filesystem::path path, Emit emit) : path_(std::move(path)), emit_(std::move(emit)) {
  offset_ = size_of(path_).value_or(0);
}

void FrameTail::pass() {
  auto size = size_of(path_);
  if (!size) {
    offset_ = 0;
    skipping_ = false;
    return;
  }
  if (*size < offset_) {
    offset_ = 0;
    skipping_ = false;
  }
  if (*size == offset_) return;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The new region is read in pieces of a fixed size, never in one allocation of its length:
  // the file is written by outside scripts, and a huge or sparse one must not end the process.
  // A pass reads at most kPassBytes; the rest waits for the next pass.
  const std::uint64_t end = *size;
  std::uint64_t budget = kPassBytes;
  std::string piece(kPieceBytes, '\0');
  std::string line;  // the line begun at offset_, not yet ended
  std::uint64_t at = offset_;
  while (at < end && budget > 0) {
    // A hole reads as zero bytes, and a line with a zero byte is no JSON: the line around it
    // is dropped without reading the hole.
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      skipping_ = true;
      line.clear();
      offset_ = end;
      break;
    }
    if (data > static_cast<off_t>(at)) {
      skipping_ = true;
      line.clear();
      at = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end);
      offset_ = at;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({piece.size(), end - at, budget}));
    ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an error or the end: what is complete so far stays handled
    budget -= static_cast<std::uint64_t>(n);
    std::string_view got(piece.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      const std::size_t nl = got.find('\n');
      const std::string_view part = got.substr(0, nl);
      if (!skipping_) line.append(part);
      at += part.size();
      if (nl == std::string_view::npos) {
        got = {};
      } else {
        got.remove_prefix(nl + 1);
        at += 1;
        if (!skipping_ && !line.empty()) {
          kit::Json value = kit::Json::parse(line, nullptr, false);
          if (!value.is_discarded()) emit_(value.dump());
        }
        skipping_ = false;
        line.clear();
        offset_ = at;
      }
      if (skipping_) {
        offset_ = at;  // the dropped bytes are not read again
      } else if (line.size() > kMaxLineBytes) {
        // No frame is this long: the line is dropped up to its line feed.
        skipping_ = true;
        line.clear();
        offset_ = at;
      }
    }
  }
  ::close(fd);
}

void watch_live_frames(const std::filesystem::path& path, FrameTail::Emit emit) {
  FrameTail tail(path, std::move(emit));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds{250});
    tail.pass();
  }
}

}  // namespace assistant
