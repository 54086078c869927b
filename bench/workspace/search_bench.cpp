// Content search over a heavy user's session logs: 3,000 files, about 2 GB, ten of them 50 MB.
// Most lines are tool calls and outputs; one in about 25 is a message. Prints a cold search
// (an empty cache; the files were just written, so they are in the page cache), warm searches,
// and a search after one large file grew, each for a word nobody wrote (every file read) and
// for a common word (the limit of 30 conversations reached at once).
// Aim: warm under 100 ms, cold under 5 s.
//   workspace_search_bench [FOLDER]   (default: a fresh folder under /tmp, removed at the end)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/testing/testing.h"
#include "workspace/search.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 3000;
constexpr int kLargeFiles = 10;
constexpr std::size_t kLargeBytes = 50u << 20;
constexpr std::size_t kSmallBytes = 500u << 10;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string message(int thread, int n, bool user, std::mt19937& rng) {
  static const char* words[] = {"报告", "进展", "风险", "weekly", "report", "notes", "整理", "会议", "deadline", "review", "代码", "测试"};
  std::string text;
  for (int i = 0; i < 40; ++i) text += std::string(words[rng() % std::size(words)]) + " ";
  return fmt::format(
      R"({{"timestamp":"2026-05-01T10:00:00.000Z","type":"event_msg","payload":{{"type":"item_completed","thread_id":"0199a1b2-{:08x}","item":{{"type":"{}","id":"item-{}","content":[{{"type":"Text","text":"{}"}}]}}}}}})",
      thread, user ? "UserMessage" : "AgentMessage", n, text);
}

std::string body(int thread, std::size_t bytes, std::mt19937& rng) {
  const std::string output(1800, 'x');
  const std::string others[] = {
      R"({"timestamp":"2026-05-01T10:00:01.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls -la notes && wc -l notes/*.md\"]}"}})",
      R"({"timestamp":"2026-05-01T10:00:02.000Z","type":"response_item","payload":{"type":"function_call_output","output":")" + output + R"("}})",
      R"({"timestamp":"2026-05-01T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1234,"output_tokens":56}}}})",
  };
  std::string out;
  out.reserve(bytes + 4096);
  for (int i = 0; out.size() < bytes; ++i) {
    out += i % 25 == 0 ? message(thread, i, i % 50 == 0, rng) : others[i % std::size(others)];
    out += '\n';
  }
  return out;
}

void report(const char* what, double ms, std::size_t hits) { std::printf("%-44s %9.1f ms  %3zu hits\n", what, ms, hits); }

}  // namespace

int main(int argc, char** argv) {
  std::optional<kit::testing::TempDir> temp;
  fs::path root;
  if (argc > 1) {
    root = argv[1];
    // A folder given is kept, so later runs skip the writing.
  } else {
    temp.emplace("virelo-search-bench");
    root = temp->path();
  }
  const fs::path sessions = root / "sessions";
  std::mt19937 rng(7);
  std::uintmax_t total = 0;
  std::vector<fs::path> large;
  auto written = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = sessions / fmt::format("2026/{:02d}/{:02d}", 1 + i % 12, 1 + i % 28) / fmt::format("rollout-{:05d}.jsonl", i);
    if (fs::exists(p)) {
      total += fs::file_size(p);
      if (i < kLargeFiles) large.push_back(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    std::string text = body(i, i < kLargeFiles ? kLargeBytes : kSmallBytes, rng);
    std::ofstream(p, std::ios::binary) << text;
    total += text.size();
    if (i < kLargeFiles) large.push_back(p);
  }
  std::printf("%d session files, %.2f GB (written in %.1f s)\n", kFiles, total / 1e9, ms_since(written) / 1000);

  auto run = [&](workspace::SearchCache& cache, const char* what, const char* query) {
    auto start = Clock::now();
    auto hits = workspace::search_sessions(sessions, query, 30, cache);
    report(what, ms_since(start), hits.size());
  };
  {
    workspace::SearchCache cache;
    run(cache, "cold, no match", "nobody wrote this");
    std::printf("cache: %zu files, %.1f MiB\n", cache.files(), cache.bytes() / 1048576.0);
    for (int i = 0; i < 3; ++i) run(cache, "warm, no match", "nobody wrote this");
    for (int i = 0; i < 3; ++i) run(cache, "warm, full limit", "weekly report");
    std::ofstream(large[3], std::ios::binary | std::ios::app) << body(3, 1 << 20, rng);
    run(cache, "after a 50 MB file grew by 1 MB, no match", "nobody wrote this");
    run(cache, "then warm again, no match", "nobody wrote this");
  }
  {
    workspace::SearchCache cache;
    run(cache, "cold, full limit", "weekly report");
  }
  return 0;
}
