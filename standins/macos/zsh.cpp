// zsh, for the one use the application has of it: `zsh -lc "command -v NAME"` prints the
// path of NAME found on PATH, or exits 1 when there is none. A login shell that hangs is a
// fault with "delay_ms".
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "tools.h"

namespace standin {

int zsh_main(const Context&, Args args) {
  if (args.size() != 2 || args[0] != "-lc" || !args[1].starts_with("command -v ")) {
    std::cerr << "zsh (stand-in): only -lc \"command -v NAME\" is supported" << std::endl;
    return 2;
  }
  std::string name = args[1].substr(std::string_view("command -v ").size());
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty() || path) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        std::cout << candidate.string() << std::endl;
        return 0;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return 1;
}

}  // namespace standin
