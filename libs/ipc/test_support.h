// Helpers for tests of the service channel: a private network namespace (so that tests which
// need the fixed port 17895 never meet another run's service), private directories, and
// children that drop to an ordinary account.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "kit/testing/testing.h"

namespace ipc::testing {

// Moves the process into a network namespace of its own with the loopback interface up. Call
// before any thread starts (the namespace is per thread, and threads and children created
// afterwards inherit it). Later calls do nothing. False when not permitted (not root); the
// test then shares the machine's loopback and relies on its ctest resource lock.
bool use_private_network();

using kit::testing::TempDir;

// Runs fn in a forked child that has dropped to nobody (uid and gid 65534, no supplementary
// groups); returns the child's exit status, or -1 when it did not exit normally. fn must only
// do what is safe after fork in a test (no threads).
int run_as_nobody(const std::function<int()>& fn);

// Polls pred every 10 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
  return kit::testing::poll_until(pred, limit);
}

// The whole content of a file, "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

}  // namespace ipc::testing
