// The start-up benchmark (bench/shell/startup.mjs): with VIRELO_BENCH_STARTUP=1 each step of a
// start prints "startup step NAME MS" to stderr, MS being the wall clock in milliseconds, which
// the benchmark lines up with the moment it started the process to tell where the time goes.
// Header-only, so that the benchmark's bare WebKitGTK floor prints the same lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace shell {

inline bool startup_marks_on() {
  static const bool on = [] {
    const char* v = std::getenv("VIRELO_BENCH_STARTUP");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

inline void startup_mark(std::string_view step) {
  if (!startup_marks_on()) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  std::fprintf(stderr, "startup step %.*s %.3f\n", static_cast<int>(step.size()), step.data(),
               static_cast<double>(us) / 1000.0);
  std::fflush(stderr);
}

}  // namespace shell
