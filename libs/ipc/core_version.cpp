#include "ipc/core_version.h"

#include <cctype>

namespace ipc {

std::string_view core_version_line(std::string_view out) { return out.substr(0, out.find('\n')); }

std::optional<std::string> core_version_word(std::string_view out) {
  std::string_view first = core_version_line(out);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  for (int word = 0;; ++word) {
    while (i < first.size() && space(first[i])) ++i;
    if (i == first.size()) return std::nullopt;
    std::size_t b = i;
    while (i < first.size() && !space(first[i])) ++i;
    if (word == 2) return std::string(first.substr(b, i - b));
  }
}

}  // namespace ipc
