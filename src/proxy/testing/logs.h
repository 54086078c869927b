// Helpers for proxy control's tests: the kit's temporary directory and a logger that keeps
// every record so tests can assert what was logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kit/testing/testing.h"

namespace proxy::testing {

using kit::testing::TempDir;

// Installs (once per process) a logger that keeps "LEVEL message" lines.
void capture_logs();
std::vector<std::string> logged();
void clear_logged();
bool logged_contains(const std::string& fragment);

}  // namespace proxy::testing
