/*
 * Pins down the text rules with small tables of strings, and the loudness rules with constant
 * signals whose frame counts can be worked out by hand.
 */
#include "voice/segmenter.h"

#include <gtest/gtest.h>

namespace {

TEST(TextRules, JoinText) {
  struct Case {
    std::string a, b, want;
  };
  const std::vector<Case> cases = {
      {"hello", "world", "hello world"}, {"你好", "world", "你好world"}, {"ok.", "Go", "ok. Go"},
      {"a", "", "a"},                    {"", "b", "b"},             {"a ", "b", "a b"},
      {"a", " b", "a b"},                {"a,", "7", "a, 7"},         {"a", "你好", "a你好"},
      {"（", "x", "（x"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::join_text(c.a, c.b), c.want) << c.a << "|" << c.b;
}

TEST(TextRules, CleanSegmentTextAndInterimEnds) {
  EXPECT_EQ(voice::clean_segment_text("  你好。 "), "你好。");
  EXPECT_EQ(voice::clean_segment_text("。"), "");
  EXPECT_EQ(voice::clean_segment_text(" ，、？！；：…!?. "), "");
  EXPECT_EQ(voice::clean_segment_text("\u3000"), "");
  EXPECT_EQ(voice::strip_interim_end("你好。"), "你好");
  EXPECT_EQ(voice::strip_interim_end("hello."), "hello");
  // One mark goes, not both: the full-width stop is removed and the ASCII one before it stays.
  EXPECT_EQ(voice::strip_interim_end("hi.。"), "hi.");
  voice::SessionText t;
  // A segment of nothing but punctuation adds nothing to the committed text.
  voice::commit_text(t, "。");
  EXPECT_EQ(t.committed, "");
  t.pending = "x";
  voice::commit_text(t, "hello");
  // The surrounding spaces are trimmed first, and the join then puts a single one back.
  voice::commit_text(t, " world ");
  EXPECT_EQ(t.committed, "hello world");
  EXPECT_EQ(t.pending, "");
}

TEST(Segmenter, SpeechSilenceAndTheBoundedQuietBuffer) {
  voice::Segmenter s;
  s.frame.reserve(480);
  // Ten frames below the lowest possible threshold of 0.006 and four far above it.
  std::vector<float> quiet(480 * 10, 0.001f), loud(480 * 4, 0.1f);
  voice::segmenter_push(s, quiet);
  EXPECT_FALSE(s.in_speech);
  EXPECT_EQ(s.idle, 4800u);
  EXPECT_LT(s.noise, 0.003f);
  voice::segmenter_push(s, loud);
  EXPECT_TRUE(s.in_speech);
  // Four frames of 480; the first loud one has also set idle back to 0.
  EXPECT_EQ(s.speech, 1920u);
  EXPECT_EQ(s.idle, 0u);
  voice::segmenter_push(s, quiet);
  EXPECT_EQ(s.silence, 4800u);
  voice::segmenter_reset_cut(s);
  EXPECT_EQ(s.idle, 4800u) << "a cut keeps idle";

  voice::Segmenter q;
  // One sample over the limit of 320000 is enough to trigger the trim.
  voice::segmenter_push(q, std::vector<float>(320001, 0.0f));
  EXPECT_EQ(q.buffer.size(), 240000u);
  EXPECT_EQ(voice::full_seconds(47999), 2u);
  EXPECT_EQ(voice::full_seconds(48000), 3u);
}

}  // namespace
