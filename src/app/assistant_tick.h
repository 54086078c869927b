// The assistant tick: a task on the runtime that emits "assistant://tick" to every window every
// 30 s of the runtime's clock, first 30 s after start. The front end runs its task schedule on
// it when the web view throttles its own timers.
#pragma once

#include <chrono>
#include <memory>

#include "app/shell_port.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace app {

inline constexpr auto kAssistantTickPeriod = std::chrono::seconds{30};

class AssistantTick {
 public:
  // Spawns the task on `runtime`; it sleeps on `clock` until each tick's fixed time.
  AssistantTick(ShellPort& shell, kit::Runtime& runtime, kit::Clock& clock);
  // Stops emitting. The task, asleep until its next tick, goes with the runtime.
  ~AssistantTick();
  AssistantTick(const AssistantTick&) = delete;
  AssistantTick& operator=(const AssistantTick&) = delete;

  void request_stop();

  struct Shared;  // what the task and the owner share (assistant_tick.cpp)

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace app
