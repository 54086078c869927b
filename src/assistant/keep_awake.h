// Keeping the machine and the application awake for scheduled tasks:
// - KeepAwake: the one `caffeinate -i -s -w <our pid>` child of the assistant, held while a
//   task is about to run or running. "-w" ends it with us, so a crash leaves nothing behind.
// - ActivityRegistry: one process activity, held while any owner ("tasks", "remote") wants
//   it, that keeps the system from napping the application. Linux has no such thing, so the
//   backend there does nothing; the owners are kept all the same.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kit/error.h"
#include "kit/process.h"

namespace assistant {

struct KeepAwake;

// On: starts the child unless one is held ("caffeinate：…" when it cannot start, and none is
// kept). Off: takes the child out and ends it; nothing without one.
kit::Status assistant_keep_awake(KeepAwake& state, bool on);
// Kills and reaps the child, ignoring errors (it may have ended already).
void release_keep_awake(std::optional<kit::Process> child);
// Takes the child out of the state under its mutex.
std::optional<kit::Process> take_keep_awake(KeepAwake& state);

// How an activity is begun and ended on this system; the token is opaque.
struct ActivityBackend {
  std::function<void*()> begin;
  std::function<void(void*)> end;
};
// The backend of this system (on Linux: a token that stands for nothing).
ActivityBackend system_activity_backend();

class ActivityRegistry {
 public:
  explicit ActivityRegistry(ActivityBackend backend);
  // Adds or removes the owner (not counted: one off ends any number of ons), then begins or
  // ends the activity so that it is held exactly while some owner is in the set.
  void hold(const std::string& owner, bool on);
  bool held() const;
  std::set<std::string> owners() const;

 private:
  ActivityBackend backend_;
  mutable std::mutex mu_;
  std::set<std::string> owners_;
  void* token_ = nullptr;
  bool has_token_ = false;
};

// The scheduled tasks' state: the keep-awake child, whether a wake-up this run asked the
// service for may still be scheduled (so the exit path knows whether to cancel it), the
// process activity and the lock of the task list's file (a load that sets a corrupt file aside
// must not rename a list that a save has just put in its place).
struct KeepAwake {
  std::mutex mu;
  std::optional<kit::Process> child;  // guarded by mu
  std::atomic<bool> wake_pending{false};
  ActivityRegistry activity{system_activity_backend()};
  std::mutex tasks_file_lock;
};

}  // namespace assistant
