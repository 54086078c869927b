// A value behind its own mutex. The lock is held only to copy the value in or out or to change
// it briefly, never across a wait, a blocking call or another lock, so any thread may read or
// replace the value at any time.
//
// Who touches what: each owner documents its writers where it declares the value (AppState for
// the settings, the account and the profile; proxy control for the connection state and the
// application-run core). Readers take a snapshot; writers call set, or with/update to change
// one member in place.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kit {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T snapshot() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // Runs f on the value under the mutex. Keep f short: no I/O, no waiting, no other lock.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

  // The optional form: runs f on the held value only when there is one; returns whether there was.
  template <typename F>
    requires is_optional<T>::value
  bool read(F&& f) const {
    std::lock_guard lock(mu_);
    if (!value_) return false;
    std::forward<F>(f)(*value_);
    return true;
  }
  template <typename F>
    requires is_optional<T>::value
  bool update(F&& f) {
    std::lock_guard lock(mu_);
    if (!value_) return false;
    std::forward<F>(f)(*value_);
    return true;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A value that may be absent, such as the account before an enrolment code is imported.
template <typename T>
using GuardedOptional = Guarded<std::optional<T>>;

}  // namespace kit
