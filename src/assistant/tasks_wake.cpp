/*
 * Passes wake-up requests to the service link, turns refusals into reasons the caller can tell
 * apart, and keeps the pending flag in step.
 */
#include "assistant/tasks_wake.h"

#include "assistant/assistant.h"

namespace assistant {

WakeAnswer assistant_wake_at(const ServiceLink& service, std::optional<std::int64_t> at,
                             std::atomic<bool>& wake_pending) {
  // An unset `installed` counts as no service; returning here leaves the flag untouched.
  if (!service.installed || !service.installed()) return WakeAnswer{false, "needs_service"};
  if (at) wake_pending.store(true);
  auto sent = service.schedule_wake(at, false);
  if (!sent) {
    // The search covers the whole chain, since the telling words may sit beneath added context.
    std::string text = sent.error().chain();
    // An older service does not know the request at all.
    if (text.find("unknown variant") != std::string::npos || text.find("请求格式错误") != std::string::npos)
      return WakeAnswer{false, "needs_update"};
    return WakeAnswer{false, std::move(text)};
  }
  if (!at) wake_pending.store(false);
  return WakeAnswer{true, std::nullopt};
}

nlohmann::ordered_json wake_answer_json(const WakeAnswer& answer) {
  nlohmann::ordered_json j;
  j["ok"] = answer.ok;
  j["how"] = "service";
  j["reason"] = answer.reason ? nlohmann::ordered_json(*answer.reason) : nlohmann::ordered_json(nullptr);
  return j;
}

kit::Status cancel_wake(const ServiceLink& service) { return service.schedule_wake(std::nullopt, true); }

}  // namespace assistant
