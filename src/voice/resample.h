// Turning the microphone's blocks into mono 16 kHz floats: the per-block work of the input
// callback, with no device in sight, so it runs the same on every capture backend and in tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace voice {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kTaps = 33;
using Taps = std::array<float, kTaps>;

enum class SampleFormat { i8, u8, i16, u16, i32, f32, f64, other };
std::size_t bytes_per_sample(SampleFormat f);

// The samples shared by the input callback (appends), the session task (drains) and the level
// task (reads the level).
struct SharedAudio {
  std::mutex mu;
  std::vector<float> buffer;
  std::atomic<std::uint32_t> level_bits{0};

  float level() const {
    std::uint32_t bits = level_bits.load(std::memory_order_relaxed);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  void store_level(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    level_bits.store(bits, std::memory_order_relaxed);
  }
};

// All buffered samples; the buffer is left empty.
std::vector<float> drain_audio(SharedAudio& audio);

// The 33 taps of a Hamming-windowed low-pass at 7600 Hz, summing to 1; none at 16 kHz or less.
std::optional<Taps> design_lowpass(std::uint32_t rate);

// Owned by the input callback, built once per stream.
struct CaptureState {
  SampleFormat format = SampleFormat::f32;
  std::uint32_t channels = 1;
  std::vector<float> interleaved, mono, output;  // scratch, reused block to block
  std::optional<Taps> taps;
  Taps history{};
  std::size_t history_index = 0;
  std::vector<float> filtered;  // waiting for interpolation
  double step = 1.0;
  double position = 0.0;
};

CaptureState make_capture_state(SampleFormat format, std::uint32_t rate, std::uint32_t channels);

// One device block: converted, mixed to mono, filtered, interpolated to 16 kHz, appended to
// the shared buffer; the level becomes the block output's root mean square.
void process_input_block(CaptureState& state, SharedAudio& audio, std::span<const std::byte> block);

}  // namespace voice
