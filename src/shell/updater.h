// The updater plug-in's mechanics: the release check against the configured endpoints, the
// download of the archive with chunk progress, its minisign check against the configured
// public key, and the installation beside the running program tree, swapped in by rename.
//
// Release manifest (the update endpoint's 200 answer; 204 means no update):
//   {"version": "1.2.3", "notes": "…", "pub_date": "2026-12-24T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of .minisig>"}}}
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "kit/error.h"

namespace shell {

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as the manifest gives it
  std::string url;
  std::string signature;  // base64 of the signature file
};

// The semantic-version order the plug-in offers by: "1.2.10" > "1.2.9"; a pre-release sorts
// before its release. None when either does not read as major.minor.patch.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// "linux-x86_64": the manifest's platform key of this machine.
std::string platform_key();

struct UpdaterSettings {
  context::UpdaterConfiguration config;  // public key, default endpoint
  std::string current_version;
  std::filesystem::path install_dir;     // the program tree the archive replaces
  std::string executable_name = "virelo-desktop";
  // The largest archive taken; a longer one stops the download.
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
};

class Updater {
 public:
  using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

  // None: no release higher than the running version. Tries the endpoints in order.
  kit::Result<std::optional<Release>> check() const;
  // Streams the archive into archive_path() (only a 200 answer's body, at most
  // max_archive_bytes) and answers that path once the transfer ended and the signature
  // verified; on failure the file is gone.
  kit::Result<std::filesystem::path> download(const Release& release, const ChunkFn& on_chunk,
                                              const std::function<void()>& on_finish) const;
  // Unpacks the downloaded archive beside the program tree and swaps it in; on failure the
  // old tree stays. The archive file is removed either way.
  kit::Status install(const std::filesystem::path& archive) const;
  // "{tree}.update.tar.gz" beside the program tree.
  std::filesystem::path archive_path() const;

 private:
  friend class UpdaterBuilder;
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  std::chrono::seconds timeout_{30};
  std::optional<std::string> proxy_;

  kit::Status verify_archive(const std::filesystem::path& archive, const std::string& signature) const;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings);
  // Replaces the configured endpoints; refuses any that is not https.
  kit::Status endpoints(std::vector<std::string> urls);
  UpdaterBuilder& timeout(std::chrono::seconds limit);
  UpdaterBuilder& proxy(std::string url);
  kit::Result<Updater> build() const;

 private:
  Updater u_;
};

}  // namespace shell
