// The lease watchdog on a fake clock, in-process, with a real core to stop.
#include "service/lease.h"

#include <gtest/gtest.h>

#include "service/core_control.h"
#include "service/test_util.h"

namespace {

using namespace std::chrono_literals;
using service::testing::core_config;
using service::testing::process_alive;

class Lease : public ::testing::Test {
 protected:
  void SetUp() override { fx_.install_core(); }
  void TearDown() override { rt_.shutdown(); }

  int start_core() {
    auto r = service::handle_request(*state_, ipc::Request::start(core_config()));
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    return static_cast<int>(service::handle_request(*state_, ipc::Request::status()).pid.value_or(0));
  }
  void start_watchdog() {
    rt_.spawn(service::lease_watchdog(rt_, state_));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }
  // One period of the watchdog: the clock moves 5 s and the pass runs to its end (the loop is
  // back asleep).
  void tick() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(5s);
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  }
  bool core_in_slot() {
    std::lock_guard lock(state_->core_mu);
    return state_->core.has_value();
  }
  std::size_t count(const std::string& text) {
    std::string log = fx_.log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The runtime outlives the clock: the clock's sleepers are handlers bound to its executor.
  service::testing::ServiceDirFixture fx_;
  kit::Runtime rt_{2, 4};
  kit::FakeClock clock_;
  std::shared_ptr<service::ServiceState> state_ = std::make_shared<service::ServiceState>(fx_.dir(), "t", clock_);
};

TEST_F(Lease, ALapsedLeaseStopsTheCoreOnce) {
  int pid = start_core();
  start_watchdog();
  for (int i = 0; i < 18; ++i) tick();  // 90 s: not older than the limit yet
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(service::lease_age(*state_), 90s);
  tick();  // 95 s
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(core_in_slot());
  EXPECT_EQ(count("lease expired (app gone?), stopping core"), 1u);
  EXPECT_EQ(count("core stopped, pid " + std::to_string(pid)), 1u);
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(count("lease expired"), 1u);
}

TEST_F(Lease, AStatusEveryFiveSecondsKeepsTheCoreRunning) {
  int pid = start_core();
  start_watchdog();
  for (int i = 0; i < 40; ++i) {  // 200 s
    tick();
    service::handle_request(*state_, ipc::Request::status());
  }
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(count("lease expired"), 0u);
}

TEST_F(Lease, VersionDoesNotRenewIt) {
  int pid = start_core();
  start_watchdog();
  for (int i = 0; i < 19; ++i) {
    tick();
    service::handle_request(*state_, ipc::Request::version());
  }
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(Lease, ALeaseThatLapsedWithoutACoreDoesNotStopALaterOne) {
  start_watchdog();
  for (int i = 0; i < 40; ++i) tick();
  EXPECT_EQ(count("lease expired"), 0u);
  int pid = start_core();  // renews the lease
  tick();
  tick();
  EXPECT_TRUE(process_alive(pid));
}

TEST_F(Lease, ACoreThatEndedByItselfIsClearedQuietly) {
  auto r = service::handle_request(*state_, ipc::Request::start(core_config({{"exit_after_ms", 50}})));
  ASSERT_TRUE(r.ok);
  int pid;
  {
    std::lock_guard lock(state_->core_mu);
    pid = state_->core->child.pid();
  }
  ASSERT_TRUE(kit::testing::poll_until([&] { return !process_alive(pid); }));
  start_watchdog();
  EXPECT_TRUE(core_in_slot());
  tick();
  EXPECT_FALSE(core_in_slot());
  EXPECT_EQ(count("core stopped"), 0u);
  EXPECT_EQ(count("lease expired"), 0u);
}

TEST_F(Lease, TheExpiryWaitsForAStartInProgressAndThenSeesItsLease) {
  int pid = start_core();
  clock_.advance(100s);
  // A start holds the core lock; the expiring pass must wait, then find the fresh lease.
  std::unique_lock control(state_->control_mu);
  std::thread pass([&] { EXPECT_FALSE(service::lease_check(*state_)); });
  std::this_thread::sleep_for(100ms);
  service::renew_lease(*state_);
  control.unlock();
  pass.join();
  EXPECT_TRUE(process_alive(pid));
}

}  // namespace
