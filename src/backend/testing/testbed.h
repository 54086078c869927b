// The Node test backend (testbed/backend) as a child process of a test, on a free loopback
// port, with its request log, fault switches and profile controls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "backend/testing/tls.h"
#include "kit/process.h"

namespace backend::testing {

struct TestbedInfo {
  std::uint16_t port = 0;
  std::string base;        // "http://127.0.0.1:{port}"
  std::string code;        // enrolment code carrying the run's public key
  std::string public_key;  // standard base64, "" with --no-pk
  std::string token;
  std::string invite_code;  // the start line user's own invitation code
};

// The first line a child writes to `fd`, without its newline, read within `limit`.
kit::Result<std::string> read_first_line(int fd, std::chrono::milliseconds limit);

class Testbed {
 public:
  // Starts `node server.js --port 0 --exit-with-stdin` plus the extra arguments and reads its
  // first line (at most 15 s).
  static kit::Result<std::unique_ptr<Testbed>> start(std::vector<std::string> extra_args = {});
  // The same over https with the run's certificate, publishing for this build's platform.
  static kit::Result<std::unique_ptr<Testbed>> start_https(const TestTls& tls,
                                                           std::vector<std::string> extra_args = {});
  ~Testbed();

  const TestbedInfo& info() const { return info_; }
  // Every logged request (JSON objects), oldest first.
  std::vector<nlohmann::json> log() const;
  // Logged requests to this path.
  std::vector<nlohmann::json> requests_to(const std::string& path) const;
  void set_faults(const nlohmann::json& faults) const;
  // Lets the requests held by a "hold" fault go: those of `path`, or all of them.
  void release(const std::string& path = {}) const;
  void set_profile(const nlohmann::json& control) const;  // {"merge"|"replace"|"blocked"}
  void reset() const;
  // The newest one-time code mailed to `email`, or "" when none was.
  std::string last_mail_code(const std::string& email) const;
  // POST /__account for the start line's user (or the one `change` names).
  nlohmann::json change_account(const nlohmann::json& change) const;
  // POST /__orders: settle or expire an order; answers {orders, purchases}.
  nlohmann::json change_orders(const nlohmann::json& change) const;
  // {"engine": entry|null, "voice": entry|null}: the manifests and files it publishes.
  void set_components(const nlohmann::json& components) const;
  // POST /__experts: seeds the expert library, adds raw list items, expires a code; answers
  // the library and the codes. experts() is GET /__experts.
  nlohmann::json change_experts(const nlohmann::json& change) const;
  nlohmann::json experts() const;

 private:
  Testbed() = default;
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json* body) const;
  kit::Process process_;
  TestbedInfo info_;
};

}  // namespace backend::testing
