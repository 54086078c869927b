/*
 * Takes image and file bytes in as base64 text or as a path, and puts them in the data folder, in
 * the download folder, into a data URL or through a JPEG conversion. Base64 input is decoded,
 * measured against a size limit and given a cleaned name before anything touches the disk. Saves
 * under the data folder go through a plain truncating write, while those for the download folder
 * share a writer that picks an unused name instead of overwriting. The conversion runs sips up to
 * three times, using the JPEG and Exif parsers here to choose the turn and to strip the Exif data.
 * Failures travel back as results, gaining context on the way up.
 */
#include "assistant/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "assistant/paths.h"
#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/paths.h"
#include "kit/text.h"

namespace assistant {

namespace {

kit::Error sys_error(const std::error_code& ec) { return kit::Error(ec.message()); }
kit::Error errno_text(int err) { return kit::Error(std::error_code(err, std::system_category()).message()); }

kit::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kit::fail(sys_error(ec));
  return {};
}

kit::Result<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream carries no error code of its own, so errno supplies the message, and ENOENT stands
  // in when errno is zero.
  if (!in) return kit::fail(errno_text(errno ? errno : ENOENT));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return kit::fail(errno_text(EIO));
  return bytes;
}

// Create or truncate, then write everything.
kit::Status write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_TRUNC empties an existing file first. convert_to_jpeg depends on this when it writes the
  // stripped JPEG, which can be shorter, over its own temporary file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kit::fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the buffer, so each round resumes at `done`; a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      int err = errno;
      ::close(fd);
      return kit::fail(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return kit::fail(errno_text(errno));
  return {};
}

// The span borrows the characters of `s`, which must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

kit::Result<std::vector<std::uint8_t>> decode_base64(std::string_view data) {
  // Surrounding whitespace is trimmed first, so a trailing newline in the input does not count as
  // a bad character.
  auto bytes = kit::base64_decode(kit::trim_unicode(data));
  if (!bytes) return kit::fail("不是标准 base64（字母表或补位不对）");
  return std::move(*bytes);
}

// Code points of a UTF-8 text, each as its own slice.
std::vector<std::string> code_points(std::string_view text) {
  std::string valid = kit::utf8_lossy(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t n = kit::utf8_sequence(valid, i);
    // A length of zero would stop `i` from advancing and the loop would never end, so such a byte
    // becomes a slice of its own.
    if (n == 0) n = 1;
    out.push_back(valid.substr(i, n));
    i += n;
  }
  return out;
}

// Expects one whole UTF-8 sequence, as code_points yields, because the slice length alone picks
// the bit layout; an empty slice would reach the last return and index past its end. For "é",
// bytes C3 A9, the result is (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t code_point(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  if (s.size() == 1) return b(0);
  if (s.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (s.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Covers the control codes below the space, DEL at 127 and the second control block up to 159.
bool control(std::uint32_t cp) { return cp <= 31 || (cp >= 127 && cp <= 159); }

// Joins the half-open range [from, to); a `to` beyond the end is cut to the list's size.
std::string join(const std::vector<std::string>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < cps.size(); ++i) out += cps[i];
  return out;
}

std::string trim_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Creates the first free name of "{stem}{ext}", "{stem} 2{ext}" … "{stem} 999{ext}" in `dir`
// exclusively, never through a link, so a file that appears meanwhile is never overwritten,
// and writes `bytes` to it.
kit::Result<fs::path> write_free_name(const fs::path& dir, const std::string& stem, const std::string& ext,
                                      std::string_view bytes) {
  for (int n = 1; n <= 999; ++n) {
    std::string name = n == 1 ? stem + ext : fmt::format("{} {}{}", stem, n, ext);
    fs::path target = dir / name;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a taken name moves on to the next number. Other errors, such as a folder without write
    // permission, end the search at once.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return kit::fail(errno_text(errno).context(fmt::format("保存到 {} 失败", path_text(target))));
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    // A close error is kept only if no write failed before it, so the first cause is the one
    // reported.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      // The file is ours (made exclusively above): a half copy goes.
      ::unlink(target.c_str());
      return kit::fail(errno_text(err).context(fmt::format("保存到 {} 失败", path_text(target))));
    }
    return target;
  }
  return kit::fail(fmt::format("下载文件夹里“{}{}”的名字都用完了（到 {} 999{} 为止）", stem, ext, stem, ext));
}

// Creates the folder when it is missing, so callers can write into the returned path straight
// away.
kit::Result<fs::path> ready_downloads(const std::optional<fs::path>& downloads) {
  if (!downloads) return kit::fail("找不到下载文件夹");
  if (auto made = make_dirs(*downloads); !made)
    return kit::fail(std::move(made.error()).context(fmt::format("无法创建 {}", path_text(*downloads))));
  return *downloads;
}

std::string sha256_hex_prefix(std::string_view bytes, std::size_t n_bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // The count is capped at the digest's 32 bytes. Each byte gives two hex digits, so `n_bytes` = 6
  // yields 12 characters.
  return kit::hex_encode(std::span<const std::uint8_t>(digest, std::min<std::size_t>(n_bytes, len)));
}

// The orientation's second conversion and in-place third step.
struct Turn {
  std::vector<std::string> second;
  std::vector<std::string> third;
};
// Maps an Exif orientation to sips arguments. A missing value, 1 or anything outside 2 to 8 gives
// two empty lists, meaning no further pass. Values 5 and 7 need a mirror and then a quarter turn,
// and the turn is a separate run to fix that order: mirroring after the 270 turn would give the
// result of 7 instead of 5.
Turn turn_for(std::optional<std::uint16_t> orientation) {
  switch (orientation.value_or(1)) {
    case 2: return {{"-f", "horizontal"}, {}};
    case 3: return {{"-r", "180"}, {}};
    case 4: return {{"-f", "vertical"}, {}};
    case 5: return {{"-f", "horizontal"}, {"-r", "270"}};
    case 6: return {{"-r", "90"}, {}};
    case 7: return {{"-f", "horizontal"}, {"-r", "90"}};
    case 8: return {{"-r", "270"}, {}};
    default: return {};
  }
}

kit::Status sips_to_jpeg(const fs::path& source, const fs::path& target, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-s", "format", "jpeg", "-s", "formatOptions", "90"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(source.string());
  args.push_back("--out");
  args.push_back(target.string());
  return run_sips(args);
}

}  // namespace

kit::Result<fs::path> assistant_images_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "codex" / "images";
  if (auto made = make_dirs(dir); !made)
    return kit::fail(std::move(made.error()).context(fmt::format("create {}", path_text(dir))));
  return dir;
}

// Reduces any input to one of four fixed extensions, so text from the caller never reaches the
// file name. ".JPEG" becomes "jpg"; an empty or unknown extension becomes "png".
std::string save_image_ext(std::string_view ext) {
  while (ext.starts_with('.')) ext.remove_prefix(1);
  std::string lower = kit::ascii_lower(ext);
  if (lower == "jpg" || lower == "jpeg") return "jpg";
  if (lower == "gif") return "gif";
  if (lower == "webp") return "webp";
  return "png";
}

kit::Result<std::string> save_image(const fs::path& data_dir, std::string_view data, std::string_view ext,
                                    std::uint64_t now) {
  std::string extension = save_image_ext(ext);
  auto bytes = decode_base64(data);
  if (!bytes) return kit::fail(std::move(bytes.error()).context("图片数据不是合法的 base64"));
  // The limit applies to the decoded bytes; the base64 text is about a third longer.
  if (bytes->size() > kSaveImageLimit) return kit::fail("图片超过 20 MB");
  auto dir = assistant_images_dir(data_dir);
  if (!dir) return kit::fail(std::move(dir.error()));
  // The random part keeps apart images saved with the same `now`.
  fs::path target = *dir / fmt::format("{}-{}.{}", now, random_hex_name(3), extension);
  if (auto w = write_file(target, *bytes); !w)
    return kit::fail(std::move(w.error()).context(fmt::format("write {}", path_text(target))));
  return path_text(target);
}

std::string clean_pasted_name(std::string_view name) {
  // Both kinds of slash count as separators, so "C:\a\b.txt" becomes "b.txt". A name that ends in
  // a slash becomes empty and gets the default name below.
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string kept;
  for (const std::string& cp : code_points(name)) {
    std::uint32_t c = code_point(cp);
    if (control(c)) continue;
    if (cp.size() == 1 && std::string_view("<>:\"|?*").find(cp[0]) != std::string_view::npos) continue;
    kept += cp;
  }
  std::string text(kit::trim_unicode(kept));
  // Removing dots can expose a space, hence the second trim: "a ." turns into "a " and then "a".
  text = std::string(kit::trim_unicode(trim_trailing_dots(text)));
  std::vector<std::string> cps = code_points(text);
  // Length is counted in code points, so a cut never splits a multi-byte character.
  if (cps.size() > 120) {
    std::size_t dot = text.rfind('.');
    std::size_t ext_len = dot == std::string::npos ? 0 : code_points(text.substr(dot + 1)).size();
    // A short extension survives the cut. With "jpeg", ext_len is 4, so 115 code points of the
    // stem, the dot and the extension make 120. With no dot, or more than 10 code points after the
    // last one, the name is cut flat at 120.
    if (dot != std::string::npos && ext_len <= 10) text = join(cps, 0, 119 - ext_len) + "." + text.substr(dot + 1);
    else text = join(cps, 0, 120);
  }
  // Names with a leading dot are replaced as well, so a pasted file is never a hidden one.
  if (text.empty() || text.starts_with('.')) return "粘贴的文件";
  // Windows reserves these device names whatever the extension, so only the part before the first
  // dot is compared: "con.tar.gz" gives "CON" and the result is "_con.tar.gz".
  std::string base = kit::ascii_upper(text.substr(0, text.find('.')));
  bool device = base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
                (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
                 base[3] <= '9');
  return device ? "_" + text : text;
}

kit::Result<std::string> save_pasted_file(const fs::path& data_dir, std::string_view data, std::string_view name,
                                          std::uint64_t now) {
  auto bytes = decode_base64(data);
  if (!bytes) return kit::fail(std::move(bytes.error()).context("文件数据不是合法的 base64"));
  if (bytes->size() > kSaveFileLimit) return kit::fail("文件超过 25 MB，粘贴不了，请直接拖进来");
  // A folder for each paste lets the file keep its cleaned name where two pastes carry the same
  // one.
  fs::path folder = data_dir / "codex" / "attachments" / fmt::format("{}-{}", now, random_hex_name(1).substr(0, 6));
  if (auto made = make_dirs(folder); !made)
    return kit::fail(std::move(made.error()).context(fmt::format("create {}", path_text(folder))));
  fs::path target = folder / clean_pasted_name(name);
  if (auto w = write_file(target, *bytes); !w)
    return kit::fail(std::move(w.error()).context(fmt::format("write {}", path_text(target))));
  return path_text(target);
}

kit::Result<std::string> read_image_file(std::string_view given) {
  fs::path path = expand_home(given);
  // Checked after the home folder is expanded; a relative path would depend on the process's
  // current directory.
  if (!path.native().starts_with("/")) return kit::fail(fmt::format("需要绝对路径：{}", given));
  const std::string shown = path_text(path);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    // file_size refuses folders; their metadata is readable, so report that the bytes are not.
    return kit::fail(sys_error(ec).context(fmt::format("读取 {}", shown)));
  }
  // The size is checked before the contents are loaded, so an oversized file costs no memory.
  if (size > kReadImageLimit) return kit::fail("图片超过 25 MB，请直接打开文件");
  auto head = read_file_head(path);
  if (!head) return kit::fail(sys_error(head.error()).context(fmt::format("读取 {}", shown)));
  std::optional<std::string> mime;
  // The leading bytes decide the type, and the extension is consulted only when they are not
  // recognised.
  if (auto sniffed = sniff_image_mime(*head)) mime = std::string(*sniffed);
  if (!mime) {
    std::string ext = path.extension().native();
    if (!ext.empty() && kit::valid_utf8(ext)) {
      ext = kit::ascii_lower(ext.substr(1));
      if (ext == "jpeg" || ext == "jpg") mime = "image/jpeg";
      else if (ext == "png") mime = "image/png";
      else if (ext == "gif") mime = "image/gif";
      else if (ext == "webp") mime = "image/webp";
      else if (ext == "svg") mime = "image/svg+xml";
      else if (ext == "bmp") mime = "image/bmp";
    }
  }
  if (!mime) return kit::fail(fmt::format("不是图片文件：{}", shown));
  auto bytes = read_all(path);
  if (!bytes) return kit::fail(std::move(bytes.error()).context(fmt::format("读取 {}", shown)));
  return fmt::format("data:{};base64,{}", *mime, kit::base64_encode(*bytes));
}

// Tries the XDG_DOWNLOAD_DIR variable, then the user-dirs.dirs entry, then "Downloads" under the
// home folder. The result is empty only when HOME is unset or empty and the variable gives no
// usable path. The folder is not checked for existence; ready_downloads creates it on use.
std::optional<fs::path> downloads_dir() {
  const char* home_env = std::getenv("HOME");
  std::optional<fs::path> home;
  if (home_env && *home_env) home = fs::path(home_env);
  // Replaces only a leading "$HOME", five characters long: with home /home/u, "$HOME/Files"
  // becomes /home/u/Files. A value that is still not absolute is refused, and the caller moves on
  // to its next source.
  auto expand = [&](std::string value) -> std::optional<fs::path> {
    if (value.starts_with("$HOME")) {
      if (!home) return std::nullopt;
      value = home->string() + value.substr(5);
    }
    if (!value.starts_with("/")) return std::nullopt;
    return fs::path(value);
  };
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env && *env)
    if (auto p = expand(env)) return p;
  // The desktop's own setting, as xdg-user-dir reads it.
  if (home) {
    fs::path config = home->native() + "/.config";
    // A relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
      // 17 is the length of "XDG_DOWNLOAD_DIR=".
      std::string value = line.substr(17);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // An entry that points at the home folder itself is how user-dirs.dirs switches a folder
      // off, so it is passed over and "Downloads" applies.
      if (auto p = expand(value); p && *p != *home) return p;
    }
    return *home / "Downloads";
  }
  return std::nullopt;
}

kit::Result<std::string> export_image(std::string_view given, const std::optional<fs::path>& downloads) {
  fs::path source = expand_home(given);
  if (!source.native().starts_with("/")) return kit::fail(fmt::format("需要绝对路径：{}", given));
  std::error_code ec;
  // Links are followed. A folder, a missing file and a failed lookup all end in the same message.
  if (!fs::is_regular_file(source, ec)) return kit::fail(fmt::format("文件不存在：{}", path_text(source)));
  auto dir = ready_downloads(downloads);
  if (!dir) return kit::fail(std::move(dir.error()));
  // Only the last extension is split off: "a.tar.gz" has the stem "a.tar", so a second copy is
  // named "a.tar 2.gz".
  std::string stem = path_text(source.stem());
  if (stem.empty()) stem = "image";
  std::string ext = source.has_extension() ? path_text(source.extension()) : "";
  // The source is read completely before a target is created, so an unreadable source leaves no
  // empty file behind.
  auto bytes = read_all(source);
  if (!bytes) return kit::fail(std::move(bytes.error()).context(fmt::format("保存到 {} 失败", path_text(*dir / (stem + ext)))));
  auto target = write_free_name(*dir, stem, ext, *bytes);
  if (!target) return kit::fail(std::move(target.error()));
  return path_text(*target);
}

// Unlike clean_pasted_name, this drops slashes rather than cutting at them, so "a/b.png" becomes
// "ab.png". Leading dots go last: "../x" is first "..x" and then "x". The result can be empty,
// which save_download replaces with its default name.
std::string clean_download_name(std::string_view name) {
  std::string kept;
  for (const std::string& cp : code_points(name)) {
    if (control(code_point(cp))) continue;
    if (cp.size() == 1 && std::string_view("\"*/:<>?\\|").find(cp[0]) != std::string_view::npos) continue;
    kept += cp;
  }
  std::string text(kit::trim_unicode(kept));
  std::size_t lead = 0;
  while (lead < text.size() && text[lead] == '.') ++lead;
  return text.substr(lead);
}

kit::Result<std::string> save_download(std::string_view data, std::string_view name,
                                       const std::optional<fs::path>& downloads) {
  auto bytes = decode_base64(data);
  if (!bytes) return kit::fail(std::move(bytes.error()).context("图片数据不对"));
  if (bytes->size() > kSaveDownloadLimit) return kit::fail("图片太大");
  auto dir = ready_downloads(downloads);
  if (!dir) return kit::fail(std::move(dir.error()));
  std::string clean = clean_download_name(name);
  std::string stem = "Virelo", ext = ".png";
  if (!clean.empty()) {
    // The split is at the last dot and the extension keeps it: "a.b.png" gives "a.b" and ".png".
    // Without a dot the default ".png" stays. The stem cannot come out empty here, since leading
    // dots are already gone.
    std::size_t dot = clean.rfind('.');
    if (dot == std::string::npos) stem = clean;
    else stem = clean.substr(0, dot), ext = clean.substr(dot);
  }
  std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto target = write_free_name(*dir, stem, ext, view);
  if (!target) return kit::fail(std::move(target.error()));
  return path_text(*target);
}

// Lists the header segments that follow the FF D8 start marker. Each `start` is the offset of the
// segment's first FF, and `size` spans marker, length field and payload, so a caller can cut out
// exactly that range. Data that is not a JPEG gives an empty list.
std::vector<JpegSegment> jpeg_segments(std::span<const std::uint8_t> b) {
  std::vector<JpegSegment> out;
  if (b.size() <= 5 || b[0] != 0xFF || b[1] != 0xD8) return out;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) break;
    std::size_t m = i + 1;
    while (m < b.size() && b[m] == 0xFF) ++m;  // fill bytes
    // Both length bytes, at m + 1 and m + 2, must lie inside the buffer.
    if (m + 2 >= b.size()) break;
    std::uint8_t marker = b[m];
    // The list ends at the end marker (D9) or the start of scan (DA), since compressed image data
    // follows the latter and has no length prefixes to walk.
    if (marker == 0xD9 || marker == 0xDA) break;
    // The big-endian length counts its own two bytes but not the marker. For FF E1 00 10 at i = 2,
    // m is 3 and len is 16, so the size is 18 and the next segment starts at 20.
    std::size_t len = (static_cast<std::size_t>(b[m + 1]) << 8) | b[m + 2];
    // A length that is too small or runs past the buffer stops the walk; segments found so far are
    // kept.
    if (len < 2 || m + 1 + len > b.size()) break;
    out.push_back({i, (m - i) + 1 + len, marker});
    i = m + 1 + len;
  }
  return out;
}

std::optional<JpegSegment> find_exif_segment(std::span<const std::uint8_t> b, const std::vector<JpegSegment>& segs) {
  static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  for (const JpegSegment& s : segs) {
    // Exif lives in an APP1 segment (E1), but so does other metadata such as XMP, hence the
    // signature test. A size of at least 10 guarantees that the six signature bytes from start + 4
    // are in range.
    if (s.marker != 0xE1 || s.size <= 9) continue;
    if (std::equal(std::begin(kExif), std::end(kExif), b.begin() + static_cast<std::ptrdiff_t>(s.start + 4))) return s;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> b) {
  auto seg = find_exif_segment(b, jpeg_segments(b));
  if (!seg) return std::nullopt;
  // Skips two marker bytes, two length bytes and the six-byte signature. Offsets inside the Exif
  // data count from this point.
  auto tiff = b.subspan(seg->start + 10, seg->size - 10);
  if (tiff.size() < 8 || tiff[0] != tiff[1] || (tiff[0] != 'I' && tiff[0] != 'M')) return std::nullopt;
  bool little = tiff[0] == 'I';
  // Every read is bounds-checked here, so a damaged offset or count ends the parse with no value
  // instead of reading outside the segment.
  auto u16 = [&](std::size_t at) -> std::optional<std::uint16_t> {
    if (at + 2 > tiff.size()) return std::nullopt;
    return little ? static_cast<std::uint16_t>(tiff[at] | (tiff[at + 1] << 8))
                  : static_cast<std::uint16_t>((tiff[at] << 8) | tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    // The byte order also decides which half comes first. Little-endian 08 00 00 00 has hi = 0
    // from the second pair and lo = 8 from the first, giving 8.
    auto hi = u16(little ? at + 2 : at), lo = u16(little ? at : at + 2);
    if (!hi || !lo) return std::nullopt;
    return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
  };
  // Bytes 4 to 7 of the TIFF header hold the offset of the first directory.
  auto ifd = u32(4);
  if (!ifd) return std::nullopt;
  auto count = u16(*ifd);
  if (!count) return std::nullopt;
  for (std::size_t k = 0; k < *count; ++k) {
    // Entries are 12 bytes each after a two-byte count; with the directory at 8, entry 1 begins at
    // 8 + 2 + 12 = 22.
    std::size_t entry = *ifd + 2 + 12 * k;
    auto tag = u16(entry);
    if (!tag) break;
    // Tag 274 is the orientation. Its 16-bit value sits in the first two bytes of the entry's
    // value field in either byte order, so u16 at offset 8 fits both. The range is not checked
    // here; turn_for treats unknown values as no turn.
    if (*tag != 274) continue;
    if (auto value = u16(entry + 8)) return value;
  }
  return std::nullopt;
}

kit::Status run_sips(const std::vector<std::string>& args) {
  kit::ProcessOptions o;
  o.program = platform::system_path("/usr/bin/sips").string();
  o.args = args;
  // Its standard output says only which files it wrote; the error output is what counts.
  o.capture_stdout = false;
  auto ran = run_to_end(o);
  if (!ran) return kit::fail(std::move(ran.error()).context("sips"));
  // Starting the tool and its exit status are separate failures; the second carries the tool's own
  // error text.
  if (!ran->status.success())
    return kit::fail(fmt::format("sips 失败：{}", kit::trim_unicode(kit::utf8_lossy(ran->err))));
  return {};
}

// Returns the path of a cached JPEG, making it on first use. Without an images folder it succeeds
// with an empty optional, which callers must tell apart from an error.
kit::Result<std::optional<fs::path>> convert_to_jpeg(const std::optional<fs::path>& images, const fs::path& source) {
  if (!images) return std::optional<fs::path>{};
  auto bytes = read_all(source);
  if (!bytes) return kit::fail(std::move(bytes.error()).context(fmt::format("读取 {}", path_text(source))));
  std::string stem = path_text(source.stem());
  if (stem.empty()) stem = "photo";
  // The cache folder is named after the content, so a changed photo gets a new folder while the
  // same bytes under the same stem reuse the earlier result.
  fs::path cache = *images / fmt::format("heic-{}", sha256_hex_prefix(*bytes, 6));
  fs::path result = cache / (stem + ".jpg");
  std::error_code ec;
  // An empty file does not count as a cached result and is converted again.
  if (fs::is_regular_file(result, ec) && fs::file_size(result, ec) > 0 && !ec) return std::optional<fs::path>(result);
  if (auto made = make_dirs(cache); !made)
    return kit::fail(std::move(made.error()).context(fmt::format("create {}", path_text(cache))));
  // The temporary file shares the result's folder, so the final rename stays within one file
  // system.
  fs::path temp = cache / fmt::format(".{}.part.jpg", random_hex_name(1).substr(0, 8));
  auto steps = [&]() -> kit::Status {
    // The first pass applies no turn; the orientation is then read from the JPEG it produces,
    // which spares this code from parsing the source format.
    if (auto first = sips_to_jpeg(source, temp, {}); !first) return first;
    auto converted = read_all(temp);
    if (!converted) return kit::fail(std::move(converted.error()));
    Turn turn = turn_for(exif_orientation(as_bytes(*converted)));
    if (!turn.second.empty()) {
      // Starts from the source again and replaces the first output, so this turn or mirror is not
      // applied to an already compressed JPEG.
      if (auto second = sips_to_jpeg(source, temp, turn.second); !second) return second;
      if (!turn.third.empty()) {
        std::vector<std::string> args = turn.third;
        // With no --out argument, sips changes the temporary file in place.
        args.push_back(temp.string());
        if (auto third = run_sips(args); !third) return third;
      }
    }
    auto jpeg = read_all(temp);
    if (!jpeg) return kit::fail(std::move(jpeg.error()));
    auto view = as_bytes(*jpeg);
    // Checks the actual bytes before they can enter the cache, where later calls would accept them
    // on size alone.
    if (sniff_image_mime(view) != std::optional<std::string_view>("image/jpeg")) return kit::fail("转出来的不是 JPG");
    std::vector<JpegSegment> segs = jpeg_segments(view);
    std::string stripped;
    std::size_t at = 0;
    for (const JpegSegment& s : segs) {
      std::vector<JpegSegment> one{s};
      // A one-element list turns find_exif_segment into a test of this single segment.
      if (!find_exif_segment(view, one)) continue;
      // Copies the bytes between removed segments. With Exif at start 2 and size 18, bytes 0 and 1
      // are kept and copying resumes at 20. The pixels are already turned, so an orientation left
      // in the file would make viewers turn them again.
      stripped.append(*jpeg, at, s.start - at);
      at = s.start + s.size;
    }
    stripped.append(*jpeg, at, std::string::npos);
    if (auto w = write_file(temp, as_bytes(stripped)); !w) return w;
    std::error_code rename_ec;
    // Renaming comes last, so the result name appears only once the JPEG is complete; the cache
    // check above relies on that.
    fs::rename(temp, result, rename_ec);
    if (rename_ec) return kit::fail(sys_error(rename_ec));
    return {};
  };
  if (auto done = steps(); !done) {
    std::error_code ignored;
    // Any failed step removes the temporary file. An error from the removal is ignored so that the
    // original one is returned.
    fs::remove(temp, ignored);
    return kit::fail(std::move(done.error()));
  }
  return std::optional<fs::path>(result);
}

}  // namespace assistant
