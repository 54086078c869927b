// The client's checks before it opens a connection: no fixed port is touched here.
#include "proxy/service_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "ipc/test_support.h"

namespace {

namespace fs = std::filesystem;

class ClientFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    ::setenv("VIRELO_SERVICE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VIRELO_SERVICE_DIR"); }
  void write(const std::string& name, const std::string& bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; }

  kit::testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "service";
};

TEST_F(ClientFiles, TokenFileProblemsStopTheCallBeforeAnyConnection) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* message;
    bool has_cause;
  };
  const Case cases[] = {
      {"no token file", [] {}, "系统服务未安装或未启动", true},
      {"token path is a directory", [&] { fs::create_directory(dir_ / "token"); }, "系统服务未安装或未启动", true},
      {"token not UTF-8", [&] { write("token", "\xFF\xFE"); }, "系统服务未安装或未启动", true},
      {"empty token", [&] { write("token", ""); }, "系统服务 token 为空", false},
      {"whitespace token", [&] { write("token", " \n\t\r\n"); }, "系统服务 token 为空", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "token");
    c.arrange();
    auto r = proxy::service_request(ipc::Request::version(), proxy::kServiceRequestLimit);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().messages().size() > 1, c.has_cause) << c.what << ": " << r.error().chain();
  }
}

TEST_F(ClientFiles, AnotherDirectoryThanTheServicesIsNotInstalled) {
  EXPECT_FALSE(proxy::service_installed());
  write("virelo-service", "");
  EXPECT_TRUE(proxy::service_installed());
  fs::remove(dir_ / "virelo-service");
  write("token", "abc");
  EXPECT_TRUE(proxy::service_installed());
  ::setenv("VIRELO_SERVICE_DIR", (tmp_ / "elsewhere").c_str(), 1);
  EXPECT_FALSE(proxy::service_installed());
  auto r = proxy::service_request(ipc::Request::status());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "系统服务未安装或未启动");
}

TEST(AdminWords, CarryTheServiceDirectoryToTheRootCommand) {
  ::unsetenv("VIRELO_SERVICE_DIR");
  EXPECT_EQ(proxy::service_admin_words("/Applications/V.app/virelo-service", {"install", "/x/sing-box"}),
            (std::vector<std::string>{"/Applications/V.app/virelo-service", "install", "/x/sing-box"}));
  ::setenv("VIRELO_SERVICE_DIR", "/tmp/a b'c", 1);
  EXPECT_EQ(proxy::service_admin_words("/p/virelo-service", {"uninstall"}),
            (std::vector<std::string>{"/usr/bin/env", "VIRELO_SERVICE_DIR=/tmp/a b'c", "/p/virelo-service", "uninstall"}));
  ::unsetenv("VIRELO_SERVICE_DIR");
}

TEST(Limits, AreThoseOfTheCallers) {
  EXPECT_EQ(proxy::kServiceRequestLimit, std::chrono::seconds{30});
  EXPECT_EQ(proxy::kExitWakeCancelLimit, std::chrono::seconds{3});
}

}  // namespace
