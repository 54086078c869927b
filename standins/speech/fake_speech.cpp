// A fake speech library for the voice host's tests: it exports the nine functions the host looks
// up, checks the configuration record it is handed and logs every call. It recognises nothing:
// its texts come from a JSON script, which it reads from the model file named in the record, so
// a test sets up a component directory and writes the behaviour it wants into "model.int8.onnx".
//
// Script members (all optional):
//   "version": the version text to report (default the accepted one)
//   "log": a file that gets one JSON line per call
//   "null": a list of "recognizer", "stream", "result", "text": those come back null
//   "texts": texts for the decodes in turn (the last one repeats); "texts_hex": the same as
//            hex bytes, for texts that are not UTF-8; "measure": true answers "n=<count>"
//            instead; none of them gives the empty text
//   "decode_ms": each decode sleeps this long
//   "crash_at": the decode with this number (from 1) ends the process by SIGABRT;
//   "exit_at" with "exit_code": ends it by _exit instead
//   "stderr_bytes": bytes of text that is not UTF-8 written to stderr at each decode
// The version is read before any record arrives, so it comes from the model file beside the
// library itself. A build with FAKE_SPEECH_WITHOUT set leaves out that one function.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "voice/speech_api.h"

using namespace voice::speech;
using Json = nlohmann::json;

namespace {

struct Script {
  Json value = Json::object();
  std::string log;
};

std::mutex g_mu;
Script g_script;
int g_decodes = 0;

Json read_script(const std::filesystem::path& model) {
  std::ifstream in(model, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Json j = Json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : Json();
}

void log_call(const Json& line) {
  if (g_script.log.empty()) return;
  std::ofstream out(g_script.log, std::ios::app);
  out << line.dump() << "\n";
}

bool scripted_null(const char* what) {
  auto it = g_script.value.find("null");
  if (it == g_script.value.end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && v.get<std::string>() == what) return true;
  return false;
}

std::filesystem::path own_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_dir), &info) == 0 || info.dli_fname == nullptr) return ".";
  return std::filesystem::path(info.dli_fname).parent_path();
}

std::string text_or_empty(const char* s) { return s ? s : ""; }

// The members the host sets; everything else must stay zero.
[[maybe_unused]] std::string record_fault(const OfflineRecognizerConfig& c) {
  const auto& m = c.model_config;
  if (c.feat_config.sample_rate != 16000) return "sample rate";
  if (c.feat_config.feature_dim != 80) return "feature dimension";
  if (!m.tokens || !std::filesystem::is_regular_file(m.tokens)) return "tokens";
  if (m.num_threads < 1 || m.num_threads > 16) return "threads";
  if (m.debug != 0) return "debug";
  if (text_or_empty(m.provider) != "cpu") return "provider";
  if (!m.sense_voice.model) return "model";
  std::string lang = text_or_empty(m.sense_voice.language);
  if (lang != "auto" && lang != "zh" && lang != "en" && lang != "ja" && lang != "ko" && lang != "yue")
    return "language";
  if (m.sense_voice.use_itn != 1) return "itn";
  if (text_or_empty(c.decoding_method) != "greedy_search") return "decoding method";
  OfflineRecognizerConfig rest = c;
  rest.feat_config = {};
  rest.model_config.tokens = nullptr;
  rest.model_config.num_threads = 0;
  rest.model_config.provider = nullptr;
  rest.model_config.sense_voice = {};
  rest.decoding_method = nullptr;
  OfflineRecognizerConfig zero;
  std::memset(&zero, 0, sizeof zero);
  // Padding is compared too: the host zero-fills the whole record.
  if (std::memcmp(&rest, &zero, sizeof zero) != 0) return "a member that should be zero";
  return "";
}

struct Recognizer {
  int threads = 0;
};
struct Stream {
  std::vector<float> samples;
};
struct Result {  // standard layout: the record handed out is its first member
  OfflineRecognizerResult record;
  char* owned;
};

}  // namespace

extern "C" {

#define FAKE_SPEECH_EXPORT __attribute__((visibility("default")))

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxGetVersionStr)
FAKE_SPEECH_EXPORT const char* SherpaOnnxGetVersionStr() {
  static std::string version = [] {
    Json script = read_script(own_dir() / kModelFile);
    if (script.is_object() && script.contains("version") && script["version"].is_string())
      return script["version"].get<std::string>();
    return std::string(kVersion);
  }();
  return version.c_str();
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxCreateOfflineRecognizer)
FAKE_SPEECH_EXPORT const OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const OfflineRecognizerConfig* c) {
  std::lock_guard lock(g_mu);
  const auto& m = c->model_config;
  Json script = m.sense_voice.model ? read_script(m.sense_voice.model) : Json();
  // A model that is not a script is a corrupt model, as the real library would find it.
  if (!script.is_object()) return nullptr;
  g_script.value = script;
  g_script.log = script.value("log", "");
  log_call({{"call", "create"},
            {"sample_rate", c->feat_config.sample_rate},
            {"feature_dim", c->feat_config.feature_dim},
            {"tokens", text_or_empty(m.tokens)},
            {"num_threads", m.num_threads},
            {"debug", m.debug},
            {"provider", text_or_empty(m.provider)},
            {"model", text_or_empty(m.sense_voice.model)},
            {"language", text_or_empty(m.sense_voice.language)},
            {"use_itn", m.sense_voice.use_itn},
            {"decoding_method", text_or_empty(c->decoding_method)}});
  std::string fault = record_fault(*c);
  if (!fault.empty()) {
    log_call({{"call", "create"}, {"fault", fault}});
    std::fprintf(stderr, "fake speech: bad record: %s\n", fault.c_str());
    return nullptr;
  }
  if (scripted_null("recognizer")) return nullptr;
  auto* r = new Recognizer{m.num_threads};
  return reinterpret_cast<const OfflineRecognizer*>(r);
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxDestroyOfflineRecognizer)
FAKE_SPEECH_EXPORT void SherpaOnnxDestroyOfflineRecognizer(const OfflineRecognizer* r) {
  std::lock_guard lock(g_mu);
  log_call({{"call", "destroy_recognizer"}});
  delete reinterpret_cast<const Recognizer*>(r);
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxCreateOfflineStream)
FAKE_SPEECH_EXPORT const OfflineStream* SherpaOnnxCreateOfflineStream(const OfflineRecognizer*) {
  std::lock_guard lock(g_mu);
  log_call({{"call", "create_stream"}});
  if (scripted_null("stream")) return nullptr;
  return reinterpret_cast<const OfflineStream*>(new Stream);
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxDestroyOfflineStream)
FAKE_SPEECH_EXPORT void SherpaOnnxDestroyOfflineStream(const OfflineStream* s) {
  std::lock_guard lock(g_mu);
  log_call({{"call", "destroy_stream"}});
  delete reinterpret_cast<const Stream*>(s);
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxAcceptWaveformOffline)
FAKE_SPEECH_EXPORT void SherpaOnnxAcceptWaveformOffline(const OfflineStream* s, int32_t rate, const float* samples,
                                                        int32_t n) {
  std::lock_guard lock(g_mu);
  log_call({{"call", "accept"}, {"sample_rate", rate}, {"n", n}});
  auto* stream = const_cast<Stream*>(reinterpret_cast<const Stream*>(s));
  stream->samples.assign(samples, samples + n);
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxDecodeOfflineStream)
FAKE_SPEECH_EXPORT void SherpaOnnxDecodeOfflineStream(const OfflineRecognizer*, const OfflineStream*) {
  int number = 0;
  Json script;
  {
    std::lock_guard lock(g_mu);
    number = ++g_decodes;
    script = g_script.value;
    log_call({{"call", "decode"}, {"number", number}});
  }
  if (auto bytes = script.value("stderr_bytes", 0); bytes > 0) {
    std::string junk;
    for (int i = 0; i < bytes; ++i) junk += (i % 64 == 63) ? '\n' : static_cast<char>(0xff - i % 3);
    for (std::size_t off = 0; off < junk.size();) {
      ssize_t w = ::write(2, junk.data() + off, junk.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
  }
  if (auto ms = script.value("decode_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (script.value("crash_at", 0) == number) std::abort();
  if (script.value("exit_at", 0) == number) ::_exit(script.value("exit_code", 1));
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxGetOfflineStreamResult)
FAKE_SPEECH_EXPORT const OfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const OfflineStream* s) {
  std::lock_guard lock(g_mu);
  log_call({{"call", "result"}});
  if (scripted_null("result")) return nullptr;
  std::string text;
  const auto* stream = reinterpret_cast<const Stream*>(s);
  const Json& script = g_script.value;
  if (script.value("measure", false)) {
    text = "n=" + std::to_string(stream->samples.size());
  } else {
    const bool hex = script.contains("texts_hex");
    auto it = script.find(hex ? "texts_hex" : "texts");
    if (it != script.end() && it->is_array() && !it->empty()) {
      std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(g_decodes > 0 ? g_decodes - 1 : 0), it->size() - 1);
      if ((*it)[i].is_string()) text = (*it)[i].get<std::string>();
      if (hex) {
        std::string bytes;
        for (std::size_t k = 0; k + 1 < text.size(); k += 2) bytes += static_cast<char>(std::stoi(text.substr(k, 2), nullptr, 16));
        text = bytes;
      }
    }
  }
  auto* r = new Result{{nullptr}, strdup(text.c_str())};
  if (!scripted_null("text")) r->record.text = r->owned;
  return &r->record;
}
#endif

#if !defined(FAKE_SPEECH_WITHOUT_SherpaOnnxDestroyOfflineRecognizerResult)
FAKE_SPEECH_EXPORT void SherpaOnnxDestroyOfflineRecognizerResult(const OfflineRecognizerResult* r) {
  std::lock_guard lock(g_mu);
  log_call({{"call", "destroy_result"}});
  const auto* result = reinterpret_cast<const Result*>(r);
  std::free(result->owned);
  delete result;
}
#endif

}  // extern "C"
