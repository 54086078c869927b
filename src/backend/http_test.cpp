#include "net/http.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/testing/testing.h"

#include "backend/testing/loopback.h"
#include "kit/process.h"
#include "kit/ui_thread.h"

namespace {

using namespace std::chrono_literals;
using backend::testing::CannedReply;
using backend::testing::CountingListener;
using backend::testing::http_response;
using backend::testing::LoopbackServer;
using backend::testing::RawRequest;
using backend::testing::RefusingPort;
using backend::testing::TestProxy;

CannedReply ok(const std::string& body = "hello", std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {http_response(200, "OK", headers, body)};
}

net::HttpRequest get(const std::string& url) {
  net::HttpRequest r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

TEST(HttpAddressRule, Table) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://backend.example/v1", true},
      {"https://10.0.0.1:8443", true},
      {"http://127.0.0.1:8080/v1/profile?x=1", true},
      {"http://localhost/", true},
      {"http://localhost", true},
      {"http://[::1]/", true},
      {"http://[::1]:9000/x", true},
      {"http://127.0.0.1#frag", true},
      // The scheme is case-insensitive; the host rule is not.
      {"HTTPS://backend.example/", true},
      {"Http://127.0.0.1/", true},
      {"HTTP://127.0.0.1:8080/x", true},
      {"hTTp://[::1]/", true},
      {"HTTP://backend.example/", false},
      {"HTTP://LOCALHOST/", false},
      {"HTTP://user@127.0.0.1/", false},
      {"HTTPX://127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"http://backend.example/", false},
      {"http://127.0.0.1.example/", false},
      {"http://localhost.example:80/", false},
      {"http://localhostx/", false},
      {"http://127.0.0.10/", false},
      {"http://LOCALHOST/", false},
      {"http://127.0.0.2/", false},
      {"http://[::2]/", false},
      {"http://user@127.0.0.1/", false},
      {"", false},
      // User info: the host is what follows the last "@", whatever the text before it says.
      {"http://localhost:80@evil.example/x", false},
      {"http://localhost:1@127.0.0.2/x", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://[::1]@evil.example/", false},
      {"http://localhost\\@evil.example/", false},
      {"http://user:secret@localhost/", false},
      {"http://evil.example@localhost/", false},
      {"http://localhost#@evil.example/", true},
      {"http://localhost/?@evil.example/", true},
      // IPv6 literals, read as addresses.
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[0::1]:8080/x", true},
      {"http://[::1%25lo]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::1]x/", false},
      {"http://[::1/", false},
      // Percent-encoding in the host is decoded before it is judged.
      {"http://%6c%6fcalhost/", true},
      {"http://localhost%2eevil.example/", false},
      {"http://127.0.0.1%2eevil.example/", false},
      {"http://local%00host/", false},
      {"http://localhost%40evil.example/", false},
      // Trailing dots name the same host to a resolver but are not one of the three.
      {"http://localhost./", false},
      {"http://127.0.0.1./", false},
      {"http://localhost..:80/", false},
      // Numeric IPv4 forms curl reads as 127.0.0.1 are that host; others stay refused.
      {"http://127.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f000001:8080/", true},
      {"http://0x7f000002/", false},
      // Whatever the parser refuses is refused.
      {"http://localhost:99999/", false},
      {"http://local host/", false},
      {"http:/localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::url_allowed(c.url), c.allowed) << c.url;
  // A NUL inside the text: curl would read only what comes before it.
  EXPECT_FALSE(net::url_allowed(std::string_view("http://localhost\0@evil.example/", 31)));
}

TEST(HttpAddressRule, RefusedBeforeAnythingIsSent) {
  LoopbackServer server([](const RawRequest&) { return ok(); });
  const std::string port = std::to_string(server.port());
  for (std::string url : {"HTTP://127.0.0.2:" + port + "/", "http://127.0.0.1.:" + port + "/",
                          "http://localhost.:" + port + "/", "gopher://127.0.0.1:" + port + "/"}) {
    auto r = net::http_send_blocking(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "只允许 https 地址：" + url);
    EXPECT_FALSE(net::is_not_sent(r.error()));
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpAddressRule, UpperCaseSchemeIsLoopbackHttpToo) {
  LoopbackServer server([](const RawRequest&) { return ok(); });
  auto r = net::http_send_blocking(get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/v1/x"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/x");
}

TEST(HttpAddressRule, DownloadsTakeHttpsAlone) {
  for (const char* url : {"https://a.example/f", "HTTPS://a.example/f", "https://127.0.0.1:8443/f"})
    EXPECT_TRUE(net::url_is_https(url)) << url;
  for (const char* url : {"http://127.0.0.1/f", "HTTP://localhost/f", "https:/a.example/f", "httpss://a.example/", ""})
    EXPECT_FALSE(net::url_is_https(url)) << url;
}

// A request waits for its answer, so the window's thread never sends one (test builds end the
// process instead of freezing the window).
TEST(HttpSendDeathTest, NeverOnTheWindowsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kit::mark_ui_thread();
        (void)net::http_send_blocking(get("http://127.0.0.1:9/"));
      },
      "an HTTP transfer called on the window's thread");
}

TEST(HttpLimits, TotalAtLeastFiveSecondsConnectTen) {
  struct Case {
    std::chrono::milliseconds in, total;
  } cases[] = {{1s, 5s}, {5s, 5s}, {5500ms, 5500ms}, {30s, 30s}, {0ms, 5s}};
  for (const auto& c : cases) {
    auto l = net::transport_limits(c.in);
    EXPECT_EQ(l.total, c.total) << c.in.count();
    EXPECT_EQ(l.connect, 10s);
  }
}

TEST(HttpSend, StatusesAreRepliesAndHeadersArrive) {
  LoopbackServer server([](const RawRequest& r) {
    if (r.target == "/missing") return CannedReply{http_response(404, "Not Found", {{"X-Thing", "a"}}, "nope")};
    if (r.target == "/broken") return CannedReply{http_response(500, "Oops", {}, "{}")};
    return ok("body bytes", {{"X-Virelo-Signature", "sig=="}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                             {"X-High", "caf\xc3\xa9"}, {"X-Tab", "a\tb"}});
  });
  auto r = net::http_send_blocking(get(server.url("/v1/x")));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body bytes");
  EXPECT_EQ(r->header("x-virelo-signature"), "sig==");
  EXPECT_EQ(r->header("X-VIRELO-SIGNATURE"), "sig==");
  EXPECT_EQ(r->header("x-high"), "");  // a byte of 0x80 or above: the value is given as empty
  EXPECT_EQ(r->header("x-tab"), "a\tb");
  std::vector<std::string> cookies;
  for (const auto& [n, v] : r->headers) {
    EXPECT_EQ(n, [](std::string s) { for (char& c : s) c = static_cast<char>(std::tolower(c)); return s; }(n));
    if (n == "set-cookie") cookies.push_back(v);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  auto missing = net::http_send_blocking(get(server.url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
  auto broken = net::http_send_blocking(get(server.url("/broken")));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
}

// The requests of one job share its connection; without a share each has its own.
TEST(HttpSend, ASharedConnectionCarriesTheJobsRequests) {
  LoopbackServer server([](const RawRequest& r) {
    CannedReply reply{http_response(200, "OK", {}, r.method + " " + r.target + " " + r.body, false)};
    reply.keep_open = true;
    return reply;
  });
  auto share = net::ConnectionShare::make();
  ASSERT_TRUE(share);
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {{"POST", "/sites", "{}"}, {"PUT", "/files/a", "bytes"}, {"GET", "/data", ""}};
  for (const auto& c : cases) {
    auto request = get(server.url(c.path));
    request.method = c.method;
    if (!c.body.empty()) request.body = net::HttpBody{"application/octet-stream", c.body};
    request.connections = share;
    auto r = net::http_send_blocking(request);
    ASSERT_TRUE(r) << c.path << ": " << r.error().chain();
    EXPECT_EQ(r->body, c.method + " " + c.path + " " + c.body);
  }
  EXPECT_EQ(server.connections(), 1u);
  share.reset();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(net::http_send_blocking(get(server.url("/alone"))));
  EXPECT_EQ(server.connections(), 3u);
}

TEST(HttpSend, RequestCarriesContentTypeFirstThenCallerHeadersInOrder) {
  LoopbackServer server([](const RawRequest&) { return ok("{}"); });
  net::HttpRequest r;
  r.method = "POST";
  r.url = server.url("/v1/post");
  r.headers = {{"User-Agent", "Virelo/1.1.1 (linux; x86_64)"}, {"X-Twice", "1"}, {"X-Twice", "2"}, {"Authorization", "Bearer t"}};
  r.body = net::HttpBody{"application/json", R"({"a":1})"};
  auto reply = net::http_send_blocking(r);
  ASSERT_TRUE(reply) << reply.error().chain();
  auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"a":1})");
  std::vector<std::string> names;
  for (const auto& [n, v] : got.headers)
    if (n != "Host" && n != "Accept" && n != "Content-Length") names.push_back(n + "=" + v);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type=application/json", "User-Agent=Virelo/1.1.1 (linux; x86_64)",
                                             "X-Twice=1", "X-Twice=2", "Authorization=Bearer t"}));
}

TEST(HttpSend, BadMethodAndBadHeaders) {
  LoopbackServer server([](const RawRequest&) { return ok(); });
  auto r = get(server.url("/"));
  r.method = "GE T";
  auto a = net::http_send_blocking(r);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "不认识的请求方法：GE T");
  r.method = "GET";
  r.headers = {{"X-Injected", "a\r\nEvil: 1"}};
  auto b = net::http_send_blocking(r);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("网络请求失败：")) << b.error().message();
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpRedirects, GetFollowsUpToThreePostReturnsTheRedirect) {
  LoopbackServer server([](const RawRequest& r) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    if (r.target.starts_with("/hop/")) {
      int n = std::stoi(r.target.substr(5));
      if (n == 0) return ok("arrived");
      return CannedReply{http_response(302, "Found", {{"Location", "/hop/" + std::to_string(n - 1)}})};
    }
    return ok();
  });
  auto three = net::http_send_blocking(get(server.url("/hop/3")));
  ASSERT_TRUE(three) << three.error().chain();
  EXPECT_EQ(three->status, 200);
  EXPECT_EQ(three->body, "arrived");

  auto four = net::http_send_blocking(get(server.url("/hop/4")));
  ASSERT_FALSE(four);
  EXPECT_TRUE(four.error().message().starts_with("网络请求失败：")) << four.error().message();
  EXPECT_FALSE(net::is_not_sent(four.error()));

  net::HttpRequest post = get(server.url("/hop/1"));
  post.method = "POST";
  post.body = net::HttpBody{"application/json", "{}"};
  auto p = net::http_send_blocking(post);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 302);
  EXPECT_EQ(p->header("location"), "/hop/0");
}

TEST(HttpRedirects, ToPlainHttpElsewhereIsRefusedWithoutConnecting) {
  // Targets outside the three loopback hosts that still end on this machine's loopback, so a
  // client that followed them anyway would be counted by a trap instead of reaching out.
  CountingListener trap;
  const std::string p = std::to_string(trap.port());
  const std::vector<std::string> targets = {"http://[::ffff:127.0.0.1]:" + p + "/x",
                                            "http://[::ffff:7f00:1]:" + p + "/y",
                                            "http://localhost:1@[::ffff:127.0.0.1]:" + p + "/z",
                                            "http://127.0.0.1:" + p + "@[::ffff:7f00:1]:" + p + "/w",
                                            "http://localhost:1@127.0.0.2:" + p + "/v"};
  std::size_t next = 0;
  std::mutex mu;
  LoopbackServer server([&](const RawRequest&) {
    std::lock_guard lock(mu);
    return CannedReply{http_response(301, "Moved", {{"Location", targets[next++ % targets.size()]}})};
  });
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto r = net::http_send_blocking(get(server.url("/start")));
    ASSERT_FALSE(r) << targets[i];
    EXPECT_EQ(r.error().message(), "只允许 https 地址：" + targets[i]);
    EXPECT_FALSE(net::is_not_sent(r.error()));
  }
  // And from https: a redirect to any plain http host but loopback is refused the same way
  // (the rule is checked on the target alone, whatever the scheme it came from).
  EXPECT_FALSE(net::url_allowed("http://backend.example/v1/profile"));
  std::this_thread::sleep_for(100ms);  // the trap's accept loop polls every 50 ms
  EXPECT_EQ(trap.connections(), 0u);
}

TEST(HttpRedirects, LoopbackSpellingsCurlNormalisesAreFollowed) {
  // curl reads "127.1" and "0x7f000001" as 127.0.0.1, so the checked target is loopback.
  LoopbackServer end([](const RawRequest&) { return ok("end"); });
  const std::string p = std::to_string(end.port());
  std::vector<std::string> targets = {"http://127.1:" + p + "/e", "http://0x7f000001:" + p + "/e"};
  std::size_t next = 0;
  std::mutex mu;
  LoopbackServer start([&](const RawRequest&) {
    std::lock_guard lock(mu);
    return CannedReply{http_response(302, "Found", {{"Location", targets[next++]}})};
  });
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto r = net::http_send_blocking(get(start.url("/")));
    ASSERT_TRUE(r) << targets[i] << ": " << r.error().chain();
    EXPECT_EQ(r->body, "end");
  }
}

TEST(HttpRedirects, CredentialsDoNotFollowToAnotherOrigin) {
  LoopbackServer other([](const RawRequest&) { return ok("other"); });
  LoopbackServer first([&](const RawRequest& r) {
    if (r.target == "/same") return CannedReply{http_response(307, "Temp", {{"Location", "/end"}})};
    if (r.target == "/cross") return CannedReply{http_response(307, "Temp", {{"Location", "http://localhost:" + std::to_string(other.port()) + "/end"}})};
    return ok("end");
  });
  auto req = get(first.url("/same"));
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Virelo-Device", "dev"}};
  ASSERT_TRUE(net::http_send_blocking(req));
  EXPECT_EQ(first.requests().back().header("Authorization"), "Bearer secret");
  req.url = first.url("/cross");
  auto r = net::http_send_blocking(req);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "other");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "");
  EXPECT_EQ(other.requests()[0].header("X-Virelo-Device"), "dev");
}

TEST(HttpFailures, RefusedConnectionIsNotSent) {
  RefusingPort closed;
  auto r = net::http_send_blocking(get(closed.url("/v1/x")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("网络请求失败：")) << r.error().message();
  EXPECT_TRUE(net::is_not_sent(r.error()));
}

TEST(HttpFailures, TimeoutAfterConnectingIsPlain) {
  LoopbackServer slow([](const RawRequest&) { return CannedReply{http_response(200, "OK", {}, "late"), 8s}; });
  auto req = get(slow.url("/"));
  req.timeout = 1s;  // raised to the 5 s floor
  auto start = std::chrono::steady_clock::now();
  auto r = net::http_send_blocking(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("网络请求失败：")) << r.error().message();
  EXPECT_FALSE(net::is_not_sent(r.error()));
  EXPECT_GE(took, 4900ms);  // the floor, not the caller's 1 s
}

TEST(HttpFailures, ConnectionClosedWithoutReplyIsPlain) {
  LoopbackServer cut([](const RawRequest&) { return CannedReply{"", 0ms, true}; });
  auto r = net::http_send_blocking(get(cut.url("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("网络请求失败："));
  EXPECT_FALSE(net::is_not_sent(r.error()));
}

TEST(HttpFailures, ShortBodyIsAReadFailure) {
  LoopbackServer short_body([](const RawRequest&) {
    return CannedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b"};
  });
  auto r = net::http_send_blocking(get(short_body.url("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("读取响应失败：")) << r.error().message();
}

TEST(HttpProxy, NamedProxyCarriesTheRequest) {
  LoopbackServer server([](const RawRequest& r) { return ok("via " + r.target); });
  TestProxy proxy;
  for (std::string address : {"http://127.0.0.1:" + std::to_string(proxy.port()), "127.0.0.1:" + std::to_string(proxy.port())}) {
    auto req = get(server.url("/v1/p"));
    req.proxy = address;
    auto r = net::http_send_blocking(req);
    ASSERT_TRUE(r) << address << ": " << r.error().chain();
    EXPECT_EQ(r->body, "via /v1/p");
  }
  auto lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET " + server.url("/v1/p") + " HTTP/1.1");
}

TEST(HttpProxy, ProxyCarriesRedirectsToo) {
  LoopbackServer server([](const RawRequest& r) {
    if (r.target == "/a") return CannedReply{http_response(302, "Found", {{"Location", "/b"}})};
    return ok("b");
  });
  TestProxy proxy;
  auto req = get(server.url("/a"));
  req.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(net::http_send_blocking(req));
  EXPECT_EQ(proxy.request_lines().size(), 2u);
}

TEST(HttpProxy, UnreadableProxyAddress) {
  LoopbackServer server([](const RawRequest&) { return ok(); });
  for (std::string bad : {"http://[::1", "ftp://127.0.0.1:21", "socks9://127.0.0.1:1"}) {
    auto req = get(server.url("/"));
    req.proxy = bad;
    auto r = net::http_send_blocking(req);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "代理地址无效") << bad;
    EXPECT_GE(r.error().messages().size(), 2u) << "the cause is kept";
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpProxy, UnreachableProxyIsNotSent) {
  LoopbackServer server([](const RawRequest&) { return ok(); });
  RefusingPort closed;
  auto req = get(server.url("/"));
  req.proxy = "http://127.0.0.1:" + std::to_string(closed.port());
  auto r = net::http_send_blocking(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::is_not_sent(r.error()));
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpProxy, EnvironmentProxyIsIgnored) {
  // Whatever the environment says, only a proxy the caller names is used.
  CountingListener trap;
  const std::string address = "http://127.0.0.1:" + std::to_string(trap.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, address.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  LoopbackServer server([](const RawRequest&) { return ok("direct"); });
  auto r = net::http_send_blocking(get(server.url("/")));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "direct");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trap.connections(), 0u);
  EXPECT_EQ(server.connections(), 1u);
}

// tinyproxy, a real HTTP proxy, on a free loopback port with a private configuration.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = kit::testing::free_port();
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                           << "MaxClients 16\nLogLevel Info\nLogFile \"" << (dir_ / "tinyproxy.log").string()
                                           << "\"\nDisableViaHeader Yes\n";
    kit::ProcessOptions o;
    o.program = VIRELO_TINYPROXY;
    o.args = {"-d", "-c", (dir_ / "tinyproxy.conf").string()};
    o.capture_stdout = false;
    o.capture_stderr = false;
    auto p = kit::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error().chain());
    process_ = std::move(*p);
    // Ready once it accepts a connection (bounded).
    kit::testing::poll_until([this] { return accepts(); }, 5s, 25ms);
  }
  ~Tinyproxy() { process_.terminate(1s); }
  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(dir_ / "tinyproxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool accepts() const {
    int fd = kit::testing::connect_loopback(port_);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  kit::testing::TempDir tmp_{"virelo-tinyproxy"};
  const std::filesystem::path& dir_ = tmp_.path();
  std::uint16_t port_ = 0;
  kit::Process process_;
};

TEST(HttpProxy, ThroughTinyproxy) {
  Tinyproxy tp;
  LoopbackServer server([](const RawRequest& r) { return ok("seen " + r.target); });
  auto req = get(server.url("/v1/through"));
  req.proxy = "http://127.0.0.1:" + std::to_string(tp.port());
  auto r = net::http_send_blocking(req);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "seen /v1/through");
  EXPECT_NE(tp.log().find("/v1/through"), std::string::npos) << tp.log();
}

TEST(HttpAsync, RunsOnTheBlockingPool) {
  kit::Runtime rt(2, 2);
  LoopbackServer server([](const RawRequest&) { return ok("{\"a\":1}"); });
  auto r = backend::testing::run_sync(rt, net::http_post_json(rt, server.url("/p"), {}, "{}", std::nullopt, 5s));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "{\"a\":1}");
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), "application/json");
}

}  // namespace
