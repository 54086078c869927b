/*
 * Converts raw device blocks to 16 kHz mono and hands them over through the shared buffer. The
 * capture state is built once from the stream's format and then passed to every block of that
 * stream in order, because it carries the filter history, the samples not yet interpolated and the
 * fractional read position from one block to the next. The mutex is held just to append or to swap
 * the buffer out, and the level travels separately through an atomic.
 */
#include "voice/resample.h"

#include <cmath>
#include <numbers>

namespace voice {

std::size_t bytes_per_sample(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8:
    case SampleFormat::u8: return 1;
    case SampleFormat::i16:
    case SampleFormat::u16: return 2;
    case SampleFormat::i32:
    case SampleFormat::f32: return 4;
    case SampleFormat::f64: return 8;
    // Zero marks a format that cannot be converted; convert() must test for it before dividing by
    // the size.
    case SampleFormat::other: return 0;
  }
  return 0;
}

std::vector<float> drain_audio(SharedAudio& audio) {
  std::vector<float> out;
  std::lock_guard lock(audio.mu);
  // Swapping keeps the lock short however much audio has piled up, so the input callback is hardly
  // held back.
  out.swap(audio.buffer);
  return out;
}

std::optional<Taps> design_lowpass(std::uint32_t rate) {
  if (rate <= kSampleRate) return std::nullopt;
  // The cut-off as a fraction of the input rate, about 0.158 at 48000. It lies a little under 8000
  // Hz, the highest frequency that 16 kHz output can hold.
  const double fc = 7600.0 / rate;
  std::array<double, kTaps> h{};
  double sum = 0;
  for (std::size_t i = 0; i < kTaps; ++i) {
    const double t = static_cast<double>(i) - 16.0;
    // The middle tap, i = 16, takes the limit of the sinc, since the general formula would divide
    // zero by zero there.
    double v = t == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    v *= 0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / 32.0);
    h[i] = v;
    sum += v;
  }
  Taps taps;
  // Dividing by the sum makes a constant signal pass at its own level.
  for (std::size_t i = 0; i < kTaps; ++i) taps[i] = static_cast<float>(h[i] / sum);
  return taps;
}

CaptureState make_capture_state(SampleFormat format, std::uint32_t rate, std::uint32_t channels) {
  CaptureState s;
  s.format = format;
  // A zero rate would give a step of 0 and an interpolation loop that never advances; zero
  // channels would divide by zero when frames are counted.
  rate = std::max<std::uint32_t>(rate, 1);
  s.channels = std::max<std::uint32_t>(channels, 1);
  s.taps = design_lowpass(rate);
  // Input samples per output sample: 3 at 48000, 0.5 at 8000, 2.75625 at 44100.
  s.step = static_cast<double>(rate) / kSampleRate;
  return s;
}

namespace {

template <typename T>
T load(const std::byte* p) {
  T v;
  // Copied byte by byte because the block need not be aligned for T.
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool convert(SampleFormat f, std::span<const std::byte> block, std::vector<float>& out) {
  const std::size_t size = bytes_per_sample(f);
  if (size == 0) return false;
  // Trailing bytes that do not fill a sample are dropped, not kept for the next block.
  const std::size_t n = block.size() / size;
  out.resize(n);
  const std::byte* p = block.data();
  for (std::size_t i = 0; i < n; ++i, p += size) {
    switch (f) {
      case SampleFormat::i8: out[i] = static_cast<float>(load<std::int8_t>(p)) / 128.0f; break;
      case SampleFormat::u8: out[i] = (static_cast<float>(load<std::uint8_t>(p)) - 128.0f) / 128.0f; break;
      case SampleFormat::i16: out[i] = static_cast<float>(load<std::int16_t>(p)) / 32768.0f; break;
      case SampleFormat::u16: out[i] = (static_cast<float>(load<std::uint16_t>(p)) - 32768.0f) / 32768.0f; break;
      case SampleFormat::i32: out[i] = static_cast<float>(load<std::int32_t>(p)) / 2147483648.0f; break;
      case SampleFormat::f32: out[i] = load<float>(p); break;
      case SampleFormat::f64: out[i] = static_cast<float>(load<double>(p)); break;
      case SampleFormat::other: return false;
    }
  }
  return true;
}

}  // namespace

void process_input_block(CaptureState& s, SharedAudio& audio, std::span<const std::byte> block) {
  if (!convert(s.format, block, s.interleaved)) return;

  const std::vector<float>* mono = &s.interleaved;
  if (s.channels > 1) {
    const std::size_t frames = s.interleaved.size() / s.channels;
    s.mono.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::uint32_t c = 0; c < s.channels; ++c) sum += s.interleaved[f * s.channels + c];
      s.mono[f] = sum / static_cast<float>(s.channels);
    }
    mono = &s.mono;
  }

  if (s.taps) {
    const Taps& taps = *s.taps;
    for (float x : *mono) {
      // The history is a ring that outlives the block, so the first outputs of a block still see
      // the last 32 inputs of the one before.
      s.history[s.history_index] = x;
      s.history_index = (s.history_index + 1) % kTaps;
      // After the advance the index points at the oldest sample: tap 0 meets it.
      float y = 0;
      for (std::size_t k = 0; k < kTaps; ++k) y += taps[k] * s.history[(s.history_index + k) % kTaps];
      s.filtered.push_back(y);
    }
  } else {
    s.filtered.insert(s.filtered.end(), mono->begin(), mono->end());
  }

  s.output.clear();
  const std::size_t count = s.filtered.size();
  // Interpolation needs a right-hand neighbour, so the newest sample waits in filtered until the
  // next block brings one.
  while (s.position + 1 < static_cast<double>(count)) {
    const auto n = static_cast<std::size_t>(s.position);
    const auto t = static_cast<float>(s.position - static_cast<double>(n));
    s.output.push_back((1 - t) * s.filtered[n] + t * s.filtered[n + 1]);
    s.position += s.step;
  }
  // With a step above 1 the position can pass the end. For 29 samples at step 3 it stops at 30, so
  // 29 are dropped and the remaining 1 skips the first sample of the next block.
  const std::size_t drop = std::min(count, static_cast<std::size_t>(s.position));
  s.filtered.erase(s.filtered.begin(), s.filtered.begin() + static_cast<std::ptrdiff_t>(drop));
  s.position -= static_cast<double>(drop);

  // A block too short to give output leaves the level as it was and avoids a mean over zero
  // samples.
  if (s.output.empty()) return;
  {
    std::lock_guard lock(audio.mu);
    audio.buffer.insert(audio.buffer.end(), s.output.begin(), s.output.end());
  }
  float sq = 0;
  for (float y : s.output) sq += y * y;
  audio.store_level(std::sqrt(sq / static_cast<float>(s.output.size())));
}

}  // namespace voice
