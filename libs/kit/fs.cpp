#include "kit/fs.h"
#include "kit/ui_thread.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kit {

namespace fs = std::filesystem;

namespace {

// One mutex per target path: two writers of settings.json would otherwise share settings.tmp
// and could rename each other's half-written bytes into place.
std::shared_ptr<std::mutex> path_mutex(const fs::path& target) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::absolute(target, ec).lexically_normal();
  std::lock_guard lock(registry_mu);
  auto& slot = registry[key.string()];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  if (target.has_extension()) tmp.replace_extension("tmp");
  else tmp += ".tmp";
  return tmp;
}

Status write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  return write_atomic_with_temp(target, atomic_temp_path(target), bytes, mode);
}

Status write_atomic_with_temp(const fs::path& target, const fs::path& tmp, std::string_view bytes, mode_t mode) {
  assert_not_ui_thread("write_atomic");  // it waits on fsync
  auto mu = path_mutex(target);
  std::lock_guard lock(*mu);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_error("create " + tmp.string(), errno));
  // An existing temporary keeps its old mode through O_CREAT; make it exact.
  ::fchmod(fd, mode);
  auto st = write_all(fd, bytes);
  if (st && ::fsync(fd) != 0) st = fail(errno_error("fsync " + tmp.string(), errno));
  if (::close(fd) != 0 && st) st = fail(errno_error("close " + tmp.string(), errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_error("rename " + tmp.string() + " -> " + target.string(), err));
  }
  // The rename is durable only once the directory entry is on disk.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, ReadError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadError{err == ENOENT, errno_error("open " + path.string(), err)});
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{false, errno_error("read " + path.string(), err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status ensure_dir(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), mode) != 0) return fail(errno_error("chmod " + dir.string(), errno));
  return {};
}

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

}  // namespace kit
