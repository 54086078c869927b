#include "backend/text.h"

#include <gtest/gtest.h>

#include "backend/system_info.h"

#include <sys/utsname.h>

namespace {

TEST(SystemInfo, UserAgentNamesThisMachine) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  std::string sys = u.sysname;
  for (char& c : sys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sys == "darwin") sys = "macos";
  std::string cpu = u.machine;
  if (cpu == "arm64") cpu = "aarch64";
  EXPECT_EQ(backend::user_agent("1.1.1"), "Virelo/1.1.1 (" + sys + "; " + cpu + ")");
  EXPECT_EQ(backend::kManifestPlatform, "aarch64-apple-darwin");
}

}  // namespace
