// The test backend over https with this run's CA, an account enrolled from its code, a
// runtime, and files to publish as components.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/components.h"
#include "backend/enrolment.h"
#include "backend/testing/loopback.h"
#include "backend/testing/testbed.h"
#include "backend/testing/tls.h"
#include "kit/testing/testing.h"

namespace backend::testing {

// `n` bytes that stay the same for one seed, so a failure repeats.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The whole file, or empty when it cannot be read.

// One CA and certificate per test program, in a folder removed at exit.
inline const TestTls& run_tls() {
  static kit::testing::TempDir dir("virelo-tls");
  static TestTls tls = [] {
    auto t = make_test_tls(dir.path());
    if (!t) {
      ADD_FAILURE() << t.error().chain();
      std::abort();
    }
    return *t;
  }();
  return tls;
}

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_tls();
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ / "src");
    std::filesystem::create_directories(dir_ / "data");
    auto tb = Testbed::start_https(run_tls());
    ASSERT_TRUE(tb) << tb.error().chain();
    tb_ = std::move(*tb);
    account_ = parse_enrolment_code(tb_->info().code).value();
    env_.backend.runtime = &rt_;
    env_.backend.app_version = "1.1.1";
    env_.backend.account = [this] { return account_; };
    env_.data_dir = dir_ / "data";
    env_.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(events_mu_);
      events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload)});
    };
  }
  void TearDown() override {
    tb_.reset();
  }

  // A source file with this content, to publish.
  std::filesystem::path source(const std::string& name, const std::string& bytes) {
    auto p = dir_ / "src" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string events_text() {
    std::lock_guard lock(events_mu_);
    std::string out;
    for (const auto& [name, payload] : events_) out += name + " " + payload.dump() + "\n";
    return out;
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(events_mu_);
    events_.clear();
  }
  std::string file_url(const std::string& kind, int index, const std::string& name) const {
    return tb_->info().base + "/files/" + kind + "/" + std::to_string(index) + "/" + name;
  }

  kit::Runtime rt_{2, 4};
  kit::testing::TempDir tmp_{"virelo-comp"};
  std::filesystem::path dir_;
  std::unique_ptr<Testbed> tb_;
  std::optional<Account> account_;
  ComponentEnv env_;
  std::mutex events_mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace backend::testing
