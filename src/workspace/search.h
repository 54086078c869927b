// Content search over the agent's session logs: one hit per conversation, newest first, with a
// snippet around the first match. Files are read through a cache that keeps each log's
// messages normalised and lower-cased, so a repeated search is a byte search over memory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace workspace {

namespace fs = std::filesystem;

inline constexpr std::size_t kQueryChars = 100;
inline constexpr std::size_t kSnippetBefore = 24;
inline constexpr std::size_t kSnippetAfter = 64;
inline constexpr int kSessionDepth = 4;

struct SearchHit {
  std::string thread_id;
  std::string role;  // "user" or "assistant"
  std::string snippet;
  std::size_t start = 0;  // in characters
  std::size_t len = 0;
  std::size_t hits = 1;
  bool operator==(const SearchHit&) const = default;
};
nlohmann::ordered_json hit_json(const SearchHit& hit);

// Runs of Unicode white space become one space; none at either end. UTF-8 in and out.
std::string normalize_search_text(std::string_view text);
// Each character becomes the first character of its lower-case mapping (so the count stays).
std::string lowercase_chars(std::string_view text);

struct SessionFile {
  fs::path path;
  std::int64_t mtime_ns = 0;
};
// Entries named *.jsonl that are no folder, at most four levels below `folder` (level 0),
// examined without following links.
void collect_session_files(const fs::path& folder, int level, std::vector<SessionFile>& list);

// One message of a log as the search sees it.
struct SessionMessage {
  std::string thread_id;
  bool user = false;
  std::string normal;   // normalize_search_text of its text, never empty
};
// The messages of one log line, when it takes part (item_completed of a user or agent message).
std::optional<SessionMessage> parse_session_line(std::string_view line);

// Per log file (path, size, modification time): its messages, normalised and lower-cased,
// and where reading stopped, so a grown file is read from there on. Least recently used
// files leave first once the budget is passed. Safe for concurrent searches.
class SearchCache {
 public:
  explicit SearchCache(std::size_t budget_bytes = 128u << 20) : budget_(budget_bytes) {}
  std::size_t bytes() const;
  std::size_t files() const;

  struct Entry;
  // The messages of the open file `fd` (its fstat given), read or brought up to date.
  std::shared_ptr<const Entry> messages(const fs::path& path, int fd, const struct stat& st);

 private:
  void touch(const std::string& key, std::shared_ptr<const Entry> entry);
  std::size_t budget_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // most recent first
  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Slot> slots_;
  std::size_t bytes_ = 0;
};

// Never fails: unreadable folders, files and lines yield fewer hits.
std::vector<SearchHit> search_sessions(const fs::path& folder, std::string_view query, std::size_t limit,
                                       SearchCache& cache);

}  // namespace workspace
