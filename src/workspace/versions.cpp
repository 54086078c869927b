/*
 * Keeps earlier contents of files and brings them back. The store folder comes from a hash of the
 * path's text, and inside it index.json lists the stored copies, newest first. record_version
 * checks the file, takes the folder's lock, loads the index, copies, trims and writes the index
 * again, so two snapshots of one path run one after the other. extract_version and restore_version
 * look a version up by id in the same index; restoring also records the current content through
 * record_version before it overwrites the file.
 */
#include "workspace/versions.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/json.h"
#include "kit/text.h"
#include "workspace/text_of.h"

namespace workspace {

namespace {

// A plain byte copy into `to` (created or truncated), carrying the source's permission bits.
std::error_code copy_bytes(const fs::path& from, const fs::path& to) {
  // The error_code overload reports a failed copy through the return value, where the plain one
  // would throw.
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec;
}

// Writes `from` to `to` through a sibling and a rename, so a name planted meanwhile (a link)
// is replaced, never written through.
std::error_code copy_replacing(const fs::path& from, const fs::path& to) {
  // The sibling lies in the target's own folder because a rename cannot cross file systems. For
  // "a.txt" it is named like ".a.txt.1f2e3d4c.part".
  fs::path temp = to.parent_path() / fmt::format(".{}.{}.part", to.filename().native(), kit::random_hex(4));
  std::error_code ec = copy_bytes(from, temp);
  // A failed copy skips the rename, so an earlier file at `to` stays as it was.
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    // Cleanup has its own error code, so the caller still gets the reason the copy or rename
    // failed.
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

// Reads one index entry strictly: a missing field or a wrong type gives nullopt, while extra keys
// are ignored.
std::optional<Version> version_from(const kit::Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = v.find(k);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The parser stores integers from zero up as unsigned, so 5 passes and -1 or 1.5 is refused.
  auto number = [&](const char* k) -> std::optional<std::uint64_t> {
    auto it = v.find(k);
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto id = text("id"), label = text("label");
  auto at = number("at"), size = number("size"), mtime = number("mtime");
  if (!id || !label || !at || !size || !mtime) return std::nullopt;
  return Version{*id, *at, *size, *mtime, *label};
}

}  // namespace

// mu_ covers just the map lookup, so a long copy in one folder does not hold up callers working in
// another. The first call for a folder finds a null slot and fills it; later calls share that
// mutex.
std::shared_ptr<std::mutex> VersionStore::folder_lock(const fs::path& folder) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[folder];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The visitor has one overload for each alternative, so a new outcome without its own overload
// fails to compile.
std::string outcome_text(const SnapshotOutcome& outcome) {
  struct {
    std::string operator()(const Saved&) const { return "saved"; }
    std::string operator()(const Unchanged&) const { return "unchanged"; }
    std::string operator()(const Missing&) const { return "missing"; }
    std::string operator()(const TooBig&) const { return "too_big"; }
    std::string operator()(const kit::Error& e) const { return "error: " + e.chain(); }
  } visit;
  return std::visit(visit, outcome);
}

// A dot in first place marks a hidden name and not an extension: ".bashrc" gives "",
// "archive.tar.gz" gives ".gz".
std::string extension_suffix(const fs::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

// The text is hashed as given, without touching the disk, so two spellings of one file get two
// folders. Eight digest bytes make the 16 hex digits.
fs::path store_folder(const fs::path& root, std::string_view path_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(path_text.data()), path_text.size(), digest);
  return root / kit::hex_encode(std::span<const std::uint8_t>(digest, 8));
}

// The suffix is worked out from `path` again and is not stored, so callers must pass the path the
// version was recorded under. Id "1000-3fa2b1" of "a.txt" gives "1000-3fa2b1.txt".
fs::path version_file_path(const fs::path& folder, const fs::path& path, std::string_view id) {
  return folder / (std::string(id) + extension_suffix(path));
}

// An empty result also means "no newest version", so the next record_version saves a copy and
// writes a new index.
Index load_index(const fs::path& folder) {
  auto bytes = kit::read_file(folder / "index.json");
  if (!bytes) return {};
  auto json = kit::parse_json(*bytes);
  if (!json || !json->is_object()) return {};
  auto path = json->find("path");
  auto versions = json->find("versions");
  if (path == json->end() || !path->is_string() || versions == json->end() || !versions->is_array()) return {};
  Index index;
  index.path = path->get<std::string>();
  for (const auto& v : *versions) {
    auto version = version_from(v);
    // One bad entry discards the entries read before it too.
    if (!version) return {};
    index.versions.push_back(std::move(*version));
  }
  return index;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the file.
nlohmann::ordered_json version_json(const Version& v) {
  nlohmann::ordered_json o;
  o["id"] = v.id;
  o["at"] = v.at;
  o["size"] = v.size;
  o["mtime"] = v.mtime;
  o["label"] = v.label;
  return o;
}

kit::Status write_index(const fs::path& folder, const Index& index) {
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  for (const auto& v : index.versions) versions.push_back(version_json(v));
  nlohmann::ordered_json doc;
  doc["path"] = index.path;
  doc["versions"] = std::move(versions);
  return kit::write_atomic(folder / "index.json", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::uint64_t mtime_millis(const struct stat& st) {
  // A time before 1970 would wrap to a huge number in the unsigned cast, so it counts as 0.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::uint64_t now_millis() {
  auto ms = kit::unix_now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SnapshotOutcome record_version(VersionStore& store, const fs::path& path, const std::string& label, std::uint64_t now) {
  struct stat st {};
  // stat follows links, so a link to a regular file is versioned with its target's content.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Missing{};
  // A file of exactly the limit is still kept.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxVersionedBytes) return TooBig{};
  std::uint64_t mtime = mtime_millis(st);
  std::string path_text = text_of(path);
  fs::path folder = store_folder(store.root(), text_of(path));
  auto folder_lock = store.folder_lock(folder);
  // Held until the new index is written, so the loaded index cannot go stale under another
  // snapshot.
  std::lock_guard lock(*folder_lock);
  Index index = load_index(folder);
  // The comparison is with the newest entry alone and reads no content. A touched file with the
  // same bytes is therefore saved again.
  if (!index.versions.empty() && index.versions.front().size == static_cast<std::uint64_t>(st.st_size) &&
      index.versions.front().mtime == mtime)
    return Unchanged{};
  // The random digits keep apart copies recorded in the same millisecond.
  std::string id = fmt::format("{}-{}", now, kit::random_hex(8).substr(0, 6));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return system_error(fmt::format("create {}", text_of(folder)), ec);
  // The copy comes before the index change, so a failed copy leaves the index as it was.
  ec = copy_bytes(path, version_file_path(folder, path, id));
  if (ec) return system_error(fmt::format("复制 {}", path_text), ec);
  Version version{id, now, static_cast<std::uint64_t>(st.st_size), mtime, label};
  index.path = path_text;
  index.versions.insert(index.versions.begin(), version);
  // The oldest entry is last. The loop also shortens an index that was read with more than the
  // limit, and the file goes first because its name needs the entry's id.
  while (index.versions.size() > kMaxVersions) {
    fs::remove(version_file_path(folder, path, index.versions.back().id), ec);
    index.versions.pop_back();
  }
  if (auto written = write_index(folder, index); !written) return std::move(written.error());
  return Saved{std::move(version)};
}

kit::Result<fs::path> extract_version(VersionStore& store, const fs::path& path, std::string_view id, const fs::path& dest) {
  fs::path folder = store_folder(store.root(), text_of(path));
  std::optional<Version> found;
  // The loop keeps the temporary Index alive through its member; `found` takes a copy that
  // outlives it.
  for (auto& v : load_index(folder).versions)
    if (v.id == id) found = v;
  if (!found) return kit::fail("这一版已经不在了");
  std::string suffix = extension_suffix(path);
  const std::string name = path.filename().native();
  // The suffix is the tail of the name, so the subtraction cannot go below zero: "report.docx" is
  // 11 - 5 = 6, "report".
  std::string stem = name.empty() ? "文件" : name.substr(0, name.size() - suffix.size());
  std::string when = kit::format_local_time(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(found->at))), "%m-%d %H.%M");
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return kit::fail(system_error(fmt::format("create {}", text_of(dest)), ec));
  fs::path target = dest / fmt::format("{}（{} 的版本）{}", stem, when, suffix);
  ec = copy_replacing(version_file_path(folder, path, found->id), target);
  if (ec) return kit::fail(system_error("取出这一版", ec));
  return target;
}

kit::Status restore_version(VersionStore& store, const fs::path& path, std::string_view id) {
  std::uint64_t now = now_millis();
  fs::path folder = store_folder(store.root(), text_of(path));
  fs::path temp = folder / (".restore-" + kit::random_hex(8));
  {
    // The copy is taken under the folder's lock, so a snapshot running now cannot delete the
    // stored copy between finding the version and copying it.
    auto folder_lock = store.folder_lock(folder);
    std::lock_guard lock(*folder_lock);
    std::optional<Version> found;
    for (auto& v : load_index(folder).versions)
      if (v.id == id) found = v;
    if (!found) return kit::fail("这一版已经不在了");
    if (auto ec = copy_bytes(version_file_path(folder, path, found->id), temp)) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return kit::fail(system_error("取出这一版", ec));
    }
  }
  // Runs after the lock is released, since it takes the same non-recursive mutex. With a full
  // index it may drop the very version being restored, which is why the copy in `temp` was made
  // first. A missing file is no error here: the write-back creates it.
  auto before = record_version(store, path, "恢复前", now);
  if (auto* error = std::get_if<kit::Error>(&before)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return kit::fail(std::move(*error));
  }
  // Writes into the existing file, so a path that is a link stays a link.
  if (auto ec = copy_bytes(temp, path)) {
    // The temporary file may be the only copy of this version left: keep it, and say where.
    kit::Error e(ec.message());
    // The context added last stands outermost: the write-back first, then the place of the copy,
    // then the system's text.
    e.context(fmt::format("这一版的副本留在 {}", text_of(temp)));
    e.context(fmt::format("写回 {}", text_of(path)));
    return kit::fail(std::move(e));
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
  return {};
}

kit::Result<fs::path> versions_temp_dir() {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && fs::is_directory(runtime, ec)) {
    dir = fs::path(runtime) / "virelo-versions";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    // /tmp is shared, so the uid keeps users' folders apart.
    dir = base / fmt::format("virelo-versions-{}", ::getuid());
  }
  // An existing name passes here and is judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return kit::fail(system_error(fmt::format("create {}", text_of(dir)), errno));
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder is refused.
  bool ours = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  // Group or other bits are taken away: 0755 & 077 is 055, so the mode is set to 0700, and a
  // failed chmod refuses the folder.
  if (ours && (st.st_mode & 077) != 0) ours = ::chmod(dir.c_str(), 0700) == 0;
  if (!ours)
    return kit::fail(fmt::format("临时文件夹 {} 不是只归本用户的文件夹，不往里放版本副本", text_of(dir)));
  return dir;
}

}  // namespace workspace
