// virelo-asset-packer: the build tool behind the embedded front end and the default icon.
//   virelo-asset-packer assets --input DIR --output FILE.cpp [--quality 0-11] [--jobs N]
//   virelo-asset-packer icon --input FILE.png --output FILE.cpp [--size N]
//   virelo-asset-packer tray-icon --input FILE.png --output FILE.cpp --size N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "asset_packer.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "virelo-asset-packer: %s\n", message.c_str());
  return 1;
}

bool parse_int(const std::string& text, int min, int max, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace context::packer;
  if (argc < 2) return fail("usage: virelo-asset-packer assets|icon|tray-icon --input PATH --output FILE [options]");
  const std::string mode = argv[1];
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return fail("bad argument " + name);
    opts[name.substr(2)] = argv[i + 1];
  }
  if (!opts.contains("input") || !opts.contains("output")) return fail("--input and --output are required");

  if (mode == "assets") {
    int quality = 11, jobs = 4;
    if (opts.contains("quality") && !parse_int(opts["quality"], 0, 11, quality)) return fail("bad --quality");
    if (opts.contains("jobs") && !parse_int(opts["jobs"], 1, 256, jobs)) return fail("bad --jobs");
    const auto start = std::chrono::steady_clock::now();
    auto files = read_tree(opts["input"]);
    if (!files) return fail(files.error());
    auto table = pack_files(std::move(*files), quality, static_cast<unsigned>(jobs));
    if (!table) return fail(table.error());
    if (auto written = write_file_replacing(opts["output"], render_asset_source(*table)); !written) {
      return fail(written.error());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("packed %zu files: %llu bytes stored of %llu (%.0f %%), quality %d, %.2f s\n", table->files.size(),
                static_cast<unsigned long long>(table->stored_bytes),
                static_cast<unsigned long long>(table->original_bytes),
                table->original_bytes ? 100.0 * table->stored_bytes / table->original_bytes : 0.0, quality, seconds);
    return 0;
  }
  if (mode == "icon") {
    int size = 32;
    if (opts.contains("size") && !parse_int(opts["size"], 1, 1024, size)) return fail("bad --size");
    auto source = render_icon_source(opts["input"], size, size);
    if (!source) return fail(source.error());
    if (auto written = write_file_replacing(opts["output"], *source); !written) return fail(written.error());
    return 0;
  }
  if (mode == "tray-icon") {
    int size = 0;
    if (!opts.contains("size") || !parse_int(opts["size"], 1, 1024, size)) return fail("bad --size");
    auto source = render_tray_icon_source(opts["input"], size);
    if (!source) return fail(source.error());
    if (auto written = write_file_replacing(opts["output"], *source); !written) return fail(written.error());
    return 0;
  }
  return fail("unknown mode " + mode);
}
