// What publishing a page or folder would send: the site folder's walk, its home page and the
// data sets its pages read. Reads the disk only.
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kit/fs.h"
#include "kit/text.h"
#include "workspace/sites.h"
#include "workspace/text_of.h"

namespace workspace {

namespace {

// Works out which files a publication would contain and refuses targets that can't be published.
// prepare_site resolves the target to a folder and a home page, and walk_site_folder fills the
// lists of files and skipped paths, using this table of lowercase extensions. The home page is
// then looked up and, where needed, listed a second time as index.html. Scanning for data sets and
// the count and size limits come after that, because they must cover the added entry too.
constexpr std::string_view kAllowed[] = {
    "html", "htm",  "css", "js",   "mjs",  "json", "map",  "txt",  "md",  "csv",  "xml", "svg",
    "png",  "jpg",  "jpeg", "gif", "webp", "avif", "ico",  "bmp",  "pdf", "woff", "woff2", "ttf",
    "otf",  "mp3",  "m4a", "wav",  "ogg",  "mp4",  "webm", "wasm", "glb", "gltf"};

// Matched by exact name, and left out without an entry in skipped.
constexpr std::string_view kNeverEntered[] = {"node_modules", "__pycache__", "venv", "target"};

// The file name's text after its last ".", ASCII-lowercased; empty without a ".".
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return kit::ascii_lower(name.substr(dot + 1));
}

bool allowed_extension(std::string_view ext) {
  return std::find(std::begin(kAllowed), std::end(kAllowed), ext) != std::end(kAllowed);
}

bool scanned_extension(std::string_view ext) { return ext == "html" || ext == "htm" || ext == "js" || ext == "mjs"; }

// Covers Unicode letters and numbers, so a Chinese data set name passes; callers add "-", "_" and
// "%" themselves.
bool alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// HOME, else USERPROFILE, canonical when it can be made so; empty when neither is set.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return {};
  std::error_code ec;
  // Made canonical like the site folder, because prepare_site compares the two paths for equality.
  auto canon = fs::canonical(home, ec);
  return ec ? fs::path(home) : canon;
}

// A name of 1 to 40 letters, digits, "-" or "_", valid UTF-8.
bool data_set_name(std::string_view name) {
  if (!kit::valid_utf8(name)) return false;
  // Counts code points, not bytes: "留言_1" counts 4 though it takes 8 bytes.
  std::size_t count = 0;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(name.size()); i < n;) {
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    if (c < 0) return false;
    if (!(alnum(c) || c == '-' || c == '_')) return false;
    ++count;
  }
  return count >= 1 && count <= 40;
}

}  // namespace

// Adds the data set names found after the marker, in order of first appearance. In
// "/_api/data/sales%2D2024'" the run ends at the quote and decodes to "sales-2024"; a later
// "sales-2024?x" ends at "?" and is dropped as a duplicate. The name is judged after decoding, so
// an escaped slash makes it invalid.
void scan_data_sets(std::string_view text, std::vector<std::string>& sets) {
  constexpr std::string_view marker = "/_api/data/";
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    std::int32_t i = static_cast<std::int32_t>(at + marker.size());
    const std::int32_t n = static_cast<std::int32_t>(text.size());
    std::int32_t end = i;
    for (int taken = 0; i < n && taken < 200; ++taken) {
      std::int32_t next = i;
      UChar32 c;
      U8_NEXT(text.data(), next, n, c);
      if (c < 0 || !(alnum(c) || c == '%' || c == '-' || c == '_')) break;
      i = next;
      end = next;
    }
    std::string name = kit::percent_decode(text.substr(at + marker.size(), end - (at + marker.size())));
    if (data_set_name(name) && std::find(sets.begin(), sets.end(), name) == sets.end()) sets.push_back(std::move(name));
  }
}

// Calls itself for subfolders with site unchanged, so paths stay relative to the top. Past
// kSiteMaxDepth it returns success, so deeper files are left out without an entry in skipped. An
// error from a subfolder ends the whole walk.
kit::Status walk_site_folder(const fs::path& site, const fs::path& current, int depth, std::vector<SiteFile>& files,
                             std::vector<std::string>& skipped) {
  if (depth > kSiteMaxDepth) return {};
  std::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return kit::fail(system_error(fmt::format("读不了 {}", text_of(current)), ec));
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order isn't specified, so sorting gives skipped a stable order.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& path : entries) {
    const std::string name = path.filename().native();
    if (name.empty() || name.front() == '.') continue;
    std::error_code sec;
    // symlink_status doesn't follow links, so a link is seen as one and dropped; it can't lead the
    // walk out of the folder or into a loop.
    auto status = fs::symlink_status(path, sec);
    if (sec || fs::is_symlink(status)) continue;
    std::string relative = path.lexically_relative(site).generic_string();
    if (relative.empty() || relative == ".") relative = name;
    if (fs::is_directory(status)) {
      if (std::find(std::begin(kNeverEntered), std::end(kNeverEntered), name) != std::end(kNeverEntered)) continue;
      auto walked = walk_site_folder(site, path, depth + 1, files, skipped);
      if (!walked) return walked;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    if (!allowed_extension(extension_of(name)) || relative.size() > kSiteMaxPathBytes) {
      skipped.push_back(std::move(relative));
      continue;
    }
    std::error_code zec;
    std::uint64_t size = fs::file_size(path, zec);
    if (zec) size = 0;
    if (size > kSiteMaxFileBytes) {
      skipped.push_back(relative + "（超过 10 MB）");
      continue;
    }
    // Checked before adding, so the file after the last permitted one fails the walk; skipped
    // files don't count.
    if (files.size() >= kSiteMaxFiles)
      return kit::fail(fmt::format("文件太多了（超过 {} 个）。把网页单独放一个文件夹再发布", kSiteMaxFiles));
    files.push_back({std::move(relative), path, size});
  }
  return {};
}

kit::Result<PreparedSite> prepare_site(const fs::path& target) {
  std::error_code ec;
  // Links in the target are resolved first, so the extension, root and home checks judge the real
  // location.
  fs::path canon = fs::canonical(target, ec);
  if (ec) return kit::fail(system_error(fmt::format("找不到 {}", text_of(target)), ec));
  auto status = fs::status(canon, ec);
  if (ec) return kit::fail(system_error(fmt::format("找不到 {}", text_of(canon)), ec));

  PreparedSite site;
  if (fs::is_directory(status)) {
    site.folder = canon;
    site.entry = "index.html";
  } else {
    auto ext = extension_of(canon.filename().native());
    if (ext != "html" && ext != "htm") return kit::fail("只能发布网页（.html 文件），或者网页所在的文件夹");
    if (!canon.has_parent_path() || canon.parent_path() == canon)
      return kit::fail(fmt::format("找不到 {} 所在的文件夹", text_of(canon)));
    site.folder = canon.parent_path();
    site.entry = canon.filename().native();
  }

  // Refused before the walk, so a whole disk or home folder is not read through first.
  const fs::path home = home_folder();
  if (site.folder.parent_path() == site.folder || site.folder == site.folder.root_path() ||
      (!home.empty() && site.folder == home))
    return kit::fail(fmt::format("不能把整个 {} 发布出去。把网页单独放在一个文件夹里再发布", text_of(site.folder)));

  auto walked = walk_site_folder(site.folder, site.folder, 0, site.files, site.skipped);
  if (!walked) return kit::fail(std::move(walked.error()));
  // The walk sorts names within a folder, which differs from sorting whole paths: it gives
  // "a/x.txt" before "a.txt", while here "." sorts before "/".
  std::sort(site.files.begin(), site.files.end(),
            [](const SiteFile& a, const SiteFile& b) { return a.relative < b.relative; });

  auto entry = std::find_if(site.files.begin(), site.files.end(), [&](const SiteFile& f) { return f.relative == site.entry; });
  if (entry == site.files.end())
    return kit::fail(fmt::format("{} 里没有 {}（网站的首页）", text_of(site.folder), site.entry));
  if (site.entry != "index.html") {
    bool has_index = std::any_of(site.files.begin(), site.files.end(), [](const SiteFile& f) { return f.relative == "index.html"; });
    if (has_index) {
      site.link = site.entry;
    } else {
      // entry points into site.files, so the copy is built before push_back can move the elements.
      // It names the same file on disk and is added after the sort, so it stays last.
      SiteFile copy{"index.html", entry->full, entry->size};
      site.files.push_back(std::move(copy));
    }
  }

  // Scanning only gathers names, so a large, unreadable or non-UTF-8 file is passed over and stays
  // in the list.
  for (const auto& f : site.files) {
    auto ext = extension_of(f.full.filename().native());
    if (!scanned_extension(ext) || f.size > kSiteMaxScanBytes) continue;
    auto text = kit::read_file(f.full);
    if (!text || !kit::valid_utf8(*text)) continue;
    scan_data_sets(*text, site.sets);
  }

  for (const auto& f : site.files) site.bytes += f.size;
  // The walk lets exactly kSiteMaxFiles through; the added index.html can make one more, so the
  // count is checked again.
  if (site.files.size() > kSiteMaxFiles)
    return kit::fail(fmt::format("文件太多了（{} 个，最多 {} 个）。把网页单独放一个文件夹再发布", site.files.size(), kSiteMaxFiles));
  if (site.bytes > kSiteMaxTotalBytes)
    return kit::fail(fmt::format("一共 {:.1f} MB，超过 {} MB 了。图片、视频压一压再发布",
                                 static_cast<double>(site.bytes) / (1024.0 * 1024.0), kSiteMaxTotalBytes / (1024 * 1024)));
  return site;
}

nlohmann::ordered_json prepared_site_json(const PreparedSite& site) {
  nlohmann::ordered_json out;
  out["folder"] = text_of(site.folder);
  out["entry"] = site.entry;
  out["link"] = site.link;
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : site.files) {
    nlohmann::ordered_json row;
    row["path"] = f.relative;
    row["size"] = f.size;
    files.push_back(std::move(row));
  }
  out["files"] = std::move(files);
  out["bytes"] = site.bytes;
  out["skipped"] = site.skipped;
  out["sets"] = site.sets;
  return out;
}

}  // namespace workspace
