// Resampling speed (aim: 200 times real time for 48 kHz stereo) and the round trip of a 25 s
// segment through the voice host (aim: 20 ms; the fake library does no recognition, so this
// is the protocol's own cost).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "kit/testing/testing.h"
#include "voice/recognizer.h"
#include "voice/resample.h"
#include "voice/speech_api.h"

namespace {

void BM_Resample48kStereo(benchmark::State& state) {
  // 20 ms blocks of interleaved s16, as the audio server delivers them.
  std::vector<std::int16_t> block(960 * 2);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i / 2) / 48000));
  auto bytes = std::as_bytes(std::span(block));
  auto s = voice::make_capture_state(voice::SampleFormat::i16, 48000, 2);
  voice::SharedAudio audio;
  std::int64_t blocks = 0;
  for (auto _ : state) {
    voice::process_input_block(s, audio, bytes);
    if (++blocks % 50 == 0) voice::drain_audio(audio);
  }
  const double audio_seconds = static_cast<double>(blocks) * 0.02;
  state.counters["x_real_time"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kStereo);

void BM_SegmentRoundTrip25s(benchmark::State& state) {
  namespace fs = std::filesystem;
  kit::testing::TempDir tmp("voice-bench");
  const fs::path dir = tmp.path() / "voice";
  fs::create_directories(dir);
  fs::copy_file(fs::path(FAKE_SPEECH_DIR) / voice::speech::kLibraryFile, dir / voice::speech::kLibraryFile);
  std::ofstream(dir / "model.int8.onnx") << R"({"texts":["你好"]})";
  std::ofstream(dir / "tokens.txt") << "a 0\n";
  kit::Runtime rt(2, 2);
  voice::RecognizerOptions options;
  options.program = VIRELO_DESKTOP_BIN;
  auto r = kit::testing::run_to_completion(rt, voice::start_recognizer(dir, options));
  if (!r) {
    state.SkipWithError(r.error().chain().c_str());
    return;
  }
  std::vector<float> segment(400000, 0.05f);
  auto once = [](voice::Recognizer& rec, const std::vector<float>& seg) -> boost::asio::awaitable<kit::Result<std::string>> {
    co_return co_await voice::recognize_segment(rec, seg);
  };
  for (auto _ : state) {
    auto text = kit::testing::run_to_completion(rt, once(**r, segment));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SegmentRoundTrip25s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
