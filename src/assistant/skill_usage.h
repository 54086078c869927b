// Which skills each conversation used, from the agent's rollout logs under its "sessions"
// folder. The assistant's cache (AssistantState::usage) keeps each file's counts, so a repeat
// scan reads only the files whose size or modification time changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/json.h"

namespace assistant {

namespace fs = std::filesystem;

using SkillCounts = std::map<std::string, std::uint64_t>;  // byte order of the names

// Deepest folder level below the sessions folder that is still walked.
inline constexpr int kSessionsMaxDepth = 5;

// Adds the rollout files ("rollout-*.jsonl", regular, links not followed) of `dir` and its
// subfolders, in listing order, to `out`. Unlistable folders are skipped.
void walk_sessions(const fs::path& dir, std::vector<fs::path>& out, int depth = 0);

// The conversation id: the last 36 characters of the file stem when they have the UUID shape
// (letter case kept); none otherwise.
std::optional<std::string> rollout_thread_id(const fs::path& file);

// Adds every {type: "skill", name: <text>} found anywhere in the value.
void count_skill_items(const kit::Json& value, SkillCounts& counts);
// Adds the slugs of ".../skills/<slug>/SKILL.md" paths in the raw line (separators "/" or a
// run of "\").
void count_skill_paths(std::string_view line, SkillCounts& counts);
// Counts one rollout file, read line by line through a small buffer.
SkillCounts count_rollout_file(const fs::path& file);

// Per conversation id, the requested slugs used in it (no repeats).
using SkillUsage = std::map<std::string, std::vector<std::string>>;

struct UsageScanStats {
  std::size_t files = 0;    // rollout files found
  std::size_t counted = 0;  // of them read afresh (not current in the cache)
};

// One rollout file's counts as last read, with the size and time they are current for.
struct UsageEntry {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t size = 0;
  std::string thread;
  SkillCounts counts;
};

// Who touches what: only scan_skill_usage, which holds `mu` for a whole scan (file reads
// included), so two scans run one after the other against a consistent cache.
struct UsageCache {
  std::mutex mu;
  std::unordered_map<std::string, UsageEntry> entries;
};

// The blocking body of the usage command; holds the cache's mutex for the whole scan and
// drops the entries of files it no longer finds.
SkillUsage scan_skill_usage(UsageCache& cache, const fs::path& sessions, const std::vector<std::string>& slugs,
                            UsageScanStats* stats = nullptr);

kit::Json skill_usage_json(const SkillUsage& usage);

}  // namespace assistant
