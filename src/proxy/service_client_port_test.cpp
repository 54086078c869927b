// The client against listeners on 127.0.0.1:17895: a scripted stand-in of the service run by
// the test (as root), nothing at all, and a listener of an ordinary account. Each test runs in
// a network namespace of its own when it can, and holds the port's ctest lock besides.
#include "proxy/service_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ipc/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

int listen_on_service_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ipc::kPort);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until a line feed, the end of the stream or `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A stand-in of the service for one connection: records the request line, waits, answers.
class ScriptedService {
 public:
  ScriptedService(std::string reply, std::chrono::milliseconds delay = 0ms) : fd_(listen_on_service_port()) {
    if (fd_ < 0) return;
    thread_ = std::thread([this, reply = std::move(reply), delay] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      request_ = read_line(c, 5s);
      std::this_thread::sleep_for(delay);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      read_line(c, 2s);  // until the client closes
      ::close(c);
    });
  }
  ~ScriptedService() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string request_;
};

class ClientOnThePort : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::testing::use_private_network();
    fs::create_directories(dir_);
    std::ofstream(dir_ / "token") << kToken << "\n";
    ::setenv("VIRELO_SERVICE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VIRELO_SERVICE_DIR"); }

  kit::testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "service";
};

TEST_F(ClientOnThePort, NothingListeningIsNoAnswerAtOnce) {
  auto before = std::chrono::steady_clock::now();
  auto r = proxy::service_request(ipc::Request::version());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "系统服务未响应");
  EXPECT_NE(r.error().chain().find("Connection refused"), std::string::npos) << r.error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(ClientOnThePort, SendsTheExactEnvelopeAndMapsTheReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "the scripted service must run as the service's account (root)";
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    std::string error;  // outermost message when not ok
  };
  const Case cases[] = {
      {"version", "{\"ok\":true,\"version\":\"1.1.1\",\"protocol\":2,\"log_path\":\"/d/core.log\"}\n", true, ""},
      {"no line feed before the close", "{\"ok\":true}", true, ""},
      {"whitespace around", " \t{\"ok\":true} \r\n", true, ""},
      {"only the first line counts", " \r\n{\"ok\":true}\n", false, "系统服务返回空响应"},
      {"refusal without text", "{\"ok\":false}\n", false, "系统服务返回错误"},
      {"refusal with text", "{\"ok\":false,\"error\":\"配置校验失败：x\",\"running\":true}\n", false, "配置校验失败：x"},
      {"closed without answering", "", false, "系统服务返回空响应"},
      {"only whitespace", " \r\n", false, "系统服务返回空响应"},
      {"not JSON", "hello\n", false, "系统服务响应格式错误"},
      {"no ok", "{\"version\":\"1.1.1\"}\n", false, "系统服务响应格式错误"},
      {"repeated member", "{\"ok\":true,\"ok\":false}\n", false, "系统服务响应格式错误"},
      {"too deep", "{\"ok\":true,\"x\":" + std::string(200, '[') + std::string(200, ']') + "}\n", false,
       "系统服务响应格式错误"},
      {"not UTF-8", "{\"ok\":true,\"version\":\"\xFF\"}\n", false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    ScriptedService svc(c.reply);
    ASSERT_TRUE(svc.listening()) << c.what;
    auto r = proxy::service_request(ipc::Request::schedule_wake(std::nullopt));
    EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? "" : r.error().chain());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error) << c.what << ": " << r.error().chain();
    }
    EXPECT_EQ(svc.request(), std::string("{\"token\":\"") + kToken + "\",\"req\":{\"cmd\":\"schedule_wake\",\"at\":null}}\n")
        << c.what;
  }
  ScriptedService svc("{\"ok\":true,\"version\":\"1.1.1\",\"protocol\":2,\"running\":null}\n");
  auto r = proxy::service_request(ipc::Request::version());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->version, "1.1.1");
  EXPECT_EQ(r->protocol, 2u);
  EXPECT_FALSE(r->running.has_value());
}

TEST_F(ClientOnThePort, ASlowServiceRunsIntoTheTimeLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "the scripted service must run as the service's account (root)";
  ScriptedService svc("{\"ok\":true}\n", 2s);
  auto before = std::chrono::steady_clock::now();
  auto r = proxy::service_request(ipc::Request::stop(), 300ms);
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "系统服务超时");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  // The request had reached the service all the same.
  EXPECT_NE(svc.request().find("\"cmd\":\"stop\""), std::string::npos);
}

TEST_F(ClientOnThePort, AListenerOfAnotherAccountNeverSeesTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as nobody";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    if (!kit::testing::drop_to_nobody()) ::_exit(10);
    int fd = listen_on_service_port();
    if (fd < 0) ::_exit(11);
    (void)!::write(ready[1], "x", 1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) ::_exit(12);  // the client never connected
    int c = ::accept(fd, nullptr, nullptr);
    std::string got = read_line(c, 3s);
    ::_exit(got.empty() ? 0 : 1);
  }
  ::close(ready[1]);
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the foreign listener did not start";
  ::close(ready[0]);
  EXPECT_FALSE(proxy::listener_owned_by_service());
  auto r = proxy::service_request(ipc::Request::start(kit::Json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "系统服务未响应");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the foreign listener received bytes; 1x: it could not run";
}

TEST_F(ClientOnThePort, TheServicesOwnListenerIsRecognised) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's account is root";
  EXPECT_FALSE(proxy::listener_owned_by_service());  // nothing listens
  int fd = listen_on_service_port();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(proxy::listener_owned_by_service());
  ::close(fd);
}

}  // namespace
