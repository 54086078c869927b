#include "proxy/clash.h"

#include <atomic>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fs.h"

#include "kit/runtime.h"
#include "kit/testing/testing.h"

namespace proxy {
namespace {

using kit::Json;
using namespace std::chrono_literals;

// A loopback server that answers each connection with the next canned reply (raw bytes) and
// records the requests. A reply of std::nullopt holds the connection open without answering.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::optional<std::string>> replies) : replies_(std::move(replies)) {
    listener_.emplace([this](int c) { serve(c); });
  }
  ~CannedServer() {
    listener_.reset();
    for (int c : held_) ::close(c);
  }
  std::uint16_t port() const { return listener_->port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(int c) {
    const std::size_t i = next_++;
    if (i >= replies_.size()) {  // no reply left: the connection waits unanswered
      held_.push_back(c);
      return;
    }
    std::string req;
    char buf[4096];
    // Read the head, then as much body as Content-Length says.
    for (;;) {
      auto end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t need = 0;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) need = std::stoul(req.substr(cl + 16));
        if (req.size() >= end + 4 + need) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (!replies_[i]) {
      held_.push_back(c);
      return;
    }
    (void)!::write(c, replies_[i]->data(), replies_[i]->size());
    ::close(c);
  }
  std::vector<std::optional<std::string>> replies_;
  std::size_t next_ = 0;  // touched only by the accept loop
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::optional<kit::testing::LoopbackListener> listener_;  // last: its thread uses the members above
};

template <typename T>
T run(boost::asio::awaitable<T> task) {
  kit::Runtime rt(1, 1);
  return kit::testing::run_to_completion(rt, std::move(task));
}

std::string http(const std::string& status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + headers + "\r\n" + body;
}

TEST(ClashResponse, Table) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<Json> value;  // success
    std::string error;          // outermost message on failure
  } cases[] = {
      {"204 empty", http("204 No Content", ""), Json(nullptr), ""},
      {"200 json", http("200 OK", R"({"a":1})"), Json{{"a", 1}}, ""},
      {"plus status", "HTTP/1.1 +200 OK\r\n\r\n[]", Json::array(), ""},
      {"chunked any case", http("200 OK", "3;ext=1\r\n{\"a\r\n4\r\n\":2}\r\n0\r\n\r\n", "TRANSFER-encoding: Chunked\r\n"),
       Json{{"a", 2}}, ""},
      {"chunk without end", http("200 OK", "2\r\n{}\r\n", "Transfer-Encoding: chunked\r\n"), std::nullopt, "chunk 格式错误"},
      {"chunk no crlf", http("200 OK", "2", "Transfer-Encoding: chunked\r\n"), std::nullopt, "chunk 格式错误"},
      {"chunk bad size", http("200 OK", "zz\r\n{}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n"), std::nullopt, "chunk 长度错误"},
      {"chunk lone sign", http("200 OK", "+\r\n", "Transfer-Encoding: chunked\r\n"), std::nullopt, "chunk 长度错误"},
      {"chunk short", http("200 OK", "10\r\n{}\r\n", "Transfer-Encoding: chunked\r\n"), std::nullopt, "chunk 数据不完整"},
      {"no blank line", "HTTP/1.1 200 OK\r\nX: y\r\n", std::nullopt, "响应格式错误"},
      {"head not utf8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", std::nullopt, "响应头不是 UTF-8"},
      {"bad status", "HTTP/1.1 abc\r\n\r\n", std::nullopt, "响应状态行错误: HTTP/1.1 abc"},
      {"no status", "HTTP/1.1\r\n\r\n", std::nullopt, "响应状态行错误: HTTP/1.1"},
      {"status too big", "HTTP/1.1 70000 X\r\n\r\n", std::nullopt, "响应状态行错误: HTTP/1.1 70000 X"},
      {"401", http("401 Unauthorized", R"({"message":"Unauthorized"})"), std::nullopt, "内核 API 鉴权失败"},
      {"500 empty", http("500 Internal", ""), std::nullopt, "内核 API GET /proxies: 500"},
      {"404 trimmed", http("404 Not Found", "  not here \n"), std::nullopt, "内核 API GET /proxies: not here"},
      {"bad json", http("200 OK", "{nope"), std::nullopt, "内核 API 返回了无效 JSON"},
      {"line without colon", "HTTP/1.1 200 OK\r\njunk line\r\n\r\n1", Json(1), ""},
  };
  for (const auto& c : cases) {
    auto r = parse_clash_response("GET", "/proxies", c.raw);
    if (c.value) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
      EXPECT_EQ(*r, *c.value) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ClashRequest, RequestHeadAsWritten) {
  CannedServer srv({http("200 OK", "{}"), http("204 No Content", ""), http("200 OK", "{}")});
  ClashClient c{"sekrit", srv.port()};
  ASSERT_TRUE(run(clash_request(2s, c, "GET", "/version")));
  ASSERT_TRUE(run(clash_request(2s, c, "DELETE", "/connections")));
  ASSERT_TRUE(run(clash_request(2s, c, "PUT", "/proxies/PROXY", std::string(R"({"name":"a"})"))));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer sekrit\r\n"
                                 "Connection: close\r\nAccept: application/json\r\n\r\n",
                                 srv.port()));
  EXPECT_NE(reqs[1].find("Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(reqs[2].ends_with("Content-Length: 12\r\n\r\n{\"name\":\"a\"}"));
}

TEST(ClashRequest, NobodyListeningIsNotReady) {
  CannedServer srv({});
  std::uint16_t port = srv.port();
  { CannedServer gone({}); }
  port = kit::testing::free_port();  // a port with no listener
  auto r = run(clash_request(2s, {"s", port}, "GET", "/version"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "内核 API 未就绪");
  EXPECT_GE(r.error().messages().size(), 2u);
}

TEST(ClashRequest, SilentCoreTimesOut) {
  CannedServer srv({std::nullopt});
  auto start = std::chrono::steady_clock::now();
  auto r = run(clash_request(300ms, {"s", srv.port()}, "GET", "/version"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "内核 API 超时");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ClashCalls, VersionFallsBackToQuestionMark) {
  CannedServer srv({http("200 OK", R"({"version":"sing-box 1.2.3","premium":true})"), http("200 OK", R"({"v":1})"),
                    http("200 OK", R"({"version":7})")});
  ClashClient c{"s", srv.port()};
  EXPECT_EQ(*run(clash_version(c)), "sing-box 1.2.3");
  EXPECT_EQ(*run(clash_version(c)), "?");
  EXPECT_EQ(*run(clash_version(c)), "?");
}

TEST(ClashCalls, ProxiesInfo) {
  Json answer = Json::parse(R"({"proxies":{
    "PROXY":{"type":"Selector","now":"a","all":["AUTO","a","b","c",5,"d"]},
    "AUTO":{"type":"URLTest","now":"b"},
    "a":{"history":[{"delay":10},{"delay":42}]},
    "b":{"history":[{"delay":0}]},
    "c":{"history":[]},
    "d":{"history":[{"delay":-3}]}}})");
  auto info = proxies_info_from(answer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->node, "a");
  EXPECT_EQ(info->auto_now, "b");
  std::vector<NodeInfo> want = {{"a", 42}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}};
  EXPECT_EQ(info->nodes, want);

  EXPECT_EQ(proxies_info_from(Json::object()).error().message(), "proxies 字段缺失");
  EXPECT_EQ(proxies_info_from(Json::parse(R"({"proxies":{}})")).error().message(), "没有 PROXY 组");
  auto bare = proxies_info_from(Json::parse(R"({"proxies":{"PROXY":1}})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->node);
  EXPECT_TRUE(bare->nodes.empty());
}

TEST(ClashCalls, FetchProxiesServerError) {
  CannedServer srv({http("500 Internal Server Error", "")});
  auto r = run(fetch_proxies({"s", srv.port()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "内核 API GET /proxies: 500");
}

TEST(ClashCalls, ModeCheck) {
  EXPECT_TRUE(check_mode_answer(Json::parse(R"({"mode":"rule","mode-list":["Rule"]})"), "Rule"));
  auto bad = check_mode_answer(Json::parse(R"({"mode":"Rule","mode-list":["Rule",1,"Direct"]})"), "Global");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(内核没有切到 Global：它现在是 Rule，认识的模式是 ["Rule", "Direct"])");
  auto none = check_mode_answer(Json(nullptr), "Rule");
  EXPECT_EQ(none.error().message(), "内核没有切到 Rule：它现在是 ?，认识的模式是 []");
}

TEST(ClashCalls, SetModePatchesThenConfirms) {
  CannedServer srv({http("204 No Content", ""), http("200 OK", R"({"mode":"global","mode-list":["Rule","Global"]})")});
  ASSERT_TRUE(run(set_core_mode({"s", srv.port()}, true)));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("PATCH /configs HTTP/1.1\r\n"));
  EXPECT_TRUE(reqs[0].ends_with("\r\n\r\n{\"mode\":\"Global\"}"));
  EXPECT_TRUE(reqs[1].starts_with("GET /configs HTTP/1.1\r\n"));
}

TEST(ClashCalls, TotalsAndDelays) {
  CannedServer srv({http("200 OK", R"({"uploadTotal":12,"downloadTotal":-4,"connections":[]})"),
                    http("200 OK", R"({"a":31,"b":0,"c":"x","d":-1})")});
  ClashClient c{"s", srv.port()};
  auto t = run(connection_totals(c));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->up, 12u);
  EXPECT_EQ(t->down, 0u);
  auto d = run(group_delay_test(c, 5000, "https://t.example/gen_204"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::map<std::string, std::uint64_t>{{"a", 31}}));
  EXPECT_TRUE(srv.requests()[1].starts_with(
      "GET /group/PROXY/delay?url=https%3A%2F%2Ft.example%2Fgen_204&timeout=5000 HTTP/1.1\r\n"));
}

TEST(EncodePathSegment, UnreservedStayEverythingElseEncoded) {
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_path_segment("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(encode_path_segment("香港 01"), "%E9%A6%99%E6%B8%AF%2001");
}

}  // namespace
}  // namespace proxy
