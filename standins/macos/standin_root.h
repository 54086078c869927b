// Test support: a private copy of the built stand-in root, and a small process runner.
//
// Each test gets its own root (a fresh directory under /tmp with the tools copied in),
// so its state, faults and call log are its own and tests run in parallel. When the
// PrivateRoot goes away it boots out every launchd job loaded there, kills whatever of
// them is left, and removes the directory, also when the test failed half-way.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/testing/testing.h"

namespace standin::testing {

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env{"VIRELO_MACOS_ROOT"};  // so a tool finds its root by its location
  std::string stdin_text;
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not start
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (no shell), captures both outputs, and kills it at the
// time limit.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

class PrivateRoot {
 public:
  PrivateRoot();
  ~PrivateRoot();
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The file for a macOS path under this root: path("/usr/sbin/networksetup").
  std::filesystem::path path(std::string_view macos_path) const;
  std::filesystem::path state_dir() const { return dir_ / "var" / "standin"; }

  // Runs the tool at `macos_path` of this root.
  RunResult run(std::string_view macos_path, const std::vector<std::string>& args, const RunOptions& options = {}) const;

  // State files by name ("networksetup.json"); read_state gives null for a missing file.
  void write_state(std::string_view name, const nlohmann::json& value) const;
  nlohmann::json read_state(std::string_view name) const;
  // Replaces faults.json with {"faults": faults}.
  void set_faults(const nlohmann::json& faults) const;
  // The call log's entries, all or those of one tool.
  std::vector<nlohmann::json> calls(std::string_view tool = {}) const;

  // Boots out every job of this root's launchd and kills what survives that.
  void stop_all_jobs() const;

 private:
  kit::testing::TempDir tmp_{"virelo-macos-root"};
  const std::filesystem::path& dir_ = tmp_.path();
};

}  // namespace standin::testing
