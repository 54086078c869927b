/*
 * Classifies paths for display and produces previews of them. A description starts from one stat
 * call, then looks at the first bytes of a regular file or at the entries of a folder, and puts
 * failures into the kind it reports. Thumbnails are kept in a cache folder under a name derived
 * from path, modification time and size, so a changed file misses the cache and Quick Look runs
 * again. PDF bytes are checked for signature and size before the whole file is read. No state is
 * held in memory between calls; the cache folder is what they share.
 */
#include "workspace/file_info.h"

#include <dirent.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/text.h"
#include "workspace/text_of.h"
#include "workspace/versions.h"

namespace workspace {

namespace {

// The extension of the last component in ASCII lower case; none when absent or not UTF-8.
std::optional<std::string> lower_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // A leading dot is part of the name, so ".png" has no extension, while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!kit::valid_utf8(ext)) return std::nullopt;
  return kit::ascii_lower(ext);
}

// A cheap test by name alone, so that a folder's other files are never opened. The content is
// checked later by is_image_file().
bool picture_candidate(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kKinds = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "svg"};
  auto ext = lower_extension(name);
  return ext && std::find(kKinds.begin(), kKinds.end(), *ext) != kKinds.end();
}

// The final component of the expanded path; a path without one ("/") keeps the text as sent.
std::string display_name(const fs::path& p, std::string_view sent) {
  // A trailing slash would make filename() empty: "/a/b/" has to show as "b".
  std::string_view trimmed = kit::trim_trailing_slashes(p.native());
  fs::path name = fs::path(std::string(trimmed)).filename();
  if (name.empty() || name == "..") return std::string(sent);
  return text_of(name);
}

// The fields that every description has, in the order the answer keeps. The path is echoed as
// sent, so the caller can match it to its request.
nlohmann::ordered_json base_shape(std::string_view sent, const std::string& name, std::string_view kind) {
  nlohmann::ordered_json o;
  o["path"] = std::string(sent);
  o["name"] = name;
  o["kind"] = std::string(kind);
  return o;
}

nlohmann::ordered_json describe_folder(const fs::path& p, std::string_view sent, const std::string& name, std::uint64_t mtime) {
  std::size_t items = 0;
  bool more = false;
  std::vector<std::string> candidates;
  DIR* dir = ::opendir(p.c_str());
  // Only a refusal is reported as denied; after another failure to open, the folder is described
  // as empty.
  if (!dir && errno == EACCES) return base_shape(sent, name, "denied");
  if (dir) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view n = entry->d_name;
      if (n.starts_with(".")) continue;  // invisible, and "." and ".." with them
      // Tested before counting: exactly 2000 visible entries leave "more" false, and the 2001st
      // sets it and ends the scan.
      if (items == kMaxFolderItems) {
        more = true;
        break;
      }
      if (picture_candidate(n)) candidates.push_back(text_of(p / std::string(n)));
      ++items;
    }
    ::closedir(dir);
  }
  // readdir() promises no order, so sorting makes the choice of pictures repeatable for the
  // entries scanned.
  std::sort(candidates.begin(), candidates.end());
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  for (const auto& c : candidates) {
    if (images.size() == kMaxFolderImages) break;
    struct stat st {};
    // Leaves out folders and pipes with a picture's name before anything is opened; links are
    // followed to their target.
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto head = kit::read_file_head(c);
    // The content decides for most kinds: text named "e.gif" is dropped here, though it still
    // counts as an item.
    if (head && is_image_file(c, *head)) images.push_back(c);
  }
  auto o = base_shape(sent, name, "folder");
  o["items"] = items;
  o["more"] = more;
  o["images"] = std::move(images);
  o["mtime"] = mtime;
  return o;
}

}  // namespace

// The signature wins whatever the name, so a JPEG called "photo.dat" is a picture. The name is
// enough for svg and bmp, even when the file is empty.
bool is_image_file(const fs::path& path, std::span<const std::uint8_t> head) {
  if (kit::sniff_image_mime(head)) return true;
  auto ext = lower_extension(path.filename().native());
  return ext && (*ext == "svg" || *ext == "bmp");
}

nlohmann::ordered_json describe_path(std::string_view text) {
  fs::path p = kit::expand_home(text);
  std::string name = display_name(p, text);
  struct stat st {};
  // errno is read before anything else can change it. Failures other than a refusal count as
  // missing, and such an answer has no size or date.
  if (::stat(p.c_str(), &st) != 0) return base_shape(text, name, errno == EACCES ? "denied" : "missing");
  std::uint64_t mtime = mtime_millis(st);
  if (S_ISDIR(st.st_mode)) return describe_folder(p, text, name, mtime);
  std::string_view kind = "file";
  // Other kinds, such as pipes and devices, stay "file" and are not opened, since opening a pipe
  // could block.
  if (S_ISREG(st.st_mode)) {
    auto head = kit::read_file_head(p);
    // stat needs no read permission on the file itself, so an unreadable file is "denied" here yet
    // still reports its size and date.
    if (!head) kind = head.error() == std::errc::permission_denied ? "denied" : "file";
    else if (is_image_file(p, *head)) kind = "image";
    else if (head->size() > 4 && std::string_view(reinterpret_cast<const char*>(head->data()), 5) == "%PDF-") kind = "pdf";
  }
  auto o = base_shape(text, name, kind);
  o["size"] = static_cast<std::uint64_t>(st.st_size);
  o["mtime"] = mtime;
  return o;
}

std::string thumbnail_name(const fs::path& path, const struct stat& st) {
  // Times before 1970 all count as 0, which avoids casting a negative number. Otherwise 1 s and 5
  // ns become 1000000005.
  std::uint64_t ns = 0;
  if (st.st_mtim.tv_sec >= 0)
    ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  std::string key = fmt::format("{}\n{}\n{}", text_of(path), ns, static_cast<std::uint64_t>(st.st_size));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // Eight bytes of the digest give the 16 hex digits.
  return kit::hex_encode(std::span<const std::uint8_t>(digest, 8)) + ".png";
}

namespace {

// Runs Quick Look into `work` and moves its picture onto `target`.
kit::Result<fs::path> run_quick_look(const fs::path& p, const fs::path& work, const fs::path& target,
                                     const ThumbnailOptions& options) {
  kit::ProcessOptions run;
  run.program = platform::system_path("/usr/bin/qlmanage").native();
  run.args = {"-t", "-s", std::to_string(options.size), "-o", work.native(), p.native()};
  run.capture_stdout = false;
  run.capture_stderr = false;
  // Its own group, so a kill at the limit also ends what it started (a page renderer).
  run.new_process_group = true;
  auto child = kit::Process::spawn(run);
  if (!child) return kit::fail(std::move(child.error()).context("qlmanage"));
  // Deadline and sleeps both use the clock from the options, so a replaced clock governs the whole
  // wait.
  kit::SteadyTime deadline = options.clock->now() + options.limit;
  while (child->running()) {
    if (options.clock->now() >= deadline) {
      child->kill();
      return kit::fail("快速查看 8 秒没出图");
    }
    options.clock->sleep_blocking(options.poll);
  }
  // The exit status is not consulted: a non-empty PNG in the working folder is what counts as
  // success.
  std::error_code ec;
  fs::directory_iterator it(work, ec);
  if (ec) return kit::fail(kit::Error(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return kit::fail(kit::Error(ec.message()));
    const fs::path& entry = it->path();
    if (entry.extension() != ".png") continue;
    std::error_code size_ec;
    auto size = fs::file_size(entry, size_ec);
    if (size_ec || size == 0) continue;
    // The working folder lies inside the cache, so this rename stays on one file system and
    // replaces the target in one step. A reader does not see a half-written picture.
    fs::rename(entry, target, ec);
    if (ec) return kit::fail(kit::Error(ec.message()));
    return target;
  }
  return kit::fail("这种文件系统出不了预览");
}

}  // namespace

kit::Result<fs::path> make_thumbnail(std::string_view text, const fs::path& cache, const ThumbnailOptions& options) {
  fs::path p = kit::expand_home(text);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return kit::fail(system_error(fmt::format("读取 {}", text_of(p)), errno));
  if (!S_ISREG(st.st_mode)) return kit::fail(fmt::format("只给文件出缩略图：{}", text_of(p)));
  // The name is taken from the stat made before Quick Look runs, so a file saved meanwhile gets a
  // new name at the next request.
  fs::path target = cache / thumbnail_name(p, st);
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("create {}", text_of(cache))));
  struct stat cached {};
  // An empty file is not taken as a hit; the picture is made again and replaces it.
  if (::stat(target.c_str(), &cached) == 0 && cached.st_size != 0) return target;
  // A random name of its own per call keeps two requests for the same file from mixing their
  // output.
  fs::path work = cache / (".ql-" + kit::random_hex(4));
  if (::mkdir(work.c_str(), 0700) != 0) return kit::fail(kit::Error(std::error_code(errno, std::system_category()).message()));
  auto made = run_quick_look(p, work, target, options);
  // Runs after success and failure alike. Its own error is dropped, as the picture has already
  // been moved out or was never made.
  fs::remove_all(work, ec);
  return made;
}

kit::Result<std::string> read_pdf(std::string_view text) {
  fs::path p = kit::expand_home(text);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return kit::fail(system_error(fmt::format("读取 {}", text_of(p)), errno));
  auto not_pdf = [&] { return kit::fail(fmt::format("不是 PDF：{}", text_of(p))); };
  if (!S_ISREG(st.st_mode)) return not_pdf();
  auto head = kit::read_file_head(p);
  // Comes before the size check, so a large file of another type is refused as no PDF and not as
  // too large. An unreadable head gets the same answer.
  if (!head || head->size() < 5 || std::string_view(reinterpret_cast<const char*>(head->data()), 5) != "%PDF-")
    return not_pdf();
  // Checked on the stat size before loading, so an oversized file never gets into memory. Exactly
  // 41,943,040 bytes still passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPdfBytes) return kit::fail("PDF 超过 40 MB，不出预览");
  auto bytes = kit::read_file(p);
  if (!bytes) return kit::fail(std::move(bytes.error().error).context(fmt::format("读取 {}", text_of(p))));
  return kit::base64_encode(*bytes);
}

}  // namespace workspace
