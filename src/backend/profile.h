// The signed profile: fetched from the backend, its signature checked over the exact body
// bytes, its content validated, summarised as ProfileMeta, and kept on disk (`profile.json`
// byte for byte, `profile.meta.json`) and in memory (CachedProfile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/account.h"
#include "backend/backend.h"
#include "backend/context.h"
#include "kit/guarded.h"
#include "kit/error.h"

namespace backend {

inline constexpr const char* kProfileFile = "profile.json";
inline constexpr const char* kProfileMetaFile = "profile.meta.json";

// What a fetch ends in.
struct ProfileFetched {
  ProfileMeta meta;
  std::optional<std::string> etag;
  std::string raw;
  nlohmann::json json;
};
struct ProfileNotModified {};
struct ProfileBlocked {
  std::string reason;
};
using ProfileFetch = std::variant<ProfileFetched, ProfileNotModified, ProfileBlocked>;

// --- Content ---------------------------------------------------------------------------------

std::vector<std::string> endpoints_from_profile(const nlohmann::json& endpoints);
// The trimmed "blocked" text when it is a non-blank string.
std::optional<std::string> blocked_reason_of(const nlohmann::json& profile);

// --- Files -----------------------------------------------------------------------------------

nlohmann::ordered_json profile_meta_to_json(const ProfileMeta& meta);
std::string profile_meta_file_text(const ProfileMeta& meta);
kit::Result<ProfileMeta> profile_meta_from_json(const nlohmann::json& value);
// Writes `profile.meta.json` atomically.
kit::Status save_profile_meta(const std::filesystem::path& data_dir, const ProfileMeta& meta);

// --- Memory ----------------------------------------------------------------------------------

void set_profile(ProfileCell& cell, std::optional<CachedProfile> profile);

// --- Fetching --------------------------------------------------------------------------------

// GET "/v1/profile" from each of the account's endpoints in turn until one answers, on the
// given route. 200 is checked (signature when the account has a key, JSON, content); 304 is
// not modified; 403 is blocked; 401, 429 and any other status are errors with their texts.
asio::awaitable<kit::Result<ProfileFetch>> fetch_profile(BackendContext ctx, Account account, Route route);
// Direct first; on an error, and only while connected, once more through the local proxy.
asio::awaitable<kit::Result<ProfileFetch>> fetch_profile_routed(BackendContext ctx, Account account);

// --- Storing ---------------------------------------------------------------------------------

struct StoredProfile {
  ProfileMeta meta;
  bool changed = false;  // the stored text differs from the previous one, or there was none
};

// Writes `profile.json` (the exact bytes), `profile.meta.json` and `account.json` (with the
// fetched ETag and the meta's endpoints and name), then replaces the account and the cached
// profile in memory. All three files are staged first and renamed into place only when every
// one was written, so a failed write (the account's included) changes no file and no memory,
// and the next start never pairs a new profile with the old account. With an expected token,
// a result fetched with an account that has since been replaced or removed is dropped with
// "账号已经换了，这次同步的结果不要了" and nothing is written.
kit::Result<StoredProfile> store_profile(const ProfileStore& store, const Account& account, const ProfileFetched& fetched,
                                         const std::optional<std::string>& expected_token);

}  // namespace backend
