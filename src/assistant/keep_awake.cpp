#include "assistant/keep_awake.h"

#include <unistd.h>

#include <fmt/format.h>

#include "kit/paths.h"

namespace assistant {

std::optional<kit::Process> take_keep_awake(KeepAwake& state) {
  std::lock_guard lock(state.mu);
  std::optional<kit::Process> child = std::move(state.child);
  state.child.reset();
  return child;
}

void release_keep_awake(std::optional<kit::Process> child) {
  if (!child) return;
  child->kill();  // SIGKILL and reap; an ended child is only reaped
}

kit::Status assistant_keep_awake(KeepAwake& state, bool on) {
  if (!on) {
    release_keep_awake(take_keep_awake(state));
    return {};
  }
  // The mutex is held across the start, so two calls cannot start two children.
  std::lock_guard lock(state.mu);
  if (state.child) return {};
  kit::ProcessOptions o;
  o.program = platform::system_path("/usr/bin/caffeinate").string();
  o.args = {"-i", "-s", "-w", std::to_string(::getpid())};
  o.capture_stdout = false;
  o.capture_stderr = false;
  auto child = kit::Process::spawn(o);
  if (!child) return kit::fail(fmt::format("caffeinate：{}", child.error().chain()));
  state.child = std::move(*child);
  return {};
}

ActivityBackend system_activity_backend() {
  // Nothing naps a Linux application; the token only marks that one is held.
  static int marker = 0;
  return ActivityBackend{[] { return static_cast<void*>(&marker); }, [](void*) {}};
}

ActivityRegistry::ActivityRegistry(ActivityBackend backend) : backend_(std::move(backend)) {}

void ActivityRegistry::hold(const std::string& owner, bool on) {
  std::lock_guard lock(mu_);
  if (on) owners_.insert(owner);
  else owners_.erase(owner);
  if (owners_.empty() && has_token_) {
    backend_.end(token_);
    token_ = nullptr;
    has_token_ = false;
  } else if (!owners_.empty() && !has_token_) {
    token_ = backend_.begin();
    has_token_ = true;
  }
}

bool ActivityRegistry::held() const {
  std::lock_guard lock(mu_);
  return has_token_;
}

std::set<std::string> ActivityRegistry::owners() const {
  std::lock_guard lock(mu_);
  return owners_;
}


}  // namespace assistant
