/*
 * Splits a stream of samples into speech and silence by loudness, and tidies the texts recognised
 * from it. Pushed samples go both into the utterance buffer and into 480-sample frames, whose
 * loudness against a running noise estimate drives the counters. The caller reads those counters
 * to decide on a cut, takes the buffer itself and then resets. On the text side, a cleaned segment
 * is joined to what is already committed.
 */
#include "voice/segmenter.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "kit/text.h"

namespace voice {

namespace {
// 30 ms at 16 kHz.
constexpr std::size_t kFrame = 480;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The span must not be empty, or the mean divides zero by zero.
float rms(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum / static_cast<float>(v.size()));
}
}  // namespace

void segmenter_push(Segmenter& s, std::span<const float> samples) {
  s.buffer.insert(s.buffer.end(), samples.begin(), samples.end());
  s.since_interim += samples.size();
  s.frame.reserve(kFrame);
  for (float x : samples) {
    s.frame.push_back(x);
    // A partial frame stays in s.frame for the next push, so frame borders do not depend on how
    // the caller splits the audio.
    if (s.frame.size() < kFrame) continue;
    const float level = rms(s.frame);
    s.frame.clear();
    // With the initial noise of 0.003 the threshold is 0.009; in a very quiet room it stops
    // falling at 0.006.
    if (level > std::max(3 * s.noise, 0.006f)) {
      s.in_speech = true;
      s.speech += kFrame;
      s.silence = 0;
      s.idle = 0;
    } else {
      s.silence += kFrame;
      s.idle += kFrame;
      // The estimate drops quickly and climbs slowly: from 0.003, a frame at 0.001 takes it to
      // 0.0024, but a louder one moves it by just 2 percent. Loud frames never reach this branch,
      // so speech does not raise it, and the cap of 0.05 bounds the threshold.
      if (level < s.noise) s.noise = 0.7f * s.noise + 0.3f * level;
      else s.noise = std::min(0.98f * s.noise + 0.02f * level, 0.05f);
    }
  }
  // Without speech, a buffer above 20 seconds is cut to its latest 15. The gap between the two
  // means the erase does not run on each push.
  if (!s.in_speech && s.buffer.size() > 320000) s.buffer.erase(s.buffer.begin(), s.buffer.end() - 240000);
}

void segmenter_reset_cut(Segmenter& s) {
  s.in_speech = false;
  s.speech = s.silence = s.since_interim = 0;
}

bool buffer_holds_speech(std::span<const float> buffer, float noise) {
  // Lower than the threshold for entering speech, so a faint tail that never set in_speech can
  // still count.
  const float floor = std::max(2 * noise, 0.004f);
  // The last chunk may be shorter than a frame, but it is never empty.
  for (std::size_t at = 0; at < buffer.size(); at += kFrame)
    if (rms(buffer.subspan(at, std::min(kFrame, buffer.size() - at))) > floor) return true;
  return false;
}

std::string clean_segment_text(std::string_view text) {
  std::string_view t = kit::trim_unicode(text);
  static const std::string_view marks[] = {"。", "，", "、", "？", "！", "；", "：", "…"};
  for (std::size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      // The first character that is neither white space nor punctuation settles it: the whole
      // trimmed text is returned, marks included. Text that runs out without one becomes empty.
      if (!(ascii_space(t[i]) || std::ispunct(c))) return std::string(t);
      ++i;
      continue;
    }
    bool mark = false;
    for (auto m : marks)
      if (t.substr(i).starts_with(m)) {
        i += m.size();
        mark = true;
        break;
      }
    if (!mark) {
      // Other white space counts as white space too.
      std::size_t n = kit::utf8_sequence(t, i);
      if (kit::trim_unicode(t.substr(i, n)).empty()) {
        i += n;
        continue;
      }
      return std::string(t);
    }
  }
  return "";
}

std::string join_text(std::string_view a, std::string_view b) {
  // Must come first, since back() and front() below need non-empty strings.
  if (a.empty() || b.empty()) return std::string(a) + std::string(b);
  const std::string_view ta = kit::trim_unicode(a), tb = kit::trim_unicode(b);
  const bool a_ends_white = ta.data() + ta.size() != a.data() + a.size();
  const bool b_starts_white = tb.empty() || tb.data() != b.data();
  const char last = a.back(), first = b.front();
  const bool a_ok = ascii_alnum(last) || std::string_view(".,!?;:").find(last) != std::string_view::npos;
  // A space goes in only between Latin-style text: "ok." and "Go" give "ok. Go", while "你好" and
  // "world" stay together because the last byte of "你好" is not ASCII.
  if (!a_ends_white && !b_starts_white && ascii_alnum(first) && a_ok) return std::string(a) + " " + std::string(b);
  return std::string(a) + std::string(b);
}

std::string strip_interim_end(std::string text) {
  if (text.ends_with("。")) text.resize(text.size() - std::string_view("。").size());
  else if (text.ends_with(".")) text.pop_back();
  return text;
}

void commit_text(SessionText& t, std::string_view text) {
  t.committed = join_text(t.committed, clean_segment_text(text));
  t.pending.clear();
}

std::uint64_t full_seconds(std::uint64_t samples) {
  return static_cast<std::uint64_t>(static_cast<float>(samples) / 16000.0f);
}

}  // namespace voice
