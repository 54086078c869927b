// Wake-ups before scheduled tasks, through the privileged service's "schedule_wake".
// `pending` (KeepAwake::wake_pending) records that this run asked for one that is not
// cancelled yet, so the exit path knows whether to cancel it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "assistant/assistant.h"

namespace assistant {

struct WakeAnswer {
  bool ok = false;
  std::optional<std::string> reason;  // "needs_service", "needs_update" or the service's error
};

// Schedules the wake-up at `at` (Unix seconds), or cancels it (none). Without the service:
// "needs_service" and nothing changes. A number sets `pending` before the request, so even a
// failed one is cancelled at exit; a successful cancel clears it.
WakeAnswer assistant_wake_at(const ServiceLink& service, std::optional<std::int64_t> at,
                             std::atomic<bool>& pending);

// {"ok", "how": "service", "reason"}
nlohmann::ordered_json wake_answer_json(const WakeAnswer& answer);

// The exit path's request: cancel with the short exit limit.
kit::Status cancel_wake(const ServiceLink& service);

}  // namespace assistant
