// Helpers for tests of the service channel: a private network namespace (so that tests which
// need the fixed port 17895 never meet another run's service). Temporary folders, waits and
// children dropped to nobody come from the kit's testing library, which this header brings.
#pragma once

#include <filesystem>
#include <string>

#include "kit/testing/testing.h"

namespace ipc::testing {

// Moves the process into a network namespace of its own with the loopback interface up. Call
// before any thread starts (the namespace is per thread, and threads and children created
// afterwards inherit it). Later calls do nothing. False when not permitted (not root); the
// test then shares the machine's loopback and relies on its ctest resource lock.
bool use_private_network();

}  // namespace ipc::testing
