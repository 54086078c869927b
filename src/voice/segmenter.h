// Cutting microphone audio into utterances by energy, and the rules that clean and join the
// recognised texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace voice {

struct Segmenter {
  std::vector<float> buffer;
  std::vector<float> frame;
  std::uint64_t speech = 0;
  std::uint64_t silence = 0;
  std::uint64_t since_interim = 0;
  std::uint64_t idle = 0;
  float noise = 0.003f;
  bool in_speech = false;
};

void segmenter_push(Segmenter& s, std::span<const float> samples);
// Forgets the utterance: in_speech off and the counters but idle back to 0.
void segmenter_reset_cut(Segmenter& s);
// The tail keeps a buffer only when a 480-sample chunk of it is louder than the noise.
bool buffer_holds_speech(std::span<const float> buffer, float noise);

std::string clean_segment_text(std::string_view text);
std::string join_text(std::string_view a, std::string_view b);
// An interim text shows without one trailing "。", or else without one trailing ".".
std::string strip_interim_end(std::string text);

struct SessionText {
  std::string committed;
  std::string pending;
};
void commit_text(SessionText& t, std::string_view text);

std::uint64_t full_seconds(std::uint64_t samples);

}  // namespace voice
