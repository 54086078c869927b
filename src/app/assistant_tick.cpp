#include "app/assistant_tick.h"

#include <mutex>

namespace app {

// The task holds this after the owner is gone; `mu` makes "stopped" and an emission
// exclusive, so nothing reaches the shell once the owner has let go.
struct AssistantTick::Shared {
  std::mutex mu;
  bool stopped = false;
  ShellPort* shell;
  kit::Clock* clock;
};

namespace {

// Each tick has its fixed time, counted from the start, so a slow emission or a late wake-up
// does not push the later ones back.
kit::asio::awaitable<void> tick_loop(std::shared_ptr<AssistantTick::Shared> s, kit::SteadyTime next) {
  for (;;) {
    co_await s->clock->sleep_until(next);
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) co_return;
      s->shell->emit("assistant://tick", "null");  // an emission failure is the shell's to drop
    }
    next += kAssistantTickPeriod;
    // After a long stall (a suspended machine) the next tick is a period away, not a burst.
    if (auto now = s->clock->now(); next <= now) next = now + kAssistantTickPeriod;
  }
}

}  // namespace

AssistantTick::AssistantTick(ShellPort& shell, kit::Runtime& runtime, kit::Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->shell = &shell;
  shared_->clock = &clock;
  runtime.spawn(tick_loop(shared_, clock.now() + kAssistantTickPeriod));
}

void AssistantTick::request_stop() {
  std::lock_guard lock(shared_->mu);
  shared_->stopped = true;
}

AssistantTick::~AssistantTick() { request_stop(); }

}  // namespace app
