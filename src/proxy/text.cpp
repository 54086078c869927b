/*
 * Splits process output into views of its lines and copies only the last non-blank ones.
 */
#include "proxy/text.h"

#include <vector>

namespace proxy {

std::string last_lines(std::string_view bytes, std::size_t n) {
  // The views in lines point into text, so it must stay alive and unchanged until out is built.
  std::string text = utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) lines.push_back(line);
  }
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace proxy
