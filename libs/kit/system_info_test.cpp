/*
 * Checks the name mapping against a table of uname answers, then the finished User-Agent against
 * the table row that matches the running machine.
 */
#include <gtest/gtest.h>

#include "kit/system_info.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace {

// What uname says of a machine, and the names it goes by in the User-Agent.
struct MachineCase {
  const char* sysname;
  const char* machine;
  kit::MachineNames names;
};
const MachineCase kMachines[] = {
    {"Darwin", "arm64", {"macos", "aarch64"}},
    {"Darwin", "x86_64", {"macos", "x86_64"}},
    {"Linux", "x86_64", {"linux", "x86_64"}},
    {"Linux", "aarch64", {"linux", "aarch64"}},
    {"FreeBSD", "amd64", {"freebsd", "amd64"}},
};

TEST(SystemInfo, MachineNamesFromUname) {
  for (const auto& c : kMachines) EXPECT_EQ(kit::machine_names(c.sysname, c.machine), c.names) << c.sysname << " " << c.machine;
}

TEST(SystemInfo, UserAgentNamesThisMachine) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const MachineCase* row = nullptr;
  for (const auto& c : kMachines)
    if (std::string_view(u.sysname) == c.sysname && std::string_view(u.machine) == c.machine) row = &c;
  // A machine without a row stops the test here, before row is dereferenced. The expected names
  // come from the table and not from machine_names, so a wrong mapping cannot confirm itself.
  ASSERT_NE(row, nullptr) << "add " << u.sysname << " " << u.machine << " to the table";
  EXPECT_EQ(kit::user_agent("1.1.1"), "Virelo/1.1.1 (" + row->names.system + "; " + row->names.processor + ")");
}

}  // namespace
