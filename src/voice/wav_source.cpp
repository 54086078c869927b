// A WAV file as the default input: its blocks come at the file's own pace from a thread of the
// stream, 10 ms at a time, followed by silence, like a microphone in a quiet room.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "voice/capture.h"

namespace voice {
namespace {

struct WavFile {
  StreamFormat format;
  std::uint16_t block_align = 0;
  std::string data;
};

// The copy through memcpy works at any offset, aligned or not. There is no bounds check, so the
// caller makes sure that four bytes exist at that position.
std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// Loads the whole file and walks its chunks in whatever order they come, noting the format and the
// samples separately and judging them together at the end.
std::expected<WavFile, CaptureError> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(CaptureError{CaptureErrorKind::device_not_available, "cannot open " + path});
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
    return std::unexpected(CaptureError{CaptureErrorKind::backend, "not a WAV file"});
  WavFile wav;
  bool have_fmt = false, have_data = false;
  std::uint16_t tag = 0, bits = 0;
  // A pass needs the 8 header bytes, 4 of id and 4 of size, so a shorter tail ends the walk.
  for (std::size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const std::size_t size = u32(s, at + 4);
    const std::size_t body = at + 8;
    // A data chunk may claim more than the file holds and is clipped below; another chunk that
    // does so ends the walk.
    if (body + size > s.size() && id != "data") break;
    if (id == "fmt " && size >= 16) {
      tag = u16(s, body);
      wav.format.channels = u16(s, body + 2);
      wav.format.rate = u32(s, body + 4);
      wav.block_align = u16(s, body + 12);
      bits = u16(s, body + 14);
      // The sub-format's first two bytes sit at offset 24, hence the need for at least 26 bytes of
      // body.
      if (tag == 0xFFFE && size >= 26) tag = u16(s, body + 24);  // the extensible form's sub-format
      have_fmt = true;
    } else if (id == "data") {
      wav.data = s.substr(body, std::min(size, s.size() - body));
      have_data = true;
    }
    // Chunks are padded to an even length: a body of 5 bytes moves the position on by 6.
    at = body + size + (size & 1);
  }
  if (!have_fmt || !have_data || wav.block_align == 0)
    return std::unexpected(CaptureError{CaptureErrorKind::backend, "WAV file without format or data"});
  if (tag == 1 && bits == 16) wav.format.format = SampleFormat::i16;
  else if (tag == 1 && bits == 8) wav.format.format = SampleFormat::u8;
  else if (tag == 1 && bits == 32) wav.format.format = SampleFormat::i32;
  else if (tag == 3 && bits == 32) wav.format.format = SampleFormat::f32;
  else if (tag == 3 && bits == 64) wav.format.format = SampleFormat::f64;
  else wav.format.format = SampleFormat::other;  // 24-bit and the rest
  return wav;
}

class WavStream final : public CaptureStream {
 public:
  WavStream(WavFile wav, BlockFn on_block, bool realtime)
      : wav_(std::move(wav)), on_block_(std::move(on_block)), realtime_(realtime) {}
  // The flag is raised before the join so that play() leaves its loop. Once this returns, on_block
  // is not called again.
  ~WavStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Meant for one call per stream: assigning over a thread that is still joinable ends the
  // program.
  std::expected<void, CaptureError> start() override {
    thread_ = std::thread([this] { play(); });
    return {};
  }

 private:
  void play() {
    // One hundredth of a second in whole frames: 44100 Hz with 4-byte frames gives 441 * 4 = 1764
    // bytes. Rates below 100 still get one frame, so a block is never empty.
    const std::size_t block = std::max<std::size_t>(1, wav_.format.rate / 100) * wav_.block_align;
    // Unsigned 8-bit samples rest at the midpoint 0x80, the other formats at zero.
    const std::string silence(block, wav_.format.format == SampleFormat::u8 ? '\x80' : '\0');
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; !stop_;) {
      std::string_view chunk = at < wav_.data.size()
                                   ? std::string_view(wav_.data).substr(at, block)
                                   : std::string_view(silence);
      at += chunk.size();
      on_block_(std::as_bytes(std::span(chunk.data(), chunk.size())));
      if (realtime_) {
        // The due time advances from the previous due time, not from now, so time spent in
        // on_block does not add up as drift.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      } else if (at >= wav_.data.size()) {
        // Without pacing the stream ends with the data. A file with an empty data chunk still
        // delivers one silent block first.
        break;
      }
    }
  }

  WavFile wav_;
  BlockFn on_block_;
  bool realtime_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WavBackend final : public CaptureBackend {
 public:
  WavBackend(std::string path, bool realtime) : path_(std::move(path)), realtime_(realtime) {}
  std::expected<std::optional<StreamFormat>, CaptureError> default_input() override {
    auto wav = read_wav(path_);
    if (!wav) return std::unexpected(wav.error());
    return wav->format;
  }
  // The requested format and the error callback are ignored: the blocks come in the file's own
  // format, which default_input() reports.
  std::expected<std::unique_ptr<CaptureStream>, CaptureError> open(const StreamFormat&, BlockFn on_block,
                                                                  ErrorFn) override {
    auto wav = read_wav(path_);
    if (!wav) return std::unexpected(wav.error());
    return std::make_unique<WavStream>(std::move(*wav), std::move(on_block), realtime_);
  }

 private:
  std::string path_;
  bool realtime_;
};

}  // namespace

// The file is first read in default_input() or open(), so a bad path shows up there and not here.
std::unique_ptr<CaptureBackend> wav_capture_backend(std::string path, bool realtime) {
  return std::make_unique<WavBackend>(std::move(path), realtime);
}

}  // namespace voice
