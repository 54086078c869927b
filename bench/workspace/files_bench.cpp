// Workspace file work as the front end asks for it: a thumbnail miss (the qlmanage stand-in
// draws a text file) and a hit (aim under 5 ms), a snapshot of 300 unchanged paths, a 50 MiB
// snapshot copy beside cp(1), and assistant_read_pdf of a 40 MiB PDF.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/process.h"
#include "kit/testing/testing.h"
#include "workspace/file_info.h"
#include "workspace/versions.h"

namespace {

namespace fs = std::filesystem;

// Times thumbnails, version snapshots and PDF reads on files in one scratch folder, which is made
// on first use and, as a function static, lasts until the process ends. write makes files of a
// given size before the timed loops, and touch moves a file's modification time so that the next
// call meets a changed file. The benchmarks keep to file and cache names of their own, except that
// the 50 MiB snapshot and its cp counterpart both write big.bin.
kit::testing::TempDir& scratch() {
  static kit::testing::TempDir dir("virelo-files-bench");
  return dir;
}

// Replaces the file with start followed by filler up to bytes in all, in blocks of at most 1 MiB:
// 2,000 bytes take one shortened block. If start is already that long, nothing is added.
void write(const fs::path& p, std::size_t bytes, std::string_view start = "") {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << start;
  std::string block(1 << 20, 'a');
  for (std::size_t n = start.size(); n < bytes; n += block.size()) out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - n)));
}

// Sets access and modification time to the same whole second, so callers must move by at least one
// second to make a difference.
void touch(const fs::path& p, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

void BM_ThumbnailMiss(benchmark::State& state) {
  fs::path file = scratch() / "notes.md", cache = scratch() / "thumbs-miss";
  { std::ofstream(file) << "# 周报\n\n本周进展：完成了缩略图。\nNext: the search.\n"; }
  std::int64_t t = 1'700'000'000;
  for (auto _ : state) {
    touch(file, ++t);  // a new modification time: a new cache entry
    auto made = workspace::make_thumbnail(file.string(), cache);
    if (!made) state.SkipWithError(made.error().chain().c_str());
  }
}
// The count is fixed because the library otherwise calls the function again with growing counts. t
// would then start from the same base, and times used before could find their thumbnails already
// in the cache.
BENCHMARK(BM_ThumbnailMiss)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ThumbnailHit(benchmark::State& state) {
  fs::path file = scratch() / "hit.md", cache = scratch() / "thumbs-hit";
  { std::ofstream(file) << "cached\n"; }
  // Fills the cache before the timed loop; the file is not changed after this.
  if (!workspace::make_thumbnail(file.string(), cache)) state.SkipWithError("no first thumbnail");
  for (auto _ : state) benchmark::DoNotOptimize(workspace::make_thumbnail(file.string(), cache));
}
BENCHMARK(BM_ThumbnailHit)->Unit(benchmark::kMicrosecond);

void BM_Snapshot300Unchanged(benchmark::State& state) {
  workspace::VersionStore store(scratch() / "versions-300");
  std::vector<fs::path> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(scratch() / "many" / ("file-" + std::to_string(i) + ".md"));
    write(paths.back(), 2000);
    // Gives each path a first version, so that the timed calls meet files unchanged since their
    // last record.
    workspace::record_version(store, paths.back(), "", 1);
  }
  // One iteration covers all 300 paths; a reported 30 ms would be 0.1 ms a path.
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(workspace::record_version(store, p, "", 2));
}
BENCHMARK(BM_Snapshot300Unchanged)->Unit(benchmark::kMillisecond);

void BM_Snapshot50MiB(benchmark::State& state) {
  workspace::VersionStore store(scratch() / "versions-big");
  fs::path file = scratch() / "big.bin";
  write(file, 50u << 20);
  std::int64_t t = 1'700'000'000;
  for (auto _ : state) {
    touch(file, ++t);
    auto saved = workspace::record_version(store, file, "", static_cast<std::uint64_t>(t));
    // The throughput below counts 50 MiB for each iteration, which holds only if each one ended in
    // Saved.
    if (!std::holds_alternative<workspace::Saved>(saved)) state.SkipWithError(workspace::outcome_text(saved).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (50 << 20));
}
BENCHMARK(BM_Snapshot50MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Cp50MiB(benchmark::State& state) {
  fs::path file = scratch() / "big.bin", copy = scratch() / "big-cp.bin";
  // Written here too, so that this benchmark can run alone under a filter.
  write(file, 50u << 20);
  kit::ProcessOptions cp{.program = "/bin/cp", .args = {file.string(), copy.string()}};
  for (auto _ : state) {
    // The time includes starting the process. From the second iteration on, cp overwrites its
    // earlier copy.
    auto ran = kit::run_process(cp, std::chrono::seconds(60));
    if (!ran || !ran->status.success()) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (50 << 20));
}
BENCHMARK(BM_Cp50MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReadPdf40MiB(benchmark::State& state) {
  fs::path file = scratch() / "big.pdf";
  // The header counts towards the size, so the file is exactly kMaxPdfBytes long.
  write(file, workspace::kMaxPdfBytes, "%PDF-1.7\n");
  for (auto _ : state) {
    auto bytes = workspace::read_pdf(file.string());
    if (!bytes) state.SkipWithError(bytes.error().chain().c_str());
    // The answer as the command hands it on: the text in quotation marks.
    std::string answer = "\"" + *bytes + "\"";
    benchmark::DoNotOptimize(answer);
  }
  // Counts the bytes of the PDF, whatever the length of the text returned for them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(workspace::kMaxPdfBytes));
}
BENCHMARK(BM_ReadPdf40MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
