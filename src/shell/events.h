// Events to the pages: emitted from any thread, delivered on the main thread in emission order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.h"

namespace shell {

// 1 to 128 characters of A-Z, a-z, 0-9 and "-", "/", ":", "_", ".".
bool is_valid_event_name(std::string_view name);

struct Event {
  std::uint64_t id = 0;               // emission serial, from 1, in emission order
  std::string name;
  std::string payload;                // JSON text, delivered as it stands
  std::optional<std::string> target;  // a window label; none = every window
};

// One queue for the whole process, so events from all threads keep one order.
// Threads: push() from any thread; drain() only on the thread the schedule callback runs its
// argument on (the main thread). `mu_` guards the queue and the scheduled flag; delivery runs
// without the lock, so a delivery may push further events.
class EventQueue {
 public:
  // Asks the main thread to call the given function soon, without waiting for it.
  using Schedule = std::function<void(std::function<void()>)>;
  using Deliver = std::function<void(const Event&)>;
  // Called after each drained batch, so a display can hand a window all of it at once.
  using Flush = std::function<void()>;

  EventQueue(Schedule schedule, Deliver deliver, Flush flush = {});

  // Queues an event and returns its serial. At most one drain is scheduled at a time.
  std::uint64_t push(std::string name, std::string payload_json, std::optional<std::string> target);
  // Delivers every event queued so far, in order.
  void drain();

 private:
  Schedule schedule_;
  Deliver deliver_;
  Flush flush_;
  std::mutex mu_;
  std::deque<Event> queue_;
  std::uint64_t next_id_ = 0;
  bool scheduled_ = false;
};

// The event names one page listens to. Main thread only.
class ListenerRegistry {
 public:
  std::uint64_t listen(std::string name);
  // False when no such listener exists.
  bool unlisten(std::uint64_t id);
  // Asked once per event and window: a lookup, not a walk over every listener.
  bool listens(std::string_view name) const;
  void clear() {
    by_id_.clear();
    by_name_.clear();
  }
  std::size_t size() const { return by_id_.size(); }

 private:
  std::map<std::uint64_t, std::string> by_id_;
  std::map<std::string, int, std::less<>> by_name_;  // listeners per name
  std::uint64_t next_id_ = 0;
};

}  // namespace shell
