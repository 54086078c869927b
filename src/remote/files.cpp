/*
 * Finds the file that a path from a conversation means and reads one slice of it. read_candidates
 * lists the possible spellings, and read_file_window takes the first that is a regular file,
 * checks its size and returns the slice with the file's name, size and time. Nothing stays open
 * between calls, so a larger file is fetched by calling again with a higher offset.
 */
#include "remote/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kit/codec.h"
#include "kit/text.h"

namespace remote {

namespace {

// True for an empty text, so both callers first make sure that at least one character follows the
// mark.
bool all_of_chars(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

// How many "." and ".." components a path has.
int dot_components(std::string_view p) {
  int n = 0;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    if (part == "." || part == "..") ++n;
    i = j + 1;
  }
  return n;
}

// Cuts from the right: "/a/b.c:12:5" becomes "/a/b.c:12", then "/a/b.c". A colon in the first two
// places or at the very end stops it.
std::optional<std::string> without_colon_numbers(std::string text) {
  bool cut = false;
  for (;;) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon < 2 || colon + 1 >= text.size()) break;
    if (!all_of_chars(std::string_view(text).substr(colon + 1), "0123456789")) break;
    text.resize(colon);
    cut = true;
  }
  if (!cut) return std::nullopt;
  return text;
}

std::string with_home(const std::string& c) {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return c;
  if (c == "~") return home;
  if (c.starts_with("~/") || c.starts_with("~\\")) return (std::filesystem::path(home) / c.substr(2)).string();
  return c;
}

}  // namespace

// The path as given comes first, so a file really named that way wins. "/a%20b.c:3" gives itself,
// "/a b.c:3", "/a%20b.c" and "/a b.c".
std::vector<std::string> read_candidates(const std::string& path) {
  std::vector<std::string> list{path};
  if (path.find('%') != std::string::npos) {
    std::string decoded = kit::percent_decode(path);
    // An escape may not walk out of the folder the link names.
    if (kit::valid_utf8(decoded) && dot_components(decoded) <= dot_components(path)) list.push_back(decoded);
  }
  const std::size_t bases = list.size();
  for (std::size_t k = 0; k < bases; ++k) {
    // A copy, because push_back may move the list's elements.
    const std::string c = list[k];
    std::size_t anchor = c.rfind("#L");
    if (anchor != std::string::npos && anchor + 2 < c.size() &&
        all_of_chars(std::string_view(c).substr(anchor + 2), "0123456789LC-")) {
      list.push_back(c.substr(0, anchor));
      continue;
    }
    if (auto cut = without_colon_numbers(c)) list.push_back(*cut);
  }
  std::vector<std::string> unique;
  for (auto& c : list)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  return unique;
}

kit::Result<FileWindow> read_file_window(const std::string& path, std::uint64_t offset, std::uint64_t len) {
  std::optional<std::string> chosen;
  for (const auto& candidate : read_candidates(path)) {
    const std::string p = with_home(candidate);
    // Relative paths are skipped, as is a "~" that no home folder could replace.
    if (!p.starts_with("/")) continue;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      chosen = p;
      break;
    }
    // A folder ends the search at once; later spellings are not tried.
    if (S_ISDIR(st.st_mode)) return kit::fail(fmt::format("「{}」是个文件夹，手机上打不开，请在电脑上看", p));
  }
  if (!chosen) return kit::fail(fmt::format("电脑上找不到这个文件：{}（可能已经挪走或删掉了）", path));
  struct stat st{};
  if (::stat(chosen->c_str(), &st) != 0)
    return kit::fail(kit::Error(std::strerror(errno)).context(fmt::format("读不了 {}", *chosen)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kFileLimit)
    return kit::fail(fmt::format("这个文件有 {} MB，太大了，手机上取不了（最多 {} MB），请在电脑上打开",
                                 (size + 1048575) / 1048576, kFileLimit / 1048576));
  FileWindow w;
  w.size = size;
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  w.modified = ms > 0 ? ms : 0;
  std::string name = std::filesystem::path(*chosen).filename().string();
  w.name = name.empty() ? "文件" : kit::utf8_lossy(name);
  // An offset at or past the end must not reach the subtraction, which would wrap.
  const std::uint64_t available = offset >= size ? 0 : size - offset;
  const std::uint64_t count = std::min({len, available, kWindowLimit});
  // The size and time are still returned, with empty data, and the file is not opened.
  if (count == 0) return w;
  int fd = ::open(chosen->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kit::fail(kit::Error(std::strerror(errno)).context(fmt::format("打不开 {}", *chosen)));
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    return kit::fail(std::strerror(err));
  }
  std::string bytes(count, '\0');
  std::size_t got = 0;
  auto read_error = [&](std::string cause) {
    ::close(fd);
    return kit::fail(kit::Error(std::move(cause)).context(fmt::format("读 {} 出错（文件可能正在被改写）", *chosen)));
  };
  while (got < count) {
    ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(std::strerror(errno));
    // The file shrank after its size was taken. Failing here keeps the zero bytes left in the
    // buffer from passing as content.
    if (n == 0) return read_error("unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  w.data = kit::base64_encode(std::string_view(bytes));
  return w;
}

}  // namespace remote
