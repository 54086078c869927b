// The voice host: the recogniser child. It loads the speech library from the component
// directory, creates one recogniser, says it is ready and then answers one binary audio frame
// after another with a JSON line, until its standard input ends. Nothing but reply lines ever
// goes to standard output; the library's own chatter on standard error is the parent's to log.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/process.h"
#include "kit/text.h"
#include "voice/host_args.h"
#include "voice/speech_api.h"
#include "voice/voice.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// At the 16000 samples a second passed to the recogniser this is 60 seconds, or 3840000 bytes of
// audio. It bounds what one header can make the host allocate.
constexpr std::uint32_t kMaxSamples = 960000;

// Standard output through one 8192-byte buffer, flushed after every line.
class LineOut {
 public:
  // Returns true only once the whole line has been written out, so a reply never waits in the
  // buffer. JSON escapes line breaks inside texts, which keeps each reply on one line, and bad
  // UTF-8 is replaced instead of throwing. A line of 10000 bytes goes out as 8192 from the loop
  // and 1808 from the last flush.
  bool write_line(const Json& line) {
    // nlohmann's objects keep their keys sorted, which is the order the protocol names.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    for (std::size_t off = 0; off < text.size();) {
      std::size_t n = std::min(text.size() - off, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, text.data() + off, n);
      used_ += n;
      off += n;
      if (used_ == sizeof buf_ && !flush()) return false;
    }
    return flush();
  }
  // A pipe may take only part of the data, so this repeats until the buffer is empty. On failure
  // the rest is dropped and the reason kept for error(), so a later line starts with an empty
  // buffer.
  bool flush() {
    std::size_t off = 0;
    while (off < used_) {
      ssize_t w = ::write(1, buf_ + off, used_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_ = w < 0 ? errno : EIO;
        used_ = 0;
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    used_ = 0;
    return true;
  }
  int error() const { return error_; }

 private:
  char buf_[8192];
  std::size_t used_ = 0;
  int error_ = 0;
};

// The result is ignored because the callers go on to end the host with status 2.
void write_error_line(LineOut& out, const std::string& text) { out.write_line(Json{{"error", text}}); }
// The broken mark tells the parent that the component itself is at fault; the callers follow it
// with status 3.
void write_broken_line(LineOut& out, const std::string& text) {
  out.write_line(Json{{"broken", true}, {"error", text}});
}

// An early end is kept apart from a failure because serve accepts it between frames but not inside
// one.
enum class ReadEnd { full, ended_early, failed };

// Reads exactly n bytes from standard input. ended_early: the input ended first (a closed
// input counts as ended); `got` says how far it came.
ReadEnd read_exact(char* into, std::size_t n, std::size_t& got, int& error) {
  got = 0;
  while (got < n) {
    ssize_t r = ::read(0, into + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EBADF) return ReadEnd::ended_early;
    if (r < 0) {
      error = errno;
      return ReadEnd::failed;
    }
    if (r == 0) return ReadEnd::ended_early;
    got += static_cast<std::size_t>(r);
  }
  return ReadEnd::full;
}

// Built byte by byte, so neither alignment nor the machine's byte order matters. The bytes 00 A6
// 0E 00 give 0xEA600, which is 960000.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Unloads the library on every way out of voice_host_main. The looked-up functions and the
// recogniser are usable only while it is loaded.
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle) ::dlclose(handle);
  }
};

struct Functions {
  speech::GetVersionStrFn version;
  speech::CreateOfflineRecognizerFn create_recognizer;
  speech::DestroyOfflineRecognizerFn destroy_recognizer;
  speech::CreateOfflineStreamFn create_stream;
  speech::DestroyOfflineStreamFn destroy_stream;
  speech::AcceptWaveformOfflineFn accept_waveform;
  speech::DecodeOfflineStreamFn decode;
  speech::GetOfflineStreamResultFn get_result;
  speech::DestroyOfflineRecognizerResultFn destroy_result;
};

// Finds one function; on failure the text of the broken line.
std::optional<std::string> lookup_symbol(void* library, const char* name, void*& into) {
  ::dlerror();
  // The dlerror call above clears any older message, so the one read below belongs to this lookup.
  // A symbol can also be null without a message, hence the fallback text.
  into = ::dlsym(library, name);
  if (into) return std::nullopt;
  const char* reason = ::dlerror();
  return "语音组件里找不到 " + std::string(name) + "：" + (reason ? reason : "symbol is null");
}

// Each frame gets a stream of its own, so no audio carries over to the next one. A missing stream
// or result gives an empty text, which the parent sees just as it sees silence.
std::string recognise(const Functions& f, const speech::OfflineRecognizer* recognizer, const std::vector<float>& samples) {
  if (samples.empty()) return "";
  const speech::OfflineStream* stream = f.create_stream(recognizer);
  if (!stream) return "";
  // The cast can't overflow, as serve has already limited the count to kMaxSamples.
  f.accept_waveform(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
  f.decode(recognizer, stream);
  std::string text;
  if (const speech::OfflineRecognizerResult* result = f.get_result(stream)) {
    // The text is copied before destroy_result releases the record it points into.
    if (result->text) text = std::string(kit::trim_unicode(kit::utf8_lossy(result->text)));
    f.destroy_result(result);
  }
  f.destroy_stream(stream);
  return text;
}

// Answers frames strictly one at a time, in the order they come. A frame is an 8-byte header with
// id and sample count, then that many 4-byte floats. Both vectors live outside the loop so that
// their memory is reused.
int serve(LineOut& out, const Functions& f, const speech::OfflineRecognizer* recognizer) {
  std::vector<float> samples;
  std::vector<char> bytes;
  for (;;) {
    unsigned char header[8];
    std::size_t got = 0;
    int error = 0;
    ReadEnd end = read_exact(reinterpret_cast<char*>(header), sizeof header, got, error);
    // The input ending here is the normal way to stop, even after only part of a header.
    if (end == ReadEnd::ended_early) return 0;
    if (end == ReadEnd::failed) {
      write_error_line(out, "读声音失败：" + std::string(std::strerror(error)));
      return 2;
    }
    std::uint32_t id = le32(header);
    std::uint32_t count = le32(header + 4);
    // This has to come before the resize, since a header out of step could ask for up to
    // 4294967295 samples. There is no marker to find the next frame by, so the host ends instead
    // of skipping ahead.
    if (count > kMaxSamples) {
      write_error_line(out, "一段声音太长（" + std::to_string(count) + " 个采样），协议错位了");
      return 2;
    }
    bytes.resize(std::size_t(count) * 4);
    // A count of 0 reads nothing and counts as full; the frame is still answered, with an empty
    // text.
    end = read_exact(bytes.data(), bytes.size(), got, error);
    if (end != ReadEnd::full) {
      write_error_line(out, "读声音失败：" + std::string(end == ReadEnd::failed ? std::strerror(error)
                                                                              : "failed to fill whole buffer"));
      return 2;
    }
    samples.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t bits = le32(reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i);
      // Copies the bit pattern, so the sample stays a float and isn't converted from an integer.
      std::memcpy(&samples[i], &bits, 4);
    }
    std::string text = recognise(f, recognizer, samples);
    if (!out.write_line(Json{{"id", id}, {"text", text}})) {
      write_error_line(out, "写结果失败：" + std::string(std::strerror(out.error())));
      return 2;
    }
  }
}

}  // namespace

// Checks go from cheap to costly: arguments, files, library, version, functions, then the
// recogniser. The status is 0 when the input ends, 1 when the ready line can't be written, 2 for
// bad arguments or a failed exchange, and 3 for an unusable component.
int voice_host_main(const std::vector<std::string>& args) {
  // A parent that went away makes writes fail instead of ending us by signal.
  kit::ignore_sigpipe();
  LineOut out;

  auto parsed = parse_host_args(args);
  if (!parsed) {
    write_error_line(out, parsed.error());
    return 2;
  }
  const HostArgs& host = *parsed;

  const fs::path lib_path = host.component_dir / speech::kLibraryFile;
  const fs::path model_path = host.component_dir / speech::kModelFile;
  const fs::path tokens_path = host.component_dir / speech::kTokensFile;
  // Checking first lets the message name the missing file. With the error code overload, a path
  // that can't be examined counts as missing and doesn't throw.
  for (const fs::path& p : {lib_path, model_path, tokens_path}) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
      write_broken_line(out, "语音组件不全，缺 " + p.string());
      return 3;
    }
  }

  Library library;
  library.handle = ::dlopen(lib_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library.handle) {
    const char* reason = ::dlerror();
    write_broken_line(out, "载入语音组件失败：" + std::string(reason ? reason : "unknown"));
    return 3;
  }

  Functions f{};
  // The indexes follow speech::kFunctionNames, so a change of order there must be repeated in the
  // casts below.
  void* slots[9] = {};
  // The version function is looked up alone and first, so a library of another version is reported
  // as that and not as lacking some function.
  if (auto broken = lookup_symbol(library.handle, speech::kFunctionNames[0], slots[0])) {
    write_broken_line(out, *broken);
    return 3;
  }
  f.version = reinterpret_cast<speech::GetVersionStrFn>(slots[0]);
  const char* raw_version = f.version();
  std::string version = kit::utf8_lossy(raw_version ? raw_version : "");
  if (version != speech::kVersion) {
    write_broken_line(out, "语音组件版本是 " + version + "，这个版本的 Virelo 只认 " + speech::kVersion +
                               "，重新下载一次组件");
    return 3;
  }
  for (int i = 1; i < 9; ++i) {
    if (auto broken = lookup_symbol(library.handle, speech::kFunctionNames[i], slots[i])) {
      write_broken_line(out, *broken);
      return 3;
    }
  }
  f.create_recognizer = reinterpret_cast<speech::CreateOfflineRecognizerFn>(slots[1]);
  f.destroy_recognizer = reinterpret_cast<speech::DestroyOfflineRecognizerFn>(slots[2]);
  f.create_stream = reinterpret_cast<speech::CreateOfflineStreamFn>(slots[3]);
  f.destroy_stream = reinterpret_cast<speech::DestroyOfflineStreamFn>(slots[4]);
  f.accept_waveform = reinterpret_cast<speech::AcceptWaveformOfflineFn>(slots[5]);
  f.decode = reinterpret_cast<speech::DecodeOfflineStreamFn>(slots[6]);
  f.get_result = reinterpret_cast<speech::GetOfflineStreamResultFn>(slots[7]);
  f.destroy_result = reinterpret_cast<speech::DestroyOfflineRecognizerResultFn>(slots[8]);

  // The texts the record points at live until the recogniser exists.
  const std::string tokens = kit::utf8_lossy(tokens_path.native());
  const std::string model = kit::utf8_lossy(model_path.native());
  // The library takes C strings, which would end at an embedded NUL and name a different file.
  for (const std::string* p : {&tokens, &model}) {
    if (p->find('\0') != std::string::npos) {
      write_broken_line(out, "路径里有不认识的字符：" + *p);
      return 3;
    }
  }
  // The record only points into tokens, model and host.language, so all three must stay unchanged
  // until the recogniser is created.
  speech::OfflineRecognizerConfig config = recognizer_config(tokens, model, host);
  const speech::OfflineRecognizer* recognizer = f.create_recognizer(&config);
  if (!recognizer) {
    write_broken_line(out, "语音识别器建不起来（模型文件可能坏了），重新下载一次组件");
    return 3;
  }

  int status = 0;
  // Sent only once the recogniser exists, so a parent that waits for it won't send audio too
  // early. A failed write still goes on to the cleanup below.
  if (!out.write_line(Json{{"ready", speech::kVersion}})) {
    status = 1;
  } else {
    status = serve(out, f, recognizer);
  }
  // Must run before the return, because the Library destructor then unloads the code this calls.
  f.destroy_recognizer(recognizer);
  return status;
}

}  // namespace voice
