#include "assistant/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/codec.h"
#include "kit/text.h"

namespace assistant {

namespace fs = std::filesystem;

fs::path expand_home(std::string_view text) {
  if (!text.starts_with("~/")) return fs::path(std::string(text));
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return fs::path(std::string(text));
  return fs::path(home) / std::string(text.substr(2));
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_head(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::vector<std::uint8_t> out(16);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::system_category()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> b) {
  auto starts = [&](std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    if (b.size() < at + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (b.size() < 3) return std::nullopt;
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return "image/gif";
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  if (b.size() < 4) return std::nullopt;
  if (starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A})) return "image/tiff";
  return std::nullopt;
}

std::string random_hex_name(std::size_t count) { return kit::random_hex(8 * count); }

std::string path_text(const fs::path& path) { return kit::utf8_lossy(path.native()); }

kit::Result<ChildOutput> run_to_end(const kit::ProcessOptions& options) {
  auto child = kit::Process::spawn(options);
  if (!child) return kit::fail(std::move(child.error()));
  ChildOutput result;
  int out = child->take_stdout(), err = child->take_stderr();
  char buf[8192];
  while (out >= 0 || err >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::string& sink = fds[i].fd == out ? result.out : result.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      ::close(fds[i].fd);
      (fds[i].fd == out ? out : err) = -1;
    }
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  auto status = child->wait();
  if (status) result.status = *status;
  return result;
}

}  // namespace assistant
