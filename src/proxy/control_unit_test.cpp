// The small helpers of the connect sequence.
#include "proxy/connect_steps.h"
#include "proxy/proxy.h"

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "kit/fs.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/rulesets.h"
#include "proxy/testing/logs.h"
#include "proxy/types.h"

namespace proxy {
namespace {

TEST(MixedPort, ZeroStartsTheSearchAt17890) {
  EXPECT_EQ(mixed_port_search_start(0), 17890);
  EXPECT_EQ(mixed_port_search_start(18080), 18080);
  EXPECT_EQ(mixed_port_search_start(1), 1);
}

TEST(PickFreePort, SkipsATakenPortAndFallsBackToTheStart) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t taken = ntohs(a.sin_port);
  if (taken < 65535) {
    std::uint16_t got = pick_free_port(taken);
    EXPECT_GT(got, taken);
    EXPECT_LT(got, taken + 64);
  }
  EXPECT_EQ(pick_free_port(65535), 65535);  // nothing above to try
  ::close(fd);
}

TEST(Session, WrittenWithTheThreeMembersOwnerOnly) {
  testing::TempDir d;
  auto path = session_path(d.path());
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(save_session(path, {17891, "0123456789abcdef0123456789abcdef", 17890}));
  EXPECT_EQ(*kit::read_file(path),
            "{\n  \"api_port\": 17891,\n  \"api_secret\": \"0123456789abcdef0123456789abcdef\",\n  \"mixed_port\": 17890\n}\n");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = parse_session(*kit::read_file(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->api_port, 17891);
  EXPECT_EQ(back->mixed_port, 17890);
}

TEST(Session, ReaderNeedsExactlyTheThreeMembers) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"api_port":1,"api_secret":"s","mixed_port":2,"extra":true})", ""},
      {R"({"api_port":1,"api_secret":"s"})", "missing field `mixed_port`"},
      {R"({"api_port":1,"api_port":2,"api_secret":"s","mixed_port":2})", "duplicate"},
      {R"({"api_port":70000,"api_secret":"s","mixed_port":2})", "api_port"},
      {R"({"api_port":1,"api_secret":5,"mixed_port":2})", "api_secret"},
      {R"([1,2,3])", "struct Session"},
  };
  for (const auto& c : cases) {
    auto s = parse_session(c.text);
    if (!*c.error) {
      EXPECT_TRUE(s) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_NE(s.error().chain().find(c.error), std::string::npos) << c.text << ": " << s.error().chain();
    }
  }
}

TEST(CoreLogTail, LastLinesOfTheServiceCoreLogPrefixed) {
  testing::TempDir d;
  EXPECT_TRUE(core_log_tail(d.path(), 6).empty());
  std::ofstream(d.path() / "core.log") << "a\nb\r\nc\nd\n";
  EXPECT_EQ(core_log_tail(d.path(), 2), (std::vector<std::string>{"[core] c", "[core] d"}));
  EXPECT_EQ(core_log_tail(d.path(), 10).size(), 4u);
  std::ofstream(d.path() / "core.log") << "bad \xff\n";
  EXPECT_TRUE(core_log_tail(d.path(), 6).empty());
}

TEST(UserAgent, NamesVersionSystemAndProcessor) {
  // This machine as uname names it, and the User-Agent it must give.
  struct Case {
    const char* sysname;
    const char* machine;
    const char* user_agent;
  } cases[] = {
      {"Linux", "x86_64", "Virelo/1.2.3 (linux; x86_64)"},
      {"Linux", "aarch64", "Virelo/1.2.3 (linux; aarch64)"},
      {"Darwin", "arm64", "Virelo/1.2.3 (macos; aarch64)"},
      {"Darwin", "x86_64", "Virelo/1.2.3 (macos; x86_64)"},
  };
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const Case* row = nullptr;
  for (const auto& c : cases)
    if (std::string_view(u.sysname) == c.sysname && std::string_view(u.machine) == c.machine) row = &c;
  ASSERT_NE(row, nullptr) << "add " << u.sysname << " " << u.machine << " to the table";
  EXPECT_EQ(rule_set_user_agent("1.2.3"), row->user_agent);
}

}  // namespace
}  // namespace proxy
