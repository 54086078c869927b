// Site preparation and the site publishing client: which files a page or folder publishes, the
// service's addresses, its one request routine and the publication itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "net/http.h"
#include "workspace/workspace.h"

namespace workspace {

namespace fs = std::filesystem;

// --- Preparation -----------------------------------------------------------------------------

inline constexpr int kSiteMaxDepth = 8;
inline constexpr std::size_t kSiteMaxPathBytes = 200;
inline constexpr std::uint64_t kSiteMaxFileBytes = 10ull * 1024 * 1024;
inline constexpr std::size_t kSiteMaxFiles = 300;
inline constexpr std::uint64_t kSiteMaxTotalBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kSiteMaxScanBytes = 2ull * 1024 * 1024;

struct SiteFile {
  std::string relative;  // below the site folder, parts joined by "/"
  fs::path full;
  std::uint64_t size = 0;
};

struct PreparedSite {
  fs::path folder;
  std::string entry;
  std::string link;
  std::vector<SiteFile> files;
  std::uint64_t bytes = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> sets;
};

// The ordered JSON the front end gets: folder, entry, link, files [{path, size}], bytes,
// skipped, sets.
nlohmann::ordered_json prepared_site_json(const PreparedSite& site);

kit::Result<PreparedSite> prepare_site(const fs::path& target);

kit::Status walk_site_folder(const fs::path& site, const fs::path& current, int depth, std::vector<SiteFile>& files,
                             std::vector<std::string>& skipped);

// The data-set names a page's text refers to after "/_api/data/", first appearance first,
// appended to `sets` when new.
void scan_data_sets(std::string_view text, std::vector<std::string>& sets);

// --- The publishing client -------------------------------------------------------------------

// The built-in service base, used when VIRELO_SITES_API is unset or empty.
inline constexpr std::string_view kDefaultSitesApi = "https://sites.virelo.app/api/";

std::string sites_api_base();
// The base with each segment appended, percent-encoded ("." and ".." left out).
kit::Result<std::string> sites_api_url(const std::vector<std::string>& segments);
kit::Result<std::string> sites_api_url(std::string_view base, const std::vector<std::string>& segments);
// Each "/"-separated part of a relative path, encoded as a path segment, joined with "/".
std::string encode_link_segments(std::string_view link);

// No body, a JSON body, or raw bytes with their content type.
using SitesBody = std::variant<std::monostate, nlohmann::ordered_json, net::HttpBody>;

// `connections`, when given, carries the connections kept between the requests of one job.
kit::asio::awaitable<kit::Result<nlohmann::json>> sites_request(std::shared_ptr<const WorkspaceEnv> env,
                                                                std::string method, std::string url, SitesBody body,
                                                                std::chrono::milliseconds limit,
                                                                std::shared_ptr<net::ConnectionShare> connections = nullptr);

// 10 characters of "a"-"z" and "0"-"9": a site id or version.
bool site_token_form(std::string_view s);

// The time limit of one file's PUT: size / 102,400 whole seconds, plus 30.
std::chrono::milliseconds put_limit(std::uint64_t size);

struct Confirmed {
  std::string path;
  std::uint64_t size = 0;
};
kit::Result<Confirmed> confirmed_from_value(const kit::Json& v);

// The re-scanned files to upload, in the confirmed order; a confirmed file missing or of
// another size fails ("文件夹里的东西变了（「{}」），重新确认一下再发布").
kit::Result<std::vector<SiteFile>> match_confirmed_files(const std::vector<SiteFile>& scanned,
                                                         const std::vector<Confirmed>& confirmed);

// The site_data address's query: "limit=N" clamped to 1-200, "before=N" when at least 1.
std::string site_data_query(std::optional<std::uint64_t> limit, std::optional<std::int64_t> before);

app::CommandRows site_command_rows(std::shared_ptr<const WorkspaceEnv> env);

}  // namespace workspace
