// The speech library's C interface as the voice host uses it, declared here from the library's
// published documentation for the one version the host accepts (no header ships with the
// component). The record is laid out member by member as that version has it; the static
// asserts pin its size and the offsets the host writes, so a record of another shape cannot be
// handed to the library by accident.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voice::speech {

// The version text the library must report, and the library's file name on this platform.
inline constexpr const char* kVersion = VIRELO_SPEECH_VERSION;
inline constexpr const char* kLibraryFile = VIRELO_SPEECH_LIBRARY;
inline constexpr const char* kModelFile = "model.int8.onnx";
inline constexpr const char* kTokensFile = "tokens.txt";

extern "C" {

// Opaque handles: the host only passes them back.
struct OfflineRecognizer;
struct OfflineStream;

// The result record; the host reads only its first member.
struct OfflineRecognizerResult {
  const char* text;
};

struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct TransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SingleModelConfig {  // the families configured by one model file
  const char* model;
};
struct WhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};
// The slot with a model path, a language and an inverse-text-normalisation flag.
struct SenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};
struct MoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct EncoderDecoderModelConfig {
  const char* encoder;
  const char* decoder;
};
struct CanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};
struct FunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
struct Qwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};
struct CohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;  // this version has the punctuation flag first
  int32_t use_itn;
};

struct OfflineModelConfig {
  TransducerModelConfig transducer;
  SingleModelConfig paraformer;
  SingleModelConfig nemo_ctc;
  WhisperModelConfig whisper;
  SingleModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SenseVoiceModelConfig sense_voice;
  MoonshineModelConfig moonshine;
  EncoderDecoderModelConfig fire_red_asr;
  SingleModelConfig dolphin;
  SingleModelConfig zipformer_ctc;
  CanaryModelConfig canary;
  SingleModelConfig wenet_ctc;
  SingleModelConfig omnilingual;
  SingleModelConfig medasr;
  FunAsrNanoModelConfig funasr_nano;
  SingleModelConfig fire_red_asr_ctc;
  Qwen3AsrModelConfig qwen3_asr;
  CohereTranscribeModelConfig cohere_transcribe;
};

struct LmConfig {
  const char* model;
  float scale;
};
struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  LmConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};

// The nine functions, in the order the host looks them up.
using GetVersionStrFn = const char* (*)();
using CreateOfflineRecognizerFn = const OfflineRecognizer* (*)(const OfflineRecognizerConfig*);
using DestroyOfflineRecognizerFn = void (*)(const OfflineRecognizer*);
using CreateOfflineStreamFn = const OfflineStream* (*)(const OfflineRecognizer*);
using DestroyOfflineStreamFn = void (*)(const OfflineStream*);
using AcceptWaveformOfflineFn = void (*)(const OfflineStream*, int32_t sample_rate, const float* samples,
                                         int32_t n);
using DecodeOfflineStreamFn = void (*)(const OfflineRecognizer*, const OfflineStream*);
using GetOfflineStreamResultFn = const OfflineRecognizerResult* (*)(const OfflineStream*);
using DestroyOfflineRecognizerResultFn = void (*)(const OfflineRecognizerResult*);

}  // extern "C"

inline constexpr const char* kFunctionNames[9] = {
    "SherpaOnnxGetVersionStr",         "SherpaOnnxCreateOfflineRecognizer",
    "SherpaOnnxDestroyOfflineRecognizer", "SherpaOnnxCreateOfflineStream",
    "SherpaOnnxDestroyOfflineStream",  "SherpaOnnxAcceptWaveformOffline",
    "SherpaOnnxDecodeOfflineStream",   "SherpaOnnxGetOfflineStreamResult",
    "SherpaOnnxDestroyOfflineRecognizerResult",
};

static_assert(sizeof(void*) == 8, "the record below is laid out for a 64-bit build");
static_assert(sizeof(WhisperModelConfig) == 48);
static_assert(sizeof(FunAsrNanoModelConfig) == 88);
static_assert(sizeof(Qwen3AsrModelConfig) == 64);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, debug) == 108);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(OfflineModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(OfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(OfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(OfflineRecognizerConfig) == 608);

}  // namespace voice::speech
