/*
 * Moves events from the emitting threads to one ordered delivery, and counts which names a page
 * listens to. A push numbers and queues the event, then schedules a drain unless one is waiting;
 * the drain empties the queue and delivers outside the lock.
 */
#include "shell/events.h"

#include <algorithm>
#include <utility>

namespace shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_' || c == '.';
  });
}

EventQueue::EventQueue(Schedule schedule, Deliver deliver, Flush flush)
    : schedule_(std::move(schedule)), deliver_(std::move(deliver)), flush_(std::move(flush)) {}

std::uint64_t EventQueue::push(std::string name, std::string payload, std::optional<std::string> target) {
  std::uint64_t id;
  bool schedule_now = false;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    queue_.push_back(Event{id, std::move(name), std::move(payload), std::move(target)});
    if (!scheduled_) scheduled_ = schedule_now = true;
  }
  // Called after the lock is released, since drain() takes the same mutex.
  if (schedule_now) schedule_([this] { drain(); });
  return id;
}

void EventQueue::drain() {
  std::deque<Event> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    // Reset together with the swap, so a push from now on schedules its own drain and no event is
    // stranded.
    scheduled_ = false;
  }
  for (const Event& e : batch) deliver_(e);
  if (flush_) flush_();
}

std::uint64_t ListenerRegistry::listen(std::string name) {
  std::uint64_t id = ++next_id_;
  // Counted before the next line moves `name` away.
  by_name_[name] += 1;
  by_id_.emplace(id, std::move(name));
  return id;
}

bool ListenerRegistry::unlisten(std::uint64_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  auto named = by_name_.find(it->second);
  if (--named->second == 0) by_name_.erase(named);
  by_id_.erase(it);
  return true;
}

bool ListenerRegistry::listens(std::string_view name) const { return by_name_.find(name) != by_name_.end(); }

}  // namespace shell
