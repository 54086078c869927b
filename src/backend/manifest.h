// Signed manifests of the downloadable components (the assistant engine and the voice
// component): their descriptors, the Manifest record and its JSON form, the fetch with its
// signature check, and the rules every manifest must pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/context.h"
#include "kit/error.h"

namespace backend {

// The platform component manifests are published for; fixed when the program is built.
#ifndef VIRELO_MANIFEST_PLATFORM
#define VIRELO_MANIFEST_PLATFORM "aarch64-apple-darwin"
#endif
inline constexpr std::string_view kManifestPlatform = VIRELO_MANIFEST_PLATFORM;

// A constant descriptor of one downloadable component.
struct ComponentKind {
  std::string_view dir_name;        // folder under the data directory
  std::string_view manifest_path;   // backend path of its manifests
  std::string_view progress_event;  // event name of its install progress
  std::string_view label;           // its name in user-facing messages
};

inline constexpr ComponentKind kAssistantEngine{"engine", "/v1/assistant/engine", "assistant://engine-progress", "引擎"};
inline constexpr ComponentKind kVoiceComponent{"voice", "/v1/voice/engine", "voice://progress", "语音组件"};

struct EngineFile {
  std::string name;
  std::string url;
  std::string sha256;  // of the installed file, 64 hex digits (either case)
  std::uint64_t size = 0;
  std::optional<std::string> compression;  // none, or "gzip": the download is a gzip stream
  std::optional<std::string> download_sha256;
  std::optional<std::uint64_t> download_size;
  bool operator==(const EngineFile&) const = default;
};

struct Manifest {
  std::string platform;
  std::string version;
  std::vector<EngineFile> files;  // in installation order
  bool operator==(const Manifest&) const = default;
};

// Reads the JSON form: required members present, optional ones missing or null, sizes
// non-negative integers, unknown keys ignored, repeated keys and trailing text refused.
kit::Result<Manifest> manifest_from_text(std::string_view text);
// Every member in declared order, absent optional values as null; compact.
std::string manifest_to_json(const Manifest& m);

// The first broken rule of the file list, as its user-facing text.
kit::Status validate_manifest(const std::vector<EngineFile>& files);

// "{address without trailing /}{manifest_path}/{platform}".
std::string manifest_url(std::string_view endpoint, const ComponentKind& kind);

// Fetches this platform's manifest from the account's endpoints (always direct, 20 s each,
// one User-Agent header), checks its signature with the account's key, parses and validates
// it. A refused 200 answer or a 404 ends the search; failed sends and other statuses go on
// with the next address.
boost::asio::awaitable<kit::Result<Manifest>> fetch_manifest(BackendContext ctx, ComponentKind kind);

}  // namespace backend
