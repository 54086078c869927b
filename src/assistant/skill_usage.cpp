/*
 * Finds which skills each agent thread used by searching the session logs for skill items and
 * SKILL.md paths. A scan walks the directory for rollout files, reuses the cached counts of a file
 * whose time and size are unchanged, and otherwise reads it line by line. Entries keep the counts
 * for every skill found, so later scans can ask for other slugs; filtering and grouping by thread
 * come last. The cache's mutex is held from the first file's stat to the end, so scans that share
 * a cache take turns.
 */
#include "assistant/skill_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "kit/text.h"

namespace assistant {

namespace {

// Matches compact JSON only, with no blank after the colon. It is a cheap filter on the raw line,
// before parsing.
constexpr std::string_view kSkillType = R"("type":"skill")";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::size_t kReadBuffer = 8 * 1024;
// Rollout lines nest messages inside events; deeper than this is no line the agent writes.
constexpr std::size_t kLineMaxDepth = 256;

// ASCII only; the walk back from a separator ends at the first other character, such as a quote or
// a slash.
bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The start of the separator ending at `end` ("/" or a run of "\"), or npos when none.
std::size_t separator_before(std::string_view line, std::size_t end) {
  if (end == 0) return std::string_view::npos;
  if (line[end - 1] == '/') return end - 1;
  // JSON escapes a backslash as two, and text nested in a string doubles them again, so a run of
  // any length is one separator.
  std::size_t i = end;
  while (i > 0 && line[i - 1] == '\\') --i;
  return i == end ? std::string_view::npos : i;
}

// The view points into `obj`, which must outlive it. A missing or non-text member reads as empty.
std::string_view member_text(const kit::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Only the agent's commands, tool calls and answers name a skill it read; a user's message
// or the model's reasoning may mention a path without using it.
bool line_may_name_paths(const kit::Json& v) {
  if (!v.is_object()) return false;
  std::string_view type = member_text(v, "type");
  auto payload_it = v.find("payload");
  const kit::Json* payload = payload_it != v.end() && payload_it->is_object() ? &*payload_it : nullptr;
  std::string_view ptype = payload ? member_text(*payload, "type") : std::string_view{};
  bool ptype_is_text = payload && payload->contains("type") && (*payload)["type"].is_string();
  if (type == "event_msg")
    return ptype.starts_with("exec_command") || ptype == "item_completed" || ptype == "item_started";
  if (type == "response_item") {
    if (ptype_is_text && ptype == "message") return payload && member_text(*payload, "role") == "assistant";
    if (ptype_is_text && ptype == "reasoning") return false;
    // Other response items, such as tool calls, count even when the payload has no type.
    return true;
  }
  return false;
}

void count_line(std::string_view line, SkillCounts& counts) {
  // Two substring searches spare the parse for lines that can't count.
  const bool mention = line.find(kSkillType) != std::string_view::npos;
  const bool path = line.find(kSkillFile) != std::string_view::npos;
  if (!mention && !path) return;
  if (!kit::valid_utf8(line)) return;
  auto parsed = kit::parse_json(line, {.max_depth = kLineMaxDepth, .reject_duplicate_keys = false});
  if (!parsed) return;
  if (mention) count_skill_items(*parsed, counts);
  // Paths are sought in the raw line, wherever they are nested; the parsed form only decides
  // whether the line qualifies.
  if (path && line_may_name_paths(*parsed)) count_skill_paths(line, counts);
}

}  // namespace

// Appends to `out`. A directory that can't be opened adds nothing, and an error midway ends that
// directory's listing only.
void walk_sessions(const fs::path& dir, std::vector<fs::path>& out, int depth) {
  if (depth > kSessionsMaxDepth) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // Links are not followed, so a linked directory can't lead the walk in a circle.
    const fs::file_type type = it->symlink_status(tec).type();
    if (tec) continue;
    if (type == fs::file_type::directory) {
      walk_sessions(it->path(), out, depth + 1);
    } else if (type == fs::file_type::regular) {
      const std::string name = it->path().filename().native();
      if (name.starts_with("rollout-") && name.ends_with(".jsonl")) out.push_back(it->path());
    }
  }
}

std::optional<std::string> rollout_thread_id(const fs::path& file) {
  const std::string stem = file.stem().native();
  if (!kit::valid_utf8(stem) || stem.size() < 36) return std::nullopt;
  // The id is the last 36 characters of the stem, in groups of 8-4-4-4-12, which puts the dashes
  // at 8, 13, 18 and 23.
  std::string_view id = std::string_view(stem).substr(stem.size() - 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : kit::hex_value(id[i]) < 0) return std::nullopt;
  }
  return std::string(id);
}

// Visits every nested value, so one line may count several items. The recursion is bounded by the
// depth limit of the parse.
void count_skill_items(const kit::Json& value, SkillCounts& counts) {
  if (value.is_array()) {
    for (const auto& v : value) count_skill_items(v, counts);
  } else if (value.is_object()) {
    auto type = value.find("type");
    auto name = value.find("name");
    if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "skill" && name != value.end() &&
        name->is_string())
      ++counts[name->get<std::string>()];
    for (const auto& [key, v] : value.items()) count_skill_items(v, counts);
  }
}

// In "skills/pdf/SKILL.md" the file name is at 11, its separator at 10 and the slug starts at 7;
// the separator at 6 is preceded by the six letters of "skills", so "pdf" is counted.
void count_skill_paths(std::string_view line, SkillCounts& counts) {
  constexpr std::string_view kFolder = "skills";
  for (std::size_t at = line.find(kSkillFile); at != std::string_view::npos; at = line.find(kSkillFile, at + 1)) {
    const std::size_t sep = separator_before(line, at);
    if (sep == std::string_view::npos) continue;
    std::size_t start = sep;
    while (start > 0 && slug_char(line[start - 1])) --start;
    std::string_view slug = line.substr(start, sep - start);
    // Leading dots rule out ".", ".." and hidden folders.
    if (slug.empty() || slug.starts_with('.')) continue;
    const std::size_t outer = separator_before(line, start);
    if (outer == std::string_view::npos || outer < kFolder.size()) continue;
    if (line.substr(outer - kFolder.size(), kFolder.size()) != kFolder) continue;
    ++counts[std::string(slug)];
  }
}

// Reads in blocks, so only an unfinished line is held in memory. A file that can't be opened gives
// empty counts.
SkillCounts count_rollout_file(const fs::path& file) {
  SkillCounts counts;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return counts;
  char buf[kReadBuffer];
  std::string pending;  // the part of a line read so far
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end, or a read error: the counts so far stand
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      // A line that lies whole in the buffer is counted without a copy.
      if (pending.empty()) {
        count_line(chunk.substr(0, nl), counts);
      } else {
        pending.append(chunk.substr(0, nl));
        count_line(pending, counts);
        pending.clear();
      }
    }
    pending.append(chunk);
  }
  ::close(fd);
  // The last line may lack its newline.
  if (!pending.empty()) count_line(pending, counts);
  return counts;
}

SkillUsage scan_skill_usage(UsageCache& cache, const fs::path& sessions, const std::vector<std::string>& slugs,
                            UsageScanStats* stats) {
  std::vector<fs::path> files;
  walk_sessions(sessions, files, 0);
  // The views point into `slugs`, which outlives the set.
  const std::unordered_set<std::string_view> wanted(slugs.begin(), slugs.end());
  SkillUsage answer;
  UsageScanStats local;
  local.files = files.size();

  std::lock_guard lock(cache.mu);
  std::unordered_set<std::string> seen;
  for (const fs::path& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    const std::string key = kit::utf8_lossy(file.native());
    auto it = cache.entries.find(key);
    const bool current = it != cache.entries.end() && it->second.mtime_sec == st.st_mtim.tv_sec &&
                         it->second.mtime_nsec == st.st_mtim.tv_nsec &&
                         it->second.size == static_cast<std::uint64_t>(st.st_size);
    if (!current) {
      auto thread = rollout_thread_id(file);
      if (!thread) continue;
      UsageEntry entry;
      // The stamp is from before the read: if the file grows meanwhile, its size differs at the
      // next scan and it is counted again.
      entry.mtime_sec = st.st_mtim.tv_sec;
      entry.mtime_nsec = st.st_mtim.tv_nsec;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.thread = std::move(*thread);
      entry.counts = count_rollout_file(file);
      ++local.counted;
      it = cache.entries.insert_or_assign(key, std::move(entry)).first;
    }
    seen.insert(key);
    const UsageEntry& entry = it->second;
    std::vector<std::string>* list = nullptr;
    for (const auto& [name, count] : entry.counts) {
      if (!wanted.contains(name)) continue;
      // Created at the first match, so a thread with no wanted skill is absent from the answer.
      if (!list) list = &answer[entry.thread];
      // Several files may carry the same thread id; a skill is listed once.
      if (std::find(list->begin(), list->end(), name) == list->end()) list->push_back(name);
    }
  }
  // Drops the entries of files this scan didn't meet, so deleted logs don't pile up.
  std::erase_if(cache.entries, [&](const auto& e) { return !seen.contains(e.first); });
  if (stats) *stats = local;
  return answer;
}

kit::Json skill_usage_json(const SkillUsage& usage) {
  // Starts as an object, so no usage gives {} and not null.
  kit::Json out = kit::Json::object();
  for (const auto& [thread, slugs] : usage) out[thread] = slugs;
  return out;
}

}  // namespace assistant
