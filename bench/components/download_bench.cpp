// Throughput of download_verified (hashing, partial file, progress events) against curl's
// command line, same file, same test backend, same TLS. Aim: at least 80 % of curl.
// Usage: components_download_bench [FILE] (default: the engine package's codex binary)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "backend/components.h"
#include "backend/download.h"
#include "backend/testing/testbed.h"
#include "backend/testing/tls.h"
#include "kit/process.h"
#include "kit/testing/testing.h"

namespace fs = std::filesystem;

namespace {

// Serves one file from a local HTTPS backend and fetches it in three rounds, each with
// download_verified_blocking first and a curl process second. The file is the first argument or
// the result of find_codex, which walks the engine package for a regular file codex directly under
// a folder bin and gives an empty path if the walk finds none or fails. The certificates have to
// exist before the backend starts, and the backend before the URL is known. The best rate of each
// side is kept, and the two are compared at the end.
fs::path find_codex() {
  fs::path root = VIRELO_ENGINE_PACKAGE_DIR;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "codex" && it->is_regular_file() && it->path().parent_path().filename() == "bin") return it->path();
  return {};
}

// Decimal megabytes: 50,000,000 bytes in 0.5 s give 100 MB/s. A steady_clock difference converts
// to the double seconds by itself.
double mb_per_s(std::uintmax_t bytes, std::chrono::duration<double> d) { return bytes / 1e6 / d.count(); }

}  // namespace

int main(int argc, char** argv) {
  fs::path file = argc > 1 ? fs::path(argv[1]) : find_codex();
  // Covers both an empty answer from find_codex and a wrong argument. Exit code 2 stands for a
  // failed set-up, 1 for a failed transfer.
  if (file.empty() || !fs::exists(file)) {
    std::fprintf(stderr, "no file to serve (run scripts/setup for the engine package, or name one)\n");
    return 2;
  }
  kit::testing::TempDir tmp("virelo-bench");
  const fs::path& dir = tmp.path();
  auto tls = backend::testing::make_test_tls(dir);
  if (!tls) {
    std::fprintf(stderr, "%s\n", tls.error().chain().c_str());
    return 2;
  }
  auto tb = backend::testing::Testbed::start_https(*tls);
  if (!tb) {
    std::fprintf(stderr, "%s\n", tb.error().chain().c_str());
    return 2;
  }
  (*tb)->set_components({{"engine", {{"files", nlohmann::json::array({{{"name", "codex"}, {"path", file.string()}}})}}}});
  const std::string url = (*tb)->info().base + "/files/engine/0/codex";
  const auto size = fs::file_size(file);
  const std::string sha = backend::file_sha256(file).value_or("");  // also warms the page cache

  // Counts over all three rounds, because one request with one callback serves them all; the
  // report divides by 3.
  std::uint64_t events = 0;
  backend::DownloadRequest request{url, dir / "codex", sha, size, std::nullopt,
                                   {"assistant://engine-progress", "codex", 0, 1,
                                    [&](std::string_view, std::string) { ++events; }}};
  double ours = 0, theirs = 0;
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    // The round before left its finished file here. Removing it, outside the timed part, lets each
    // download start with no file at the target.
    fs::remove(dir / "codex", ec);
    auto t0 = std::chrono::steady_clock::now();
    auto done = backend::download_verified_blocking(request);
    auto t1 = std::chrono::steady_clock::now();
    if (!done) {
      std::fprintf(stderr, "download_verified: %s\n", done.error().chain().c_str());
      return 1;
    }
    ours = std::max(ours, mb_per_s(size, t1 - t0));

    kit::ProcessOptions curl;
    curl.program = "/usr/bin/curl";
    // --cacert makes curl accept the test certificate, --noproxy keeps proxy settings from the
    // environment out of the way, and --fail turns an HTTP error into the non-zero exit that the
    // check below looks for.
    curl.args = {"-sS", "--fail", "--noproxy", "*", "--cacert", tls->ca.string(), "-o", (dir / "curl.out").string(), url};
    // The interval includes the start and exit of the curl process, which weigh more the smaller
    // the file is.
    t0 = std::chrono::steady_clock::now();
    auto ran = kit::run_process(curl, std::chrono::minutes{5});
    t1 = std::chrono::steady_clock::now();
    if (!ran || !ran->status.success()) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs = std::max(theirs, mb_per_s(size, t1 - t0));
  }
  std::printf("%s", fmt::format("file: {} ({} bytes)\ndownload_verified: {:.1f} MB/s ({} progress events per run)\n"
                                "curl: {:.1f} MB/s\nratio: {:.0f} % of curl (aim: at least 80 %)\n",
                                file.string(), size, ours, events / 3, theirs, 100.0 * ours / theirs)
                        .c_str());
  tb->reset();
  return 0;
}
