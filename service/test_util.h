// Shared pieces of the service's tests: a private service directory with the stand-in core,
// raw exchanges with a listener, and the paths of the built programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc/test_support.h"
#include "kit/json.h"

namespace service::testing {

// The programs as the build puts them beside each other.
std::filesystem::path service_binary();
std::filesystem::path core_binary();

// A private service directory (VIRELO_SERVICE_DIR points at it for the test's lifetime) under
// a 0700 temporary directory.
class ServiceDirFixture {
 public:
  ServiceDirFixture();
  ~ServiceDirFixture();
  const std::filesystem::path& dir() const { return dir_; }
  const kit::testing::TempDir& tmp() const { return tmp_; }
  // Copies the stand-in core in as dir/sing-box (a copy: tests must never share one binary).
  void install_core() const;
  // Writes an executable /bin/sh script as dir/sing-box.
  void install_script_core(const std::string& body) const;
  std::string log() const { return kit::testing::slurp(dir_ / "service.log"); }

 private:
  kit::testing::TempDir tmp_;
  std::filesystem::path dir_;
};

// A configuration the stand-in core accepts and runs on loopback: one mixed inbound on a free
// port, one direct outbound. `test` goes into the core's test controls.
kit::Json core_config(const kit::Json& test = kit::Json::object());

// Sends `bytes` to 127.0.0.1:port (then closes the sending side when asked) and returns all
// that came back until the peer closed. Sending runs beside the reading, so a peer that
// stops reading early still has its reply read.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool close_write = true,
                         std::chrono::milliseconds limit = std::chrono::seconds{20});

// Whether a process with this pid exists and is not a zombie.
bool process_alive(int pid);
// The live processes whose executable is `exe`.
std::vector<int> pids_of(const std::filesystem::path& exe);

struct CliResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};
// Runs virelo-service with `args` to completion (as nobody when asked), outputs captured.
CliResult run_cli(const std::vector<std::string>& args, bool as_nobody = false);

}  // namespace service::testing
