/*
 * Checks the conversion to 16 kHz by feeding blocks of raw bytes through a capture state and
 * draining the shared buffer after each. The filter is judged by its frequency response, the
 * interpolation by exact values and counts. Many expected counts are one lower than plain division
 * suggests, because the last input sample is held back until its neighbour arrives.
 */
#include "voice/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

namespace {

using voice::SampleFormat;

// Copies the values in native byte order, the same order in which the converter loads them.
template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& v) {
  std::vector<std::byte> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Draining after each block means the result is that block's output alone, while the capture state
// keeps what it carries over.
std::vector<float> feed(voice::CaptureState& s, voice::SharedAudio& audio, const std::vector<std::byte>& block) {
  voice::process_input_block(s, audio, block);
  return voice::drain_audio(audio);
}

// The size of the filter's response at one frequency: the taps are summed against a rotating unit
// vector. At 0 Hz the vector stands still and the result is the plain sum of the taps.
double gain_at(const voice::Taps& taps, double freq, double rate) {
  std::complex<double> sum = 0;
  for (std::size_t k = 0; k < taps.size(); ++k)
    sum += static_cast<double>(taps[k]) * std::polar(1.0, -2 * std::numbers::pi * freq / rate * static_cast<double>(k));
  return std::abs(sum);
}

TEST(Lowpass, TapsSumToOneAndHalveAt7600Hz) {
  // 16000 itself is included: no rate reduction, so no filter.
  for (std::uint32_t rate : {8000u, 16000u}) EXPECT_FALSE(voice::design_lowpass(rate)) << rate;
  for (std::uint32_t rate : {22050u, 44100u, 48000u, 96000u}) {
    auto taps = voice::design_lowpass(rate);
    ASSERT_TRUE(taps) << rate;
    double sum = std::accumulate(taps->begin(), taps->end(), 0.0);
    EXPECT_NEAR(sum, 1.0, 1e-6) << rate;
    EXPECT_NEAR((*taps)[0], (*taps)[32], 1e-9) << "symmetric";
    EXPECT_NEAR(gain_at(*taps, 0, rate), 1.0, 1e-6) << rate;
    // A windowed sinc passes half the amplitude at its cut-off.
    EXPECT_NEAR(gain_at(*taps, 7600, rate), 0.5, 0.05) << rate;
  }
  auto taps = voice::design_lowpass(48000);
  // At 16 kHz a 12000 Hz tone would fold down to 4000 Hz, in the middle of the speech band, so it
  // has to be nearly gone before samples are skipped.
  EXPECT_LT(gain_at(*taps, 12000, 48000), 0.05);
}

TEST(ProcessInputBlock, SixteenKilohertzPassesUnchangedOneSampleLate) {
  auto s = voice::make_capture_state(SampleFormat::f32, 16000, 1);
  EXPECT_FALSE(s.taps);
  EXPECT_EQ(s.step, 1.0);
  voice::SharedAudio audio;
  std::vector<float> first = {0.1f, -0.2f, 0.3f, 0.4f};
  // The fourth value has no right-hand neighbour yet. It comes out with the next call, which in
  // turn holds back 0.5.
  EXPECT_EQ(feed(s, audio, bytes_of(first)), std::vector<float>({0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(feed(s, audio, bytes_of(std::vector<float>{0.5f})), std::vector<float>({0.4f}));
}

TEST(ProcessInputBlock, FortyEightKilohertzStereoAveragesAndTakesEveryThird) {
  auto s = voice::make_capture_state(SampleFormat::i16, 48000, 2);
  voice::SharedAudio audio;
  std::vector<std::int16_t> block;
  for (int i = 0; i < 4800; ++i) {
    // The cast truncates 9830.4 to 9830 and the other channel to 3276, so the average is just
    // under 0.2 and the tolerance below absorbs it.
    block.push_back(static_cast<std::int16_t>(0.3 * 32768));
    block.push_back(static_cast<std::int16_t>(0.1 * 32768));
  }
  auto out = feed(s, audio, bytes_of(block));
  EXPECT_NEAR(static_cast<double>(out.size()), 1600, 1);
  // After the filter has filled, the average of the two channels comes through.
  for (std::size_t i = 20; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.2f, 1e-3) << i;
  // The level covers the whole block, including the first outputs where the filter is still
  // filling with zeros, so the tolerance is wider than for single samples.
  EXPECT_NEAR(audio.level(), 0.2f, 0.02f);

  // Without the filter's influence (a DC signal), output k is filtered sample 3k.
  auto t = voice::make_capture_state(SampleFormat::f32, 48000, 1);
  // Removing the taps leaves pure interpolation, so a ramp shows directly which input positions
  // are read.
  t.taps.reset();
  std::vector<float> ramp(30);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  auto taken = feed(t, audio, bytes_of(ramp));
  // Positions 0, 3 and so on up to 27 each have a neighbour within the 30 samples, which makes
  // ten.
  ASSERT_EQ(taken.size(), 10u);
  for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_FLOAT_EQ(taken[k], static_cast<float>(3 * k));
}

TEST(ProcessInputBlock, EightKilohertzInterpolatesHalfway) {
  auto s = voice::make_capture_state(SampleFormat::i16, 8000, 1);
  EXPECT_FALSE(s.taps);
  EXPECT_EQ(s.step, 0.5);
  voice::SharedAudio audio;
  auto out = feed(s, audio, bytes_of(std::vector<std::int16_t>{0, 1024, 2048, 4096}));
  // Positions run from 0 to 2.5 in halves, six outputs. Position 3.0 would need a sample after
  // 4096.
  std::vector<float> want = {0, 512, 1024, 1536, 2048, 3072};
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(out[i] * 32768, want[i]) << i;
}

TEST(ProcessInputBlock, FortyFourPointOneKeepsItsFractionAcrossBlocks) {
  auto s = voice::make_capture_state(SampleFormat::f32, 44100, 1);
  voice::SharedAudio audio;
  std::size_t in = 0, out = 0;
  for (int b = 0; b < 500; ++b) {
    // Block lengths run from 441 to 519 and do not line up with the step of 2.75625. Dropping the
    // fraction at each block end would add up over 500 blocks to far more than the one sample
    // allowed below.
    const std::size_t n = 441 + (b % 7) * 13;  // uneven blocks
    std::vector<float> block(n, 0.01f);
    in += n;
    out += feed(s, audio, bytes_of(block)).size();
  }
  EXPECT_NEAR(static_cast<double>(out), static_cast<double>(in) * 16000.0 / 44100.0, 1.0);
}

TEST(ProcessInputBlock, IncompleteFramesAndSamplesAreDropped) {
  voice::SharedAudio audio;
  // Stereo s16: 11 bytes are five whole samples, two whole frames.
  auto stereo = voice::make_capture_state(SampleFormat::i16, 16000, 2);
  std::vector<std::int16_t> v = {100, 300, 1000, 3000, 7};
  auto b = bytes_of(v);
  b.push_back(std::byte{1});
  voice::process_input_block(stereo, audio, b);
  EXPECT_EQ(stereo.mono.size(), 2u);
  // The mean of 100 and 300. The fifth value, 7, has no partner and must not show up in a frame.
  EXPECT_FLOAT_EQ(stereo.mono[0] * 32768, 200);
  EXPECT_FLOAT_EQ(stereo.mono[1] * 32768, 2000);
  auto out = voice::drain_audio(audio);
  ASSERT_EQ(out.size(), 1u);  // the second waits for the next block
}

TEST(ProcessInputBlock, FormatsConvertByTheirRange) {
  struct Case {
    SampleFormat format;
    std::vector<std::byte> sample;
    float want;
  };
  // The sample is doubled because the last one is held back; two inputs give exactly one output to
  // compare.
  auto one = [](auto v) { return bytes_of(std::vector<decltype(v)>{v, v}); };
  const std::vector<Case> cases = {
      {SampleFormat::i8, one(std::int8_t{-64}), -0.5f},
      {SampleFormat::u8, one(std::uint8_t{192}), 0.5f},
      {SampleFormat::i16, one(std::int16_t{16384}), 0.5f},
      {SampleFormat::u16, one(std::uint16_t{16384}), -0.5f},
      {SampleFormat::i32, one(std::int32_t{-1073741824}), -0.5f},
      {SampleFormat::f32, one(0.25f), 0.25f},
      {SampleFormat::f64, one(0.75), 0.75f},
  };
  for (const auto& c : cases) {
    auto s = voice::make_capture_state(c.format, 16000, 1);
    voice::SharedAudio audio;
    auto out = feed(s, audio, c.sample);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0], c.want);
  }
  auto s = voice::make_capture_state(SampleFormat::other, 16000, 1);
  voice::SharedAudio audio;
  // A known level set beforehand shows whether the unsupported block touches it.
  audio.store_level(0.5f);
  EXPECT_TRUE(feed(s, audio, std::vector<std::byte>(16)).empty());
  EXPECT_EQ(audio.level(), 0.5f) << "a skipped block leaves the level";
}

}  // namespace
