#include "service/dir_safety.h"

#include <cerrno>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace service {

namespace fs = std::filesystem;

namespace {

// Root's own: owned by uid 0 and writable by no one else. A sticky bit does not help here:
// another account could still add files beside root's.
kit::Status check_own(const fs::path& p, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return kit::fail(p.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return kit::fail(p.string() + " is not a directory");
  if (st.st_uid != 0) return kit::fail(fmt::format("{} is owned by uid {}", p.string(), st.st_uid));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return kit::fail(fmt::format("{} is writable by group or others (mode {:o})", p.string(), st.st_mode & 07777));
  return {};
}

kit::Status check(const fs::path& dir) {
  if (!dir.is_absolute()) return kit::fail("not an absolute path");
  if (dir.lexically_normal() != dir || dir.filename().empty()) return kit::fail("not a normal path");
  if (dir == dir.root_path()) return kit::fail("the root directory");
  // From the top down, so that a missing directory ends the walk: what is missing below it
  // will be made by root.
  std::vector<fs::path> chain;
  for (auto p = dir.parent_path();; p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const fs::path& p = *it;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return kit::fail(kit::errno_error("lstat " + p.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) return kit::fail(p.string() + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return kit::fail(p.string() + " is not a directory");
    if (st.st_uid != 0) return kit::fail(fmt::format("{} is owned by uid {}", p.string(), st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      return kit::fail(fmt::format("{} is writable by group or others (mode {:o})", p.string(), st.st_mode & 07777));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return kit::fail(kit::errno_error("lstat " + dir.string(), errno));
  }
  return check_own(dir, st);
}

}  // namespace

kit::Status create_dirs(const fs::path& dir, mode_t mode) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return kit::fail(kit::errno_error("mkdir " + it->string(), errno));
    ::chmod(it->c_str(), mode);  // exact, whatever the umask
  }
  return {};
}

kit::Status check_service_dir_safe(const fs::path& dir) {
  auto st = check(dir);
  if (!st) return kit::fail(std::move(st.error()).context(fmt::format("服务目录不安全：{}", dir.string())));
  return {};
}

kit::Result<int> open_in_service_dir(const fs::path& dir, const std::string& name, int flags, mode_t mode) {
  const bool root = ::geteuid() == 0;
  if (root)
    if (auto st = check_service_dir_safe(dir); !st) return kit::fail(st.error());
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return kit::fail(kit::errno_error("open " + dir.string(), errno));
  if (root) {
    // Looked at again through the descriptor: the directory the file goes into is the one
    // that passed, whatever was renamed meanwhile.
    struct stat st {};
    if (::fstat(dfd, &st) != 0) {
      int e = errno;
      ::close(dfd);
      return kit::fail(kit::errno_error("stat " + dir.string(), e));
    }
    if (auto own = check_own(dir, st); !own) {
      ::close(dfd);
      return kit::fail(std::move(own.error()).context(fmt::format("服务目录不安全：{}", dir.string())));
    }
  }
  int fd = ::openat(dfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(dfd);
  if (fd < 0) return kit::fail(kit::errno_error("open " + (dir / name).string(), e));
  return fd;
}

}  // namespace service
