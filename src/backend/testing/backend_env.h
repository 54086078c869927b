// A backend client environment for tests: its own data directory, account and profile cells,
// a fake clock, a testbed backend, and proxy hooks that record what they were asked to do
// (connected or not is a flag the test sets).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/profile.h"
#include "backend/enrolment.h"
#include "backend/testing/loopback.h"
#include "backend/testing/testbed.h"
#include "kit/clock.h"
#include "kit/fs.h"
#include "kit/runtime.h"
#include "kit/testing/testing.h"

namespace backend::testing {

struct ProxyHooks {
  std::atomic<bool> connected{false};
  std::atomic<bool> auto_connect{false};
  std::atomic<int> disconnects{0};
  std::atomic<int> reconnects{0};
  std::atomic<int> connects{0};
  std::atomic<int> node_clears{0};
  std::atomic<std::uint64_t> retry_after{0};
  std::mutex mu;
  std::vector<bool> syncing;  // every value set_syncing was given, in order
  // Runs inside disconnect (to look at the state at that moment).
  std::function<void()> on_disconnect;
};

class BackendEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<kit::testing::TempDir>("virelo-backend");
    dir_ = temp_->path();
    auto tb = Testbed::start();
    ASSERT_TRUE(tb) << tb.error().chain();
    tb_ = std::move(*tb);
    ::setenv("VIRELO_API", tb_->info().base.c_str(), 1);
    handle_ = make_handle();
  }
  void TearDown() override {
    ::unsetenv("VIRELO_API");
  }

  BackendHandle make_handle() {
    auto env = std::make_shared<BackendEnv>();
    env->ctx.runtime = &rt_;
    env->ctx.app_version = "1.1.1";
    env->ctx.clock = &clock_;
    env->ctx.account = [this] { return account_snapshot(accounts_); };
    env->store.data_dir = dir_;
    env->store.account = &accounts_;
    env->store.profile = &profiles_;
    env->store.store_lock = &store_lock_;
    env->clock = &clock_;
    ProxyHooks* p = &hooks_;
    env->set_syncing = [p](bool on) {
      std::lock_guard lock(p->mu);
      p->syncing.push_back(on);
    };
    env->retry_after = [p] { return p->retry_after.load(); };
    env->set_retry_after = [p](std::uint64_t t) { p->retry_after = t; };
    env->connected = [p] { return p->connected.load(); };
    env->auto_connect = [p] { return p->auto_connect.load(); };
    env->clear_nodes = [p] { ++p->node_clears; };
    env->disconnect = [p]() -> asio::awaitable<void> { return disconnect_hook(p); };
    env->reconnect_if_connected = [p]() -> asio::awaitable<void> { return reconnect_hook(p); };
    env->connect = [p]() -> asio::awaitable<kit::Status> { return connect_hook(p); };
    return env;
  }

  static asio::awaitable<void> disconnect_hook(ProxyHooks* p) {
    ++p->disconnects;
    if (p->on_disconnect) p->on_disconnect();
    p->connected = false;
    co_return;
  }
  static asio::awaitable<void> reconnect_hook(ProxyHooks* p) {
    if (p->connected) ++p->reconnects;
    co_return;
  }
  static asio::awaitable<kit::Status> connect_hook(ProxyHooks* p) {
    ++p->connects;
    p->connected = true;
    co_return kit::Status{};
  }

  // Imports the testbed's own code; the test fails when that does not work.
  void import_testbed_code() {
    auto meta = run_sync(rt_, import_enrolment_code(handle_, tb_->info().code));
    ASSERT_TRUE(meta) << meta.error().chain();
  }

  std::string file(const char* name) const {
    auto text = kit::read_file(dir_ / name);
    return text ? *text : std::string("<missing>");
  }

  std::vector<bool> syncing_calls() {
    std::lock_guard lock(hooks_.mu);
    return hooks_.syncing;
  }

  // The clock goes before the runtime: a task still asleep on it at the end belongs to its
  // waiter, and is released while the runtime it resumes on still stands.
  kit::Runtime rt_{2, 4};
  kit::FakeClock clock_;
  std::unique_ptr<kit::testing::TempDir> temp_;
  std::filesystem::path dir_;
  std::unique_ptr<Testbed> tb_;
  AccountCell accounts_;
  ProfileCell profiles_;
  std::mutex store_lock_;
  ProxyHooks hooks_;
  BackendHandle handle_;
};

}  // namespace backend::testing
