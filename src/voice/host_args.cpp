/*
 * Turns the host's arguments into the record the speech library is configured with.
 * parse_host_args checks them from left to right, passes the directory through absolute_lexically
 * and stops at the first error. recognizer_config then fills the record from the result without
 * copying the texts, so HostArgs and both paths have to outlive it.
 */
#include "voice/host_args.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace voice {

std::expected<std::filesystem::path, std::string> absolute_lexically(const std::string& path) {
  if (path.empty()) return std::unexpected("cannot make an empty path absolute");
  std::string base;
  if (path[0] != '/') {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      // ERANGE means only that the buffer is too small, so it is doubled and tried again.
      if (errno != ERANGE) return std::unexpected(std::string(std::strerror(errno)));
      buf.resize(buf.size() * 2);
    }
    base = buf.data();
  }
  std::string joined = base.empty() ? path : base + "/" + path;
  // Exactly two leading slashes are kept, as POSIX lets them have a special meaning; three or more
  // become one.
  std::string out = joined.starts_with("//") && !joined.starts_with("///") ? "//" : "/";
  bool first = true;
  std::size_t i = 0;
  while (i < joined.size()) {
    std::size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string_view part(joined.data() + i, j - i);
    // Empty parts come from repeated slashes. In /home/u, "./a//../b/" becomes "/home/u/a/../b/".
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out += part;
      first = false;
    }
    i = j + 1;
  }
  if (path.back() == '/' && out.back() != '/') out += '/';
  return std::filesystem::path(out);
}

std::expected<HostArgs, std::string> parse_host_args(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected("缺少组件目录");
  HostArgs host;
  auto dir = absolute_lexically(args[0]);
  if (!dir) return std::unexpected("组件目录不对：" + dir.error());
  host.component_dir = *dir;
  static const char* const languages[] = {"auto", "zh", "en", "ja", "ko", "yue"};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--lang") {
      bool known = false;
      if (i + 1 < args.size())
        for (const char* l : languages) known = known || args[i + 1] == l;
      // A missing value ends up here too, since known then stays false.
      if (!known) return std::unexpected("--lang 不认识");
      host.language = args[++i];
    } else if (a == "--threads") {
      if (i + 1 >= args.size()) return std::unexpected("--threads 要 1～16");
      std::string_view v = args[++i];
      // A leading plus sign is accepted, as a decimal reader of signed numbers does.
      if (v.starts_with('+') && !v.starts_with("+-")) v.remove_prefix(1);
      std::int32_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // "4x" stops before the end and a huge number sets ec, so both are refused, as are 0 and 17.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 16)
        return std::unexpected("--threads 要 1～16");
      host.threads = n;
    } else {
      return std::unexpected("不认识的参数 " + a);
    }
  }
  return host;
}

speech::OfflineRecognizerConfig recognizer_config(const std::string& tokens, const std::string& model,
                                                  const HostArgs& args) {
  speech::OfflineRecognizerConfig c;
  // Members not set below reach the library as zero or null.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = args.threads;
  c.model_config.debug = 0;
  c.model_config.provider = "cpu";
  c.model_config.sense_voice.model = model.c_str();
  c.model_config.sense_voice.language = args.language.c_str();
  c.model_config.sense_voice.use_itn = 1;
  c.decoding_method = "greedy_search";
  return c;
}

}  // namespace voice
