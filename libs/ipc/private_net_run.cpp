// Runs a program in a network namespace of its own with loopback up. Tests that bind the fixed
// service port run under it, so that two runs at once (from this checkout or another on the
// same machine) never meet each other's service.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ipc/test_support.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  if (!ipc::testing::use_private_network()) {
    std::fprintf(stderr, "%s: cannot enter a network namespace of its own (%s); this test needs root\n", argv[0],
                 std::strerror(errno));
    return 125;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 127;
}
