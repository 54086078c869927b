# The build's switches and the one decision they feed: whether this is a test build. Included
# by the top CMakeLists.txt before any folder, and alone by the probe in
# scripts/build-flags-probe, which scripts/build-flags-test configures with each script's
# arguments: every switch is declared here, so the probe sees the defaults the tree sees, and
# this file needs no compiler, so that check takes a moment however busy the machine is.

option(VIRELO_TESTS "Build the tests" ON)
option(VIRELO_BENCH "Build the benchmarks" ON)
option(VIRELO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# Test-only commands for the end-to-end tests; they answer only when VIRELO_AUTOMATION=1 as well.
# Off unless asked for, so a product build has none; scripts/test's build turns it on.
option(VIRELO_AUTOMATION_COMMANDS "Build the test-only automation commands" OFF)
option(VIRELO_AGENT_OFFLINE "Write the agent's outside-network features off" OFF)

# A test build switches off the agent's features that reach public hosts at start-up; the build
# scripts/run makes, like a release, writes the agent's configuration without those lines. A
# test build is one with the automation commands or the sanitizers (or VIRELO_AGENT_OFFLINE
# named); building the tests alone does not make one, since scripts/run builds them too.
if(VIRELO_AGENT_OFFLINE OR VIRELO_AUTOMATION_COMMANDS OR VIRELO_SANITIZE)
  set(VIRELO_TEST_BUILD ON)
else()
  set(VIRELO_TEST_BUILD OFF)
endif()
