// A proxy-control environment for integration tests: a private data directory, a private
// program directory holding a copy of the stand-in core, a private stand-in root for
// networksetup, and the state members the application would hold.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit/clock.h"
#include "kit/json.h"
#include "kit/runtime.h"
#include "kit/testing/testing.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/proxy.h"
#include "proxy/rulesets.h"
#include "proxy/testing/logs.h"
#include "proxy/types.h"
#include "standin_root.h"

namespace proxy::testing {

using kit::testing::HeldPort;
using kit::testing::poll_until;
using kit::testing::run_to_completion;

// A loopback HTTP server answering every GET with one fixed body (a rule-set file).
class FileServer {
 public:
  explicit FileServer(std::string body);
  ~FileServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits() const { return listener_.accepted(); }

 private:
  std::string body_;
  kit::testing::LoopbackListener listener_;
  std::uint16_t port_ = 0;
};

// The rule-set download as the backend transport does it, through libcurl: the given proxy or
// none (never one from the environment). Records the proxies it was asked to use.
struct CurlFetch {
  std::shared_ptr<std::vector<std::optional<std::string>>> proxies = std::make_shared<std::vector<std::optional<std::string>>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  FetchFn fn() const;
};

// A mixed_port setting of the test's own (free with the port above it, outside the ephemeral
// range), so that parallel tests do not race for 17890 and up.
std::uint16_t own_mixed_port();


// The "singbox" fragment of a profile: selector "PROXY" over "AUTO" and one HTTP node at
// 127.0.0.1:node_port, urltest "AUTO", rule and global modes, and the core's test controls.
kit::Json test_fragment(std::uint16_t node_port, const kit::Json& controls = kit::Json::object());

class ProxyHarness {
 public:
  // With a fake clock the test moves time itself (pump_clock_while / clock()).
  explicit ProxyHarness(bool fake_clock = false);
  ~ProxyHarness();

  ProxyHandle handle() const { return handle_; }
  ProxyEnv& env() { return *handle_; }
  ConnectionState state() const { return connection_.snapshot(); }
  kit::Runtime& runtime() { return *runtime_; }
  kit::FakeClock& fake_clock() { return *fake_; }
  MemoryLogRing& ring() { return *ring_; }
  standin::testing::PrivateRoot& root() { return root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& program_dir() const { return program_dir_; }
  std::filesystem::path core_path() const { return program_dir_ / "sing-box"; }
  int tray_refreshes() const { return tray_.load(); }
  std::optional<pid_t> core_pid();

  ProxySettings settings;
  std::optional<ProfileView> profile;
  void set_fragment(kit::Json fragment) { profile = ProfileView{std::nullopt, kit::Json{{"singbox", std::move(fragment)}}}; }

  kit::Status connect();
  void disconnect();
  // Runs connect while advancing the fake clock by `step` each time something sleeps on it,
  // at most once per `pause` of real time (so real output can keep up with fake time). With
  // `after_core_output`, time stands still until the core printed its first line.
  kit::Status connect_pumping(std::chrono::milliseconds step, std::chrono::milliseconds pause = std::chrono::milliseconds{0},
                              bool after_core_output = false);

  // Every enabled service of the stand-in's networksetup state, with its three proxies.
  kit::Json networksetup_services();

 private:
  TempDir dir_;
  std::filesystem::path data_dir_, program_dir_;
  standin::testing::PrivateRoot root_;
  std::unique_ptr<kit::FakeClock> fake_;
  std::unique_ptr<kit::Runtime> runtime_;
  ConnectionCell connection_;
  CoreSlot core_;
  kit::AsyncMutex control_;
  std::shared_ptr<MemoryLogRing> ring_;
  std::atomic<int> tray_{0};
  ProxyHandle handle_;
};

}  // namespace proxy::testing
