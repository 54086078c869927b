// The artifact version store: up to five copies of each file the assistant changes, in one
// folder per file under the data directory's "artifacts/versions", with an index.json.
// Everything here blocks (file copies); callers run it on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"

namespace workspace {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxVersionedBytes = 52'428'800;  // 50 MiB
inline constexpr std::size_t kMaxVersions = 5;

struct Version {
  std::string id;         // "{at}-{6 hex digits}"; names the stored copy
  std::uint64_t at = 0;   // Unix ms when recorded
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix ms
  std::string label;
  bool operator==(const Version&) const = default;
};

// {id, at, size, mtime, label}, in that order, as index.json and the front end have it.
nlohmann::ordered_json version_json(const Version& v);

struct Index {
  std::string path;
  std::vector<Version> versions;  // newest first
};

// The store's root and the locks that serialise read, change, write of one folder's index:
// without them the later of two snapshots at once would drop the other's entry.
class VersionStore {
 public:
  explicit VersionStore(fs::path root) : root_(std::move(root)) {}
  const fs::path& root() const { return root_; }
  // The lock of one store folder (kept for the store's life; there is one per file ever seen).
  std::shared_ptr<std::mutex> folder_lock(const fs::path& folder);

 private:
  fs::path root_;
  std::mutex mu_;
  std::map<fs::path, std::shared_ptr<std::mutex>> locks_;  // guarded by mu_
};

struct Saved {
  Version version;
};
struct Unchanged {};
struct Missing {};
struct TooBig {};
using SnapshotOutcome = std::variant<Saved, Unchanged, Missing, TooBig, kit::Error>;

// "saved", "unchanged", "missing", "too_big" or "error: {chain}".
std::string outcome_text(const SnapshotOutcome& outcome);

// The dot and extension of the path's last component ("." for a name ending in a dot), or "".
std::string extension_suffix(const fs::path& path);
// The folder of one path text: 16 hex digits of its SHA-256, under the root.
fs::path store_folder(const fs::path& root, std::string_view path_text);
fs::path version_file_path(const fs::path& folder, const fs::path& path, std::string_view id);

Index load_index(const fs::path& folder);  // never fails: anything wrong reads as empty
kit::Status write_index(const fs::path& folder, const Index& index);

std::uint64_t mtime_millis(const struct stat& st);
std::uint64_t now_millis();

SnapshotOutcome record_version(VersionStore& store, const fs::path& path, const std::string& label, std::uint64_t now);

// Copies one version out as "{stem}（{MM-dd HH.mm} 的版本）{suffix}" in `dest` (created when
// missing), replacing an earlier copy of that name through a sibling and a rename.
kit::Result<fs::path> extract_version(VersionStore& store, const fs::path& path, std::string_view id, const fs::path& dest);

// Writes a version back over the file, keeping the current content as a version "恢复前"
// first. When the write-back fails, the restored content stays in the store folder as a
// ".restore-…" file that the error names.
kit::Status restore_version(VersionStore& store, const fs::path& path, std::string_view id);

// Where extracted copies go: a folder only this user may enter. $XDG_RUNTIME_DIR/virelo-versions
// when that variable names a folder, else "virelo-versions-{uid}" under TMPDIR or /tmp. Made
// with mode 0700, and refused unless it is a real folder (no link) owned by this user.
kit::Result<fs::path> versions_temp_dir();

}  // namespace workspace
