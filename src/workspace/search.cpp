/*
 * Finds a query in the user and agent messages of .jsonl session files and returns one hit per
 * thread, newest file first. Each search folds the query's case and white space, lists the files
 * and asks the cache for their messages; the cache reuses an unchanged file's entry, reads only
 * the tail of one that grew, and otherwise reads the file from the start. Matching runs over one
 * lowered string per file, and stored offsets lead from a match back to the text shown. Entries
 * are not changed once stored, and mu_ guards the cache's tables but not the reading of files.
 */
#include "workspace/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "kit/text.h"

namespace workspace {

namespace {

// The separator between messages in a cache entry's texts: a byte no UTF-8 text holds, so a
// match of the (valid UTF-8) query never spans two messages.
constexpr char kSeparator = '\xff';
// Bytes of the file kept on each side of a cached prefix, to tell a rewrite from an append.
constexpr std::size_t kGuardBytes = 4096;

// Decodes the character at s[i] (valid UTF-8) and advances i.
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = kit::utf8_sequence(s, i);
  // Not a valid sequence: one byte is consumed, so the callers' loops still move on.
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  // The masks drop the length marker of the first byte, and each later byte adds six bits: C3 A9
  // gives 3, then 3 * 64 + 0x29 = 0xE9.
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

void append_char(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The byte offset of character `chars` of valid UTF-8 text.
std::size_t byte_of_char(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  while (chars > 0 && i < s.size()) {
    std::size_t n = kit::utf8_sequence(s, i);
    i += n ? n : 1;
    --chars;
  }
  return i;
}

// Whether the line holds the word directly in quotation marks ("\"item_completed\"").
bool quoted(std::string_view line, std::string_view quoted_word) {
  return ::memmem(line.data(), line.size(), quoted_word.data(), quoted_word.size()) != nullptr;
}

// valid_utf8, with the ASCII run most log lines are made of checked eight bytes at a time.
bool valid_line(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Some byte of the eight has its top bit set. The text before it is ASCII, so the slice given
    // to valid_utf8 below starts on a character boundary.
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && !(static_cast<unsigned char>(s[i]) & 0x80)) ++i;
  return i == s.size() || kit::valid_utf8(s.substr(i));
}

// Succeeds only with exactly n bytes; a file that ends early is a failure. On failure out keeps
// its new size, so callers must not use it.
bool read_at(int fd, std::string& out, std::uint64_t offset, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

nlohmann::ordered_json hit_json(const SearchHit& h) {
  nlohmann::ordered_json o;
  o["thread_id"] = h.thread_id;
  o["role"] = h.role;
  o["snippet"] = h.snippet;
  o["start"] = h.start;
  o["len"] = h.len;
  o["hits"] = h.hits;
  return o;
}

// A run of white space is only noted, and one space is written when the next other character
// comes, so both ends stay bare.
std::string normalize_search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t from = i;
    std::uint32_t cp = next_char(text, i);
    if (kit::unicode_white_space(cp)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(text.substr(from, i - from));
  }
  return out;
}

// Maps one character to one character, which search_sessions relies on: a character index found in
// the lowered text is valid in the normal text, though byte offsets may differ. The Kelvin sign
// takes three bytes and its lower case k takes one.
std::string lowercase_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // the common case, without a call into ICU
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    std::uint32_t cp = next_char(text, i);
    append_char(out, static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

void collect_session_files(const fs::path& folder, int level, std::vector<SessionFile>& list) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<fs::path> subfolders;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path p = folder / std::string(name);
    struct stat st {};
    // lstat does not follow links, so a linked folder is not entered and a loop of links cannot
    // trap the walk.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (level < kSessionDepth) subfolders.push_back(std::move(p));
      continue;
    }
    if (p.extension() == ".jsonl") list.push_back({std::move(p), mtime_ns(st) < 0 ? 0 : mtime_ns(st)});
  }
  ::closedir(dir);
  for (const auto& sub : subfolders) collect_session_files(sub, level + 1, list);
}

std::optional<SessionMessage> parse_session_line(std::string_view line) {
  // A search of the raw text saves parsing lines that cannot match. The words may also stand
  // elsewhere in the line, so the parsed fields are checked again below.
  if (!quoted(line, "\"item_completed\"") || !(quoted(line, "\"UserMessage\"") || quoted(line, "\"AgentMessage\"")))
    return std::nullopt;
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto payload = doc.find("payload");
  if (payload == doc.end() || !payload->is_object()) return std::nullopt;
  auto type = payload->find("type");
  if (type == payload->end() || *type != "item_completed") return std::nullopt;
  auto item = payload->find("item");
  if (item == payload->end() || !item->is_object()) return std::nullopt;
  auto kind = item->find("type");
  if (kind == item->end() || !kind->is_string()) return std::nullopt;
  bool user = *kind == "UserMessage";
  if (!user && *kind != "AgentMessage") return std::nullopt;
  auto thread = payload->find("thread_id");
  if (thread == payload->end() || !thread->is_string()) return std::nullopt;
  auto content = item->find("content");
  if (content == item->end() || !content->is_array()) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    auto t = part.find("text");
    if (t == part.end() || !t->is_string()) continue;
    if (!first) text.push_back('\n');
    first = false;
    text += t->get_ref<const std::string&>();
  }
  std::string normal = normalize_search_text(text);
  if (normal.empty()) return std::nullopt;
  return SessionMessage{thread->get<std::string>(), user, std::move(normal)};
}

// ---- the cache

struct SearchCache::Entry {
  // Positions and lengths are in bytes and leave out the separator. The two pairs are kept apart
  // because lower case can change a message's byte length.
  struct Message {
    std::size_t lowered_at = 0, lowered_len = 0;
    std::size_t normal_at = 0, normal_len = 0;
    std::uint32_t thread = 0;
    bool user = false;
  };
  ino_t ino = 0;
  dev_t dev = 0;
  std::int64_t size = 0, mtime = 0;
  std::uint64_t offset = 0;  // the end of the last whole line read
  bool stopped = false;      // a whole line that was not UTF-8 ended this file
  std::string head, guard;   // the file's first bytes, and those just before `offset`
  std::string lowered, normal;  // each message followed by the separator
  std::vector<Message> messages;
  std::vector<std::string> threads;
  // What came from whole lines; the rest is the unterminated last line's, read again later.
  std::size_t whole_messages = 0, whole_lowered = 0, whole_normal = 0;

  // Must give the same number when an entry is stored and when it is removed, since touch adds it
  // to bytes_ and later subtracts it.
  std::size_t memory() const {
    std::size_t n = sizeof(*this) + head.size() + guard.size() + lowered.size() + normal.size() +
                    messages.size() * sizeof(Message);
    for (const auto& t : threads) n += t.size() + sizeof(std::string);
    return n;
  }

  void add(SessionMessage m, std::unordered_map<std::string, std::uint32_t>& thread_index) {
    // The index is taken before the name is pushed: with two threads known, a new one gets 2.
    // thread_index must already hold the entry's threads, as read_rest arranges.
    auto [it, fresh] = thread_index.emplace(m.thread_id, static_cast<std::uint32_t>(threads.size()));
    if (fresh) threads.push_back(std::move(m.thread_id));
    Message msg;
    msg.thread = it->second;
    msg.user = m.user;
    msg.normal_at = normal.size();
    msg.normal_len = m.normal.size();
    normal += m.normal;
    normal.push_back(kSeparator);
    std::string low = lowercase_chars(m.normal);
    msg.lowered_at = lowered.size();
    msg.lowered_len = low.size();
    lowered += low;
    lowered.push_back(kSeparator);
    messages.push_back(msg);
  }

  // Names that the dropped message added to threads stay; read_rest finds them again and uses the
  // same index.
  void drop_unterminated() {
    messages.resize(whole_messages);
    lowered.resize(whole_lowered);
    normal.resize(whole_normal);
  }
};

namespace {

using Entry = SearchCache::Entry;

// Reads `fd` from entry.offset to its end into entry.
void read_rest(int fd, Entry& entry) {
  std::unordered_map<std::string, std::uint32_t> thread_index;
  for (std::uint32_t i = 0; i < entry.threads.size(); ++i) thread_index.emplace(entry.threads[i], i);
  std::string pending;  // a line not yet ended
  std::vector<char> buf(1 << 20);
  std::uint64_t at = entry.offset;
  bool stop = entry.stopped;
  while (!stop) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view line;
      if (pending.empty()) {
        line = chunk.substr(0, lf);
      } else {
        pending.append(chunk.substr(0, lf));
        line = pending;
      }
      // Counted before the carriage return is removed, so offset stays in file bytes: abc with CR
      // and LF counts 5.
      std::uint64_t line_bytes = line.size() + 1;
      chunk.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!valid_line(line)) {
        // The file is not read past this line, now or after a later append, as the flag is copied
        // with the entry.
        entry.stopped = stop = true;
        entry.offset += line_bytes;
        break;
      }
      if (auto m = parse_session_line(line)) entry.add(std::move(*m), thread_index);
      entry.offset += line_bytes;
      pending.clear();
    }
  }
  // Noted before the unterminated line is added, and offset is not moved for it, so the next read
  // can drop that message and take the completed line from its start.
  entry.whole_messages = entry.messages.size();
  entry.whole_lowered = entry.lowered.size();
  entry.whole_normal = entry.normal.size();
  // Invalid UTF-8 in this last line does not stop the file, because the line may be only half
  // written.
  if (!stop && !pending.empty()) {
    std::string_view line = pending;
    if (valid_line(line))
      if (auto m = parse_session_line(line)) entry.add(std::move(*m), thread_index);
  }
}

// With offset 10000, head covers bytes 0 to 4095 and guard 5904 to 9999; up to offset 4096 both
// hold the same bytes.
void take_guards(int fd, Entry& entry) {
  std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(entry.offset, kGuardBytes));
  if (!read_at(fd, entry.head, 0, head)) entry.head.clear();
  std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(entry.offset, kGuardBytes));
  if (!read_at(fd, entry.guard, entry.offset - tail, tail)) entry.guard.clear();
}

// Whether the file still starts with what `old` read, so only its tail is new.
bool grew_from(int fd, const Entry& old, const struct stat& st) {
  if (old.ino != st.st_ino || old.dev != st.st_dev) return false;
  // Compared with offset and not with the old size: the unterminated tail may have changed, since
  // it is read again anyway.
  if (static_cast<std::uint64_t>(st.st_size) < old.offset) return false;
  std::string now;
  if (!read_at(fd, now, 0, old.head.size()) || now != old.head) return false;
  if (!read_at(fd, now, old.offset - old.guard.size(), old.guard.size()) || now != old.guard) return false;
  return true;
}

}  // namespace

std::size_t SearchCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t SearchCache::files() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

// The old entry is taken off first, so that bytes_ stays the sum of what is stored. An entry
// larger than the budget is not stored at all, yet messages still returns it to its caller.
// Eviction starts at the back of order_, the least recently used.
void SearchCache::touch(const std::string& key, std::shared_ptr<const Entry> entry) {
  // mu_ held.
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    bytes_ -= it->second.entry->memory();
    order_.erase(it->second.at);
    slots_.erase(it);
  }
  if (!entry || entry->memory() > budget_) return;
  order_.push_front(key);
  bytes_ += entry->memory();
  slots_.emplace(key, Slot{std::move(entry), order_.begin()});
  while (bytes_ > budget_ && !order_.empty()) {
    auto last = slots_.find(order_.back());
    bytes_ -= last->second.entry->memory();
    slots_.erase(last);
    order_.pop_back();
  }
}

std::shared_ptr<const SearchCache::Entry> SearchCache::messages(const fs::path& path, int fd, const struct stat& st) {
  const std::string& key = path.native();
  std::shared_ptr<const Entry> old;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      // The shared pointer keeps the old entry alive after the lock is released, even if another
      // search evicts it.
      old = it->second.entry;
      if (old->ino == st.st_ino && old->dev == st.st_dev && old->size == st.st_size && old->mtime == mtime_ns(st)) {
        order_.splice(order_.begin(), order_, it->second.at);
        return old;
      }
    }
  }
  auto entry = std::make_shared<Entry>();
  // The old entry is copied, not extended, because other searches may still be reading it.
  if (old && grew_from(fd, *old, st)) {
    *entry = *old;
    entry->drop_unterminated();
  }
  // These values come from the fstat made before reading. If the file grows during the read, the
  // next search sees another size and reads again from offset.
  entry->ino = st.st_ino;
  entry->dev = st.st_dev;
  entry->size = st.st_size;
  entry->mtime = mtime_ns(st);
  read_rest(fd, *entry);
  take_guards(fd, *entry);
  // Reading ran without the lock, so two searches may load one file at once; the later touch
  // replaces the earlier entry.
  std::lock_guard lock(mu_);
  touch(key, entry);
  return entry;
}

std::vector<SearchHit> search_sessions(const fs::path& folder, std::string_view query, std::size_t limit,
                                       SearchCache& cache) {
  std::string q = lowercase_chars(normalize_search_text(query));
  std::vector<SearchHit> hits;
  if (q.empty()) return hits;
  std::size_t q_chars = kit::utf8_length(q);
  std::vector<SessionFile> files;
  collect_session_files(folder, 0, files);
  // The order also decides which threads fit under the limit; files of equal time keep the order
  // they were found in.
  std::stable_sort(files.begin(), files.end(), [](const SessionFile& a, const SessionFile& b) { return a.mtime_ns > b.mtime_ns; });
  std::unordered_map<std::string, std::size_t> seen;
  // The searcher holds iterators into q, which must stay unchanged while it is used.
  std::boyer_moore_horspool_searcher searcher(q.begin(), q.end());
  for (const auto& file : files) {
    if (hits.size() >= limit) break;
    // A FIFO or device named .jsonl must not hang the search: open without blocking, then
    // read only a regular file.
    int fd = ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    auto entry = cache.messages(file.path, fd, st);
    ::close(fd);
    std::string_view lowered = entry->lowered;
    const auto& msgs = entry->messages;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
      auto found = std::search(lowered.begin() + static_cast<std::ptrdiff_t>(pos), lowered.end(), searcher);
      if (found == lowered.end()) break;
      std::size_t at = static_cast<std::size_t>(found - lowered.begin());
      // The first message that starts after the match, less one, holds the match. With starts 0, 6
      // and 15, a match at 9 finds 15 and steps back to 6. The first start is 0, so the step back
      // stays inside the list.
      auto m = std::upper_bound(msgs.begin(), msgs.end(), at,
                                [](std::size_t a, const Entry::Message& msg) { return a < msg.lowered_at; }) - 1;
      // Moves past the separator, so a message counts once however often it matches.
      pos = m->lowered_at + m->lowered_len + 1;
      const std::string& thread = entry->threads[m->thread];
      if (auto s = seen.find(thread); s != seen.end()) {
        ++hits[s->second].hits;
        continue;
      }
      // The limit is on threads: the rest of this file is still counted for those already listed,
      // while later files are not opened.
      if (hits.size() >= limit) continue;
      std::string_view low(lowered.data() + m->lowered_at, m->lowered_len);
      std::string_view normal(entry->normal.data() + m->normal_at, m->normal_len);
      // Byte positions in low become character counts here, because only these carry over to
      // normal.
      std::size_t i = kit::utf8_length(low.substr(0, at - m->lowered_at));
      std::size_t n = kit::utf8_length(low);
      std::size_t c = i < kSnippetBefore ? 0 : i - kSnippetBefore;
      std::size_t e = std::min(n, i + q_chars + kSnippetAfter);
      std::size_t cb = byte_of_char(normal, c);
      std::size_t eb = cb + byte_of_char(normal.substr(cb), e - c);
      SearchHit hit;
      hit.thread_id = thread;
      hit.role = m->user ? "user" : "assistant";
      bool lead = i > kSnippetBefore;
      if (lead) hit.snippet = "…";
      hit.snippet.append(normal.substr(cb, eb - cb));
      if (i + q_chars + kSnippetAfter < n) hit.snippet += "…";
      // The ellipsis in front is one more character, so start moves by one.
      hit.start = i - c + (lead ? 1 : 0);
      hit.len = q_chars;
      seen.emplace(thread, hits.size());
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

}  // namespace workspace
