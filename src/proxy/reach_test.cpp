// Reachability probes against loopback servers: answers of any status count, the head alone is
// awaited, no redirect is followed, failures get their word, the route follows the phase and
// the environment's proxy settings are never used.
#include "proxy/reach.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit/testing/testing.h"

#include "backend/testing/loopback.h"
#include "kit/process.h"
#include "proxy/testing/logs.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using backend::testing::CannedReply;
using backend::testing::CountingListener;
using backend::testing::http_response;
using backend::testing::LoopbackServer;
using backend::testing::RawRequest;
using backend::testing::RefusingPort;
using backend::testing::TestProxy;
using namespace std::chrono_literals;

TEST(ReachWords, FirstFittingWordWins) {
  struct Case {
    ProbeFailure f;
    std::string word;
  };
  // The rows cover all six words and the ranking between them. The first has "reset" in its text,
  // yet the time-out flag wins; the resolve row has while_connecting set, yet the address word
  // wins.
  const std::vector<Case> cases = {
      {{true, true, "timeout error: Connection reset"}, "连接超时"},
      {{false, false, "request error: Recv failure: Connection reset by peer"}, "连接被重置"},
      {{false, false, "An existing connection was forcibly closed"}, "连接被重置"},
      {{false, false, "Send failure: Broken pipe"}, "连接被重置"},
      {{false, true, "tls handshake error: SSL certificate problem: self-signed certificate"}, "安全连接失败"},
      {{false, false, "TLS alert"}, "安全连接失败"},
      {{false, true, "connect error: Couldn't resolve host name"}, "找不到地址"},
      {{false, true, "DNS lookup failed"}, "找不到地址"},
      {{false, true, "connect error: Couldn't connect to server: Connection refused"}, "连不上"},
      {{false, false, "request error: Empty reply from server"}, "打不开"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_failure_word(c.f), c.word) << c.f.text;
}

TEST(ReachWords, TheDefaultTableInReportOrder) {
  std::vector<std::string> ids;
  for (const auto& t : reach_targets()) {
    ids.push_back(t.id);
    EXPECT_TRUE(t.url.starts_with("https://")) << t.url;
    EXPECT_TRUE(t.url.ends_with("/favicon.ico") || t.url.ends_with("/generate_204")) << t.url;
  }
  // Comparing the whole list pins the number of entries as well as their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"baidu", "google", "youtube", "chatgpt", "whatsapp", "instagram", "tiktok"}));
}

// A loopback listener whose connections are handed to `serve` (one thread each).
class RawServer : public kit::testing::LoopbackListener {
 public:
  // Serving concurrently lets a handler block, as slow_body's does below, without holding up other
  // connections.
  explicit RawServer(std::function<void(int)> serve) : LoopbackListener(std::move(serve), Serving::concurrently) {}
};

using kit::testing::free_port;

// Takes in the request up to its blank line, or returns early when the peer closes or the read
// fails. Handlers call it before closing because a close with unread input makes the kernel send a
// reset, and hangs_up needs an orderly end.
void read_head(int fd) {
  std::string req;
  char buf[1024];
  // The search runs over everything gathered so far, so a terminator split between two reads is
  // still found.
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs probe_reach against a ProxyEnv that points at the fixture's own runtime and connection
// cell, so a test sets the route by changing cell_.
class Probes : public ::testing::Test {
 protected:
  Probes() {
    env_ = std::make_shared<ProxyEnv>();
    env_->runtime = &rt_;
    env_->connection = &cell_;
    env_->app_version = "1.1.1";
  }
  // Members are destroyed in reverse order, cell_ before rt_, so the runtime is stopped first,
  // while what its work may read still exists.
  ~Probes() override { rt_.shutdown(); }
  ReachReport probe(std::vector<ReachTarget> targets) {
    auto task = probe_reach(env_, std::move(targets));
    auto r = kit::testing::run_to_completion(rt_, std::move(task));
    EXPECT_TRUE(r) << r.error().chain();
    // An error is recorded as a test failure and gives an empty report; callers therefore assert
    // the item count before they index.
    return r ? *r : ReachReport{};
  }
  kit::Runtime rt_{2, 2};
  ConnectionCell cell_;
  ProxyHandle env_;
};

TEST_F(Probes, AnyAnswerCountsAndOnlyTheHeadIsAwaited) {
  // Serves only as the redirect's destination, where a followed redirect would show up as a
  // request. It is declared before server because that one's handler refers to it.
  LoopbackServer elsewhere([](const RawRequest&) { return CannedReply{http_response(200, "OK")}; });
  LoopbackServer server([&](const RawRequest& r) {
    if (r.target == "/generate_204") return CannedReply{http_response(204, "No Content")};
    if (r.target == "/forbidden") return CannedReply{http_response(403, "Forbidden", {}, "no")};
    if (r.target == "/moved") return CannedReply{http_response(302, "Found", {{"Location", elsewhere.url("/x")}})};
    return CannedReply{http_response(500, "Oops")};
  });
  // Sends a head promising a large body, then holds the body back until the probe is over:
  // only a probe that stops at the head can end well.
  std::atomic<bool> release{false};
  RawServer slow_body([&](int fd) {
    read_head(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    (void)!::write(fd, head.data(), head.size());
    // The wait of 10 s outlasts the probe's limit of 6 s, so a probe that waited for the body
    // would time out and its item would fail.
    kit::testing::poll_until([&] { return release.load(); }, 10s);
    ::close(fd);
  });
  // Read before the probe, so the report's time may equal it but not be smaller.
  const std::int64_t before = kit::unix_now();
  auto report = probe({{"a", server.url("/generate_204")},
                       {"b", server.url("/forbidden")},
                       {"c", server.url("/moved")},
                       {"d", server.url("/error")},
                       {"e", slow_body.url("/favicon.ico")}});
  // Lets the handler go at once instead of after its full 10 s, before slow_body is torn down.
  release = true;
  EXPECT_EQ(report.via, "direct");
  EXPECT_GE(static_cast<std::int64_t>(report.at), before);
  ASSERT_EQ(report.items.size(), 5u);
  // The ids are single letters, so one string shows both that none is lost and that the order
  // holds.
  std::string ids;
  for (const auto& i : report.items) {
    ids += i.id;
    EXPECT_TRUE(i.ok) << i.id << ": " << i.error.value_or("");
    EXPECT_TRUE(i.ms.has_value()) << i.id;
    EXPECT_FALSE(i.error.has_value()) << i.id;
  }
  EXPECT_EQ(ids, "abcde");
  EXPECT_EQ(elsewhere.requests().size(), 0u) << "a redirect is not followed";
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0 Virelo/1.1.1");
  }
}

TEST_F(Probes, FailuresGetTheirWordAndTheItemsKeepTableOrder) {
  RefusingPort refused;
  // Nothing answers on this port, so its probe runs into a time limit and the test takes some
  // seconds.
  CountingListener silent;
  RawServer resetting([](int fd) {
    read_head(fd);
    // Lingering switched on with a time of 0 makes close send RST in place of FIN, the only
    // difference from hangs_up below.
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  });
  // The orderly close without a reply matches none of the specific words and did not fail while
  // connecting, so the general word is left.
  RawServer hangs_up([](int fd) {
    read_head(fd);
    ::close(fd);
  });
  // Answers the TLS hello with plain HTTP.
  RawServer plain([](int fd) {
    // One read is enough: it waits for the client's hello, whose content does not matter.
    char buf[512];
    (void)!::read(fd, buf, sizeof buf);
    std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  });
  std::string tls_to_plain = plain.url("/generate_204");
  // Swaps the first four characters, "http", for "https" and leaves "://" and the rest as they
  // are.
  tls_to_plain.replace(0, 4, "https");

  // The slowest probe stands first, so a report in finishing order would put it last and fail the
  // comparison below.
  auto report = probe({{"silent", "http://127.0.0.1:" + std::to_string(silent.port()) + "/favicon.ico"},
                       {"refused", refused.url("/favicon.ico")},
                       {"reset", resetting.url("/favicon.ico")},
                       {"tls", tls_to_plain},
                       {"empty", hangs_up.url("/favicon.ico")}});
  ASSERT_EQ(report.items.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"silent", "连接超时"}, {"refused", "连不上"}, {"reset", "连接被重置"}, {"tls", "安全连接失败"}, {"empty", "打不开"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.items[i].id, expected[i].first);
    EXPECT_FALSE(report.items[i].ok);
    EXPECT_FALSE(report.items[i].ms.has_value());
    EXPECT_EQ(report.items[i].error, expected[i].second) << expected[i].first;
  }
  auto j = reach_report_json(report);
  // Compares the dumped text, which pins the key order and the null for ms as well as the values.
  // Index 1 is the refused port.
  EXPECT_EQ(j["items"][1].dump(), R"({"id":"refused","ok":false,"ms":null,"error":"连不上"})");
}

TEST_F(Probes, AddressesOutsideTheTransportsRuleAreNeverSent) {
  // Both refused addresses point at this port, so any attempt to reach them would be counted.
  CountingListener listener;
  LoopbackServer server([](const RawRequest&) { return CannedReply{http_response(204, "No Content")}; });
  const std::string port = std::to_string(listener.port());
  // The last target is a good one and shows that refusals before it do not stop the other probes.
  auto report = probe({{"user", "http://user@127.0.0.1:" + port + "/favicon.ico"},
                       {"other", "ftp://127.0.0.1:" + port + "/favicon.ico"},
                       {"loopback", server.url("/generate_204")}});
  ASSERT_EQ(report.items.size(), 3u);
  EXPECT_EQ(report.items[0].error, "打不开");
  EXPECT_EQ(report.items[1].error, "打不开");
  EXPECT_TRUE(report.items[2].ok) << report.items[2].error.value_or("");
  // The word alone could also come from a request that was sent and failed; a count of 0 proves
  // that nothing was sent.
  EXPECT_EQ(listener.connections(), 0u);
}

// A self-signed certificate that the system does not trust.
TEST_F(Probes, AnUntrustedCertificateIsASecurityFailure) {
  testing::TempDir dir;
  const fs::path key = dir.path() / "key.pem", cert = dir.path() / "cert.pem";
  kit::ProcessOptions gen;
  gen.program = "/usr/bin/openssl";
  // -nodes leaves the key without a passphrase and -subj supplies the name, so openssl asks no
  // questions.
  gen.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key.string(),
              "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1"};
  auto made = kit::run_process(gen, 30s);
  // The message is openssl's own error output if it ran, or else the reason it could not be run.
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().chain());
  const std::uint16_t p = free_port();
  kit::ProcessOptions srv;
  srv.program = "/usr/bin/openssl";
  srv.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(p), "-cert", cert.string(), "-key", key.string(),
              "-www", "-quiet"};
  auto server = kit::Process::spawn(srv);
  ASSERT_TRUE(server);
  bool up = false;
  // Up to 200 tries 20 ms apart give the server about 4 s to listen. Each try takes a new socket,
  // since one whose connect has failed cannot be relied on for another.
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << "openssl s_server did not come up";
  auto report = probe({{"cert", "https://127.0.0.1:" + std::to_string(p) + "/favicon.ico"}});
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].error, "安全连接失败");
  server->kill();
}

TEST_F(Probes, TheLineWhileConnectedDirectOtherwiseAndNeverTheEnvironmentsProxy) {
  LoopbackServer target([](const RawRequest&) { return CannedReply{http_response(204, "No Content")}; });
  TestProxy line;
  TestProxy env_proxy;
  const std::string env_url = "http://127.0.0.1:" + std::to_string(env_proxy.port());
  // curl looks up proxy variables by itself, some in both spellings, so both are set.
  for (const char* var : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    ::setenv(var, env_url.c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  for (auto phase : {ConnectionPhase::idle, ConnectionPhase::connecting, ConnectionPhase::disconnecting,
                     ConnectionPhase::error, ConnectionPhase::connected}) {
    // The port is set in each phase, so a port alone must not select the line; only the phase
    // differs between turns.
    cell_.with([&](ConnectionState& s) {
      s.phase = phase;
      s.mixed_port = line.port();
    });
    auto report = probe({{"t", target.url("/generate_204")}});
    const bool connected = phase == ConnectionPhase::connected;
    EXPECT_EQ(report.via, connected ? "line" : "direct") << phase_name(phase);
    ASSERT_EQ(report.items.size(), 1u);
    EXPECT_TRUE(report.items[0].ok) << report.items[0].error.value_or("");
  }
  // Only the connected probe went through the line, in spite of no_proxy naming the host.
  EXPECT_EQ(line.request_lines(), (std::vector<std::string>{"GET " + target.url("/generate_204") + " HTTP/1.1"}));
  EXPECT_EQ(env_proxy.connections(), 0u);
  // One request for each of the five phases: four came directly and the connected one was passed
  // on by the line.
  EXPECT_EQ(target.requests().size(), 5u);

  // Connected without a mixed port: direct.
  cell_.with([&](ConnectionState& s) { s.mixed_port = 0; });
  // The phase is still connected from the loop's last turn, so the port of 0 alone makes this
  // direct.
  EXPECT_EQ(probe({{"t", target.url("/generate_204")}}).via, "direct");
  // The environment belongs to the whole process, so variables left set would reach tests that run
  // later.
  for (const char* var : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy"})
    ::unsetenv(var);
}

}  // namespace
}  // namespace proxy
