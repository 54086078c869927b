// The connection handling in-process: a real listener on a free loopback port, the real accept
// loop and handlers, raw bytes from the test.
#include "service/run_loop.h"

#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/protocol.h"
#include "service/test_util.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using service::testing::raw_exchange;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<service::ServiceState>(fx_.dir(), kToken, kit::real_clock());
    tcp::acceptor acc(rt_.io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acc.local_endpoint().port();
    rt_.spawn(service::accept_loop(rt_, std::move(acc), state_, 500ms));
  }

  std::string ask(const std::string& bytes, bool close_write = true) { return raw_exchange(port_, bytes, close_write); }
  std::string envelope(const std::string& token, const std::string& req) {
    return R"({"token":")" + token + R"(","req":)" + req + "}\n";
  }

  service::testing::ServiceDirFixture fx_;
  kit::Runtime rt_{2, 8};
  std::shared_ptr<service::ServiceState> state_;
  std::uint16_t port_ = 0;
};

TEST_F(Connections, BadInputGetsItsAnswerAndServingGoesOn) {
  const std::string over_limit =
      R"({"token":")" + std::string(kToken) + R"(","req":{"cmd":"status","pad":")" + std::string(5 << 20, 'a') + "\"}}\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool close_write;
    std::string reply_prefix;
  };
  const Case cases[] = {
      {"not JSON", "hello there\n", true, R"({"ok":false,"error":"请求格式错误: parse error)"},
      {"unknown kind", envelope(kToken, R"({"cmd":"restart"})"), true,
       R"({"ok":false,"error":"请求格式错误: unknown variant `restart`, expected one of `version`, `status`, `start`, `stop`, `schedule_wake`"})"
       "\n"},
      {"over the size limit", over_limit, true, R"({"ok":false,"error":"请求格式错误: )"},
      {"not UTF-8", "{\"token\":\"\xFF\"}\n", true, "{\"ok\":false,\"error\":\"读取请求超时\"}\n"},
      {"closed without a byte", "", true, R"({"ok":false,"error":"请求格式错误: )"},
      {"half a line, then closed", R"({"token":"abc",)", true, R"({"ok":false,"error":"请求格式错误: )"},
      {"nothing within the read limit", "", false, "{\"ok\":false,\"error\":\"读取请求超时\"}\n"},
      {"wrong token", envelope("0123456789ABCDEF0123456789ABCDEF", R"({"cmd":"status"})"), true,
       "{\"ok\":false,\"error\":\"token 不匹配\"}\n"},
      {"token with spaces", envelope(std::string(" ") + kToken, R"({"cmd":"status"})"), true,
       "{\"ok\":false,\"error\":\"token 不匹配\"}\n"},
      {"empty token", envelope("", R"({"cmd":"stop"})"), true, "{\"ok\":false,\"error\":\"token 不匹配\"}\n"},
      {"missing token", "{\"req\":{\"cmd\":\"status\"}}\n", true,
       "{\"ok\":false,\"error\":\"请求格式错误: missing field `token`\"}\n"},
      {"a malformed line is refused before the token is looked at", envelope("wrong", R"({"cmd":"nope"})"), true,
       R"({"ok":false,"error":"请求格式错误: unknown variant `nope`)"},
  };
  for (const auto& c : cases) {
    std::string reply = ask(c.bytes, c.close_write);
    EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << c.what << "\n got: " << reply.substr(0, 300);
    EXPECT_TRUE(reply.ends_with("}\n")) << c.what;
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << c.what;
    // The service goes on serving after each.
    EXPECT_EQ(ask(envelope(kToken, R"({"cmd":"stop"})")), "{\"ok\":true,\"running\":false}\n") << c.what;
  }
  // Nothing was run for the refused requests, and nothing of them was logged.
  EXPECT_EQ(fx_.log().find("core"), std::string::npos);
}

TEST_F(Connections, AcceptsWhitespaceAroundTheLineAndKeepsTheSendingSideOpen) {
  std::string line = std::string("  \t") + R"({"req":{"cmd":"status"},"token":")" + kToken + "\"}\r\n";
  std::string reply = ask(line, /*close_write=*/false);
  EXPECT_EQ(reply, "{\"ok\":true,\"running\":false,\"log_path\":\"" + (fx_.dir() / "core.log").string() + "\"}\n");
}

TEST_F(Connections, VersionWithoutACore) {
  std::string reply = ask(envelope(kToken, R"({"cmd":"version"})"));
  EXPECT_EQ(reply, "{\"ok\":true,\"version\":\"1.1.1\",\"protocol\":2,\"log_path\":\"" +
                       (fx_.dir() / "core.log").string() + "\"}\n");
}

TEST_F(Connections, ASlowStartDoesNotHoldUpAStatus) {
  // A core whose check takes a while; the status on a second connection must not wait for it.
  fx_.install_script_core(R"(if [ "$1" = check ]; then sleep 2; exit 1; fi; exit 0)");
  auto start = std::async(std::launch::async, [&] { return ask(envelope(kToken, R"({"cmd":"start","config":{}})")); });
  ASSERT_TRUE(kit::testing::poll_until([&] { return std::filesystem::exists(fx_.dir() / "config.json"); }, 5s));
  std::string status = ask(envelope(kToken, R"({"cmd":"status"})"));
  EXPECT_TRUE(status.starts_with("{\"ok\":true,\"running\":false")) << status;
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the status waited for the start";
  EXPECT_TRUE(start.get().starts_with("{\"ok\":false,\"error\":\"配置校验失败：")) << "check refused";
}

TEST(Token, ComparedExactly) {
  EXPECT_TRUE(service::tokens_equal(kToken, kToken));
  EXPECT_FALSE(service::tokens_equal(kToken, "0123456789abcdef0123456789abcdeF"));
  EXPECT_FALSE(service::tokens_equal(kToken, std::string(kToken) + " "));
  EXPECT_FALSE(service::tokens_equal(kToken, ""));
  EXPECT_FALSE(service::tokens_equal("", kToken));
  EXPECT_TRUE(service::tokens_equal("", ""));
}

TEST(Token, FreshAtEveryStartAndLowerCaseHex) {
  std::string a = service::make_token(), b = service::make_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

TEST(Token, FileIsRootAndClientGroupOnlyFromTheStart) {
  kit::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  auto path = tmp / "token";
  // A previous run's file with looser bits must not pass them on.
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("old-token", f);
    std::fclose(f);
    ::chmod(path.c_str(), 0666);
  }
  ASSERT_TRUE(service::write_token(path, kToken));
  EXPECT_EQ(kit::testing::slurp(path), kToken);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "token.tmp"));
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
    if (group* g = ::getgrnam(service::client_group_name().c_str())) {
      EXPECT_EQ(st.st_gid, g->gr_gid);
    }
    // An account outside the client group cannot read it.
    int rc = kit::testing::run_as_nobody([&] {
      FILE* f = std::fopen(path.c_str(), "r");
      return f ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
