// Helpers for proxy control's tests: a unique temporary directory and a logger that keeps
// every record so tests can assert what was logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace proxy::testing {

// A fresh directory under the system's temp dir, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs (once per process) a logger that keeps "LEVEL message" lines.
void capture_logs();
std::vector<std::string> logged();
void clear_logged();
bool logged_contains(const std::string& fragment);

}  // namespace proxy::testing
