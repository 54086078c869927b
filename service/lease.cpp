#include "service/lease.h"

#include "service/core_control.h"
#include "service/service_log.h"

namespace service {

bool lease_check(ServiceState& state) {
  if (!core_status(state)) return false;
  if (lease_age(state) <= kLeaseLimit) return false;
  std::lock_guard control(state.control_mu);
  // A start or a status may have come in while this pass waited for the core lock.
  if (lease_age(state) <= kLeaseLimit || !core_status(state)) return false;
  log_line("lease expired (app gone?), stopping core");
  stop_core(state);
  return true;
}

boost::asio::awaitable<void> lease_watchdog(kit::Runtime& rt, std::shared_ptr<ServiceState> state) {
  // Awaited operations are named locals (see kit::Runtime::blocking).
  for (;;) {
    auto sleep = state->clock.sleep_for(kLeaseCheckPeriod);
    co_await std::move(sleep);
    auto job = [state] { return lease_check(*state); };
    auto check = rt.blocking(std::move(job));
    co_await std::move(check);
  }
}

}  // namespace service
