// The relay link against a small relay of the test's own (Boost.Beast on loopback, plain and
// TLS), on the fake clock: addresses, refusals, silence, close frames, back-off and envelopes.
#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/testing/tls.h"
#include "remote/channel.h"
#include "remote/test_fixture.h"

namespace remote {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using testing::RemoteFixture;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A relay that answers each upgrade as told: refuse with a status, or accept, send its
// greeting, and optionally close with a code and reason. It records the requests and texts.
class TestRelay {
 public:
  // Port 0 lets the system pick a free port, which port() reads back, so tests can run side by
  // side. The accept loop is spawned before the thread starts, giving run() work to wait on.
  explicit TestRelay(const backend::testing::TestTls* tls = nullptr) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      ctx_->use_certificate_chain_file(tls->cert.string());
      ctx_->use_private_key_file(tls->key.string(), ssl::context::pem);
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestRelay() {
    // Stopping makes run() return whatever coroutines are still waiting, and the join ensures that
    // no other thread uses the members when they are destroyed.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Zero accepts the upgrade; another value is the HTTP status to refuse with.
  std::atomic<int> refuse{0};
  std::atomic<bool> silent{false};
  // This and the greeting are plain members read on the relay's thread, so a test sets them before
  // it calls start_relay.
  std::optional<std::pair<int, std::string>> close_with;
  std::vector<std::string> greeting;

  int connections() const { return connections_.load(); }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::map<std::string, std::string> last_headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++connections_;
      if (ctx_) {
        auto s = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *ctx_);
        // Each connection is served by its own coroutine, so the loop is back at accepting when
        // the link reconnects.
        asio::co_spawn(io_, serve_tls(s), asio::detached);
      } else {
        asio::co_spawn(io_, serve(std::make_shared<beast::tcp_stream>(std::move(socket))), asio::detached);
      }
    }
  }
  asio::awaitable<void> serve_tls(std::shared_ptr<beast::ssl_stream<beast::tcp_stream>> s) {
    auto [ec] = co_await s->async_handshake(ssl::stream_base::server, kTuple);
    if (!ec) co_await serve(s);
  }
  template <typename Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read as plain HTTP first, which lets the relay record its headers and refuse
    // with a chosen status; the same request is then passed to async_accept to finish the upgrade.
    auto [rec, rn] = co_await http::async_read(*stream, buffer, req, kTuple);
    if (rec) co_return;
    {
      std::lock_guard lock(mu_);
      headers_.clear();
      headers_["target"] = std::string(req.target());
      for (const auto& f : req) headers_[std::string(f.name_string())] = std::string(f.value());
    }
    if (int status = refuse.load()) {
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.body() = "no";
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*stream, res, kTuple);
      co_return;
    }
    // Wraps a reference, so one template serves both plain and TLS streams; the shared_ptr in this
    // frame owns the stream underneath.
    websocket::stream<Stream&> ws(*stream);
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;
    if (!silent)
      for (const auto& g : greeting) {
        auto [gec, gn] = co_await ws.async_write(asio::buffer(g), kTuple);
        if (gec) co_return;
      }
    if (close_with) {
      auto [cec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_with->first),
                                                                    close_with->second), kTuple);
    }
    // Collects what the link sends, until the link closes or the connection breaks. The lock is
    // released at the end of each round, before the next co_await, so it isn't held across a
    // suspension.
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, kTuple);
      if (ec) co_return;
      std::lock_guard lock(mu_);
      texts_.push_back(beast::buffers_to_string(b.data()));
    }
  }

  // Declared ahead of the acceptor, which is built from it and must be destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> ctx_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::map<std::string, std::string> headers_;
};

const std::string kPaired = "0123456789abcdef";
// A well-formed id that the configuration doesn't list, unlike kPaired.
const std::string kAsking = "aaaaaaaaaaaaaaaa";

// A desktop with one paired phone and an account, its configuration loaded before the test body
// starts. Tests point relay_env at their own relay, so the account's endpoint isn't dialled and
// just its token is used.
struct Link : RemoteFixture {
  Link() {
    write("remote.json", R"({"desktop_id": "00112233445566778899aabbccddeeff", "name": "书房", "enabled": true,
                            "phones": [{"id": ")" + kPaired + R"(", "name": "甲", "key": "AAAA", "paired_at": 1}]})");
    load();
    account = RelayAccount{{"https://backend.example"}, "tok-1"};
  }
  // Flattens each status event to its state, followed by a space and the error text if there is
  // one, such as "error 中继地址不对: ...".
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : events("remote://status"))
      out.push_back(e.payload["state"].get<std::string>() +
                    (e.payload["error"].is_string() ? " " + e.payload["error"].get<std::string>() : ""));
    return out;
  }
  // Searches the whole history of events and not the present state, so a brief "connecting" is
  // found even when an error has already replaced it.
  bool saw_status(const std::string& s) {
    return kit::testing::poll_until([&] {
      auto list = statuses();
      return std::find(list.begin(), list.end(), s) != list.end();
    });
  }
  std::string state() { return write_status_json(remote_status_snapshot(*remote))["state"]; }
};

TEST(RelayAddress, FromTheEnvironmentOrTheAccount) {
  Link l;
  struct Case {
    std::optional<std::string> relay_env;
    std::optional<RelayAccount> account;
    std::string expect;
  } cases[] = {
      {"  wss://relay.example:8443/r//  ", std::nullopt, "wss://relay.example:8443/r"},
      {"   ", RelayAccount{{"https://b.example:9443/"}, "t"}, "wss://b.example:9443/v1/remote"},
      {std::nullopt, RelayAccount{{"http://127.0.0.1:4000"}, "t"}, "ws://127.0.0.1:4000/v1/remote"},
      {std::nullopt, RelayAccount{{"ftp://b.example/"}, "t"}, "error 控制面地址不对：ftp://b.example"},
      {std::nullopt, RelayAccount{{}, "t"}, "error 没有控制面地址"},
      {std::nullopt, std::nullopt, "error 还没有导入激活码"},
  };
  // Each case gives the expected URL, or "error " and the message. The first shows an override
  // trimmed of blanks and slashes with no path added, the second a blank override giving way to
  // the account, and the fourth the trailing slash gone from the reported address.
  for (const auto& c : cases) {
    l.relay_env = c.relay_env;
    l.account = c.account;
    auto r = relay_url(*l.remote);
    EXPECT_EQ(r ? *r : "error " + r.error().message(), c.expect);
  }
  // The last address names a loopback host but carries user information, and is refused all the
  // same. message() gives just the outer context; the detail behind it shows in chain().
  for (const char* remote_plain : {"ws://relay.example/desktop", "ws://10.0.0.1:80/desktop", "ws://user@127.0.0.1/x"}) {
    auto a = relay_address(remote_plain);
    ASSERT_FALSE(a) << remote_plain;
    EXPECT_EQ(a.error().message(), "中继地址不对");
  }
  // No port is given, so 443 comes from the scheme, and the query has to survive as part of the
  // target.
  auto a = relay_address("wss://relay.example/v1/remote/desktop?x=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, "443");
  EXPECT_EQ(a->target, "/v1/remote/desktop?x=1");
}

TEST(RelayLink, AWsAddressToAnotherHostIsNeverDialled) {
  Link l;
  l.relay_env = "ws://relay.example:1";
  start_relay(l.remote);
  // The refusal comes from relay_address, ahead of any lookup or connection, and the status holds
  // the full chain with the context first.
  EXPECT_TRUE(l.saw_status("error 中继地址不对: ws:// only to 127.0.0.1, localhost or [::1]"));
}

TEST(RelayLink, ReadyGoesOnlineAndRevokesOnlyStrangers) {
  Link l;
  TestRelay relay;
  // Of the ids listed as paired, one is configured, one is in capitals, one has 15 characters, one
  // is asking to pair and one is a number. That leaves the row of b as the sole stranger to
  // revoke.
  relay.greeting = {R"({"t":"ready","room":"r-9","phones":[")" + kPaired + R"("],"paired":[")" + kPaired +
                    R"(","ABCDEF0123456789","abcdef012345678","bbbbbbbbbbbbbbbb",")" + kAsking + R"(",7]})"};
  {
    // Stands for a phone in the middle of pairing, which must be spared although the configuration
    // doesn't know it yet.
    std::lock_guard lock(l.remote->runtime_mu);
    l.remote->runtime.pair_requests[kAsking] = PairRequest{};
  }
  l.relay_env = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/remote";
  start_relay(l.remote);
  ASSERT_TRUE(l.saw_status("online"));
  ASSERT_TRUE(kit::testing::poll_until([&] { return !relay.texts().empty(); }));
  // Compares the whole list, so a second or mistaken revoke would fail the test too.
  EXPECT_EQ(relay.texts(), (std::vector<std::string>{R"({"phone":"bbbbbbbbbbbbbbbb","t":"revoke"})"}));
  auto h = relay.last_headers();
  EXPECT_EQ(h["target"], "/v1/remote/desktop");
  EXPECT_EQ(h["Authorization"], "Bearer tok-1");
  EXPECT_EQ(h["X-Device"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(h["User-Agent"], "Virelo/1.1.1");
  auto status = write_status_json(remote_status_snapshot(*l.remote));
  EXPECT_EQ(status["phones"][0]["online"], true);
  // Pings every 25 s on the clock (beside the silence watch and the connect limit).
  ASSERT_TRUE(l.clock.wait_for_sleepers(3));
  l.clock.advance(std::chrono::seconds{25});
  ASSERT_TRUE(kit::testing::poll_until([&] { return relay.texts().size() == 2; }));
  EXPECT_EQ(relay.texts()[1], R"({"t":"ping"})");
}

TEST(RelayLink, CloseFrameAndSilenceEndTheAttempt) {
  {
    Link l;
    TestRelay relay;
    relay.greeting = {R"({"t":"ready","room":"r"})"};
    // Code and reason both have to appear in the error, which read_loop joins as "1000 bye".
    relay.close_with = std::pair{1000, std::string("bye")};
    l.relay_env = "ws://127.0.0.1:" + std::to_string(relay.port());
    start_relay(l.remote);
    EXPECT_TRUE(l.saw_status("error 中继断开了连接 1000 bye"));
  }
  {
    Link l;
    TestRelay relay;
    // The upgrade succeeds but no greeting follows, so the state stays "connecting" and
    // last_message keeps the time of opening.
    relay.silent = true;
    l.relay_env = "ws://127.0.0.1:" + std::to_string(relay.port());
    start_relay(l.remote);
    ASSERT_TRUE(kit::testing::poll_until([&] { return relay.connections() == 1; }));
    ASSERT_TRUE(l.saw_status("connecting"));
    // The link is open: the silence watch, the ping loop and the connect limit wait.
    ASSERT_TRUE(l.clock.wait_for_sleepers(3));
    // This passes the 20 s connect limit too, which must do nothing because the link has opened.
    // One second short of 70 the silence watch has to hold still.
    l.clock.advance(std::chrono::seconds{69});
    EXPECT_EQ(l.state(), "connecting");
    l.clock.advance(std::chrono::seconds{1});
    EXPECT_TRUE(l.saw_status("error 中继好久没有回应，重新连接"));
    // It had lived over a minute: the next attempt comes after 1 s (the ping loop still sleeps).
    ASSERT_TRUE(l.clock.wait_for_sleepers(2));
    l.clock.advance(std::chrono::seconds{1});
    EXPECT_TRUE(kit::testing::poll_until([&] { return relay.connections() == 2; }));
  }
}

// Waits for the relay task's back-off sleep: the connect limits of attempts younger than 20 s
// sleep beside it.
void await_backoff(Link& l, const std::vector<std::int64_t>& starts, std::int64_t now) {
  // A connect watch sleeps its full 20 s even after its attempt has failed. At 31 s, with starts
  // at 0, 1, 3, 7, 15 and 31, those from 15 and 31 are still asleep, so with the back-off three
  // sleepers are expected.
  std::size_t pending = 0;
  for (auto s : starts)
    if (s + 20 > now) ++pending;
  // A failed ASSERT leaves this helper alone, and the calling test goes on to its own checks.
  ASSERT_TRUE(l.clock.wait_for_sleepers(pending + 1));
}

TEST(RelayLink, BackOffDoublesToThirty) {
  Link l;
  TestRelay relay;
  relay.refuse = 500;
  l.relay_env = "ws://127.0.0.1:" + std::to_string(relay.port());
  start_relay(l.remote);
  // Start times on the fake clock. The pauses below put the attempts at 0, 1, 3, 7, 15, 31, 61 and
  // 91 s.
  std::vector<std::int64_t> starts{0};
  std::int64_t now = 0;
  ASSERT_TRUE(l.saw_status("error 中继拒绝了连接（HTTP 500）"));
  // Refused attempts take no time on the fake clock, so none counts as long-lived and the back-off
  // isn't reset. The second 30 shows that the cap holds.
  for (std::int64_t wait : {1, 2, 4, 8, 16, 30, 30}) {
    await_backoff(l, starts, now);
    const int before = relay.connections();
    // Stops one second short of the pause; for the first pause of 1 this advances by nothing.
    l.clock.advance(std::chrono::seconds{wait - 1});
    now += wait - 1;
    // Real time, not the fake clock: it gives a retry that came too early the chance to reach the
    // relay and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_EQ(relay.connections(), before) << wait;
    l.clock.advance(std::chrono::seconds{1});
    now += 1;
    starts.push_back(now);
    ASSERT_TRUE(kit::testing::poll_until([&] { return relay.connections() == before + 1; })) << wait;
  }
}

TEST(RelayLink, RefusedWith401WaitsSixtySeconds) {
  Link l;
  TestRelay relay;
  relay.refuse = 401;
  l.relay_env = "ws://127.0.0.1:" + std::to_string(relay.port());
  start_relay(l.remote);
  ASSERT_TRUE(l.saw_status("error 中继拒绝了连接（HTTP 401）"));
  // The sleepers are the first attempt's connect watch and the back-off, which must be waiting
  // before the clock moves.
  ASSERT_TRUE(l.clock.wait_for_sleepers(2));
  // The ordinary back-off would have retried after 1 s, so a single connection at 59 s shows that
  // the longer pause is in force.
  l.clock.advance(std::chrono::seconds{59});
  std::this_thread::sleep_for(std::chrono::milliseconds{50});
  EXPECT_EQ(relay.connections(), 1);
  l.clock.advance(std::chrono::seconds{1});
  EXPECT_TRUE(kit::testing::poll_until([&] { return relay.connections() == 2; }));
}

TEST(RelayLink, WssTrustsTheTestCa) {
  // The key and certificate are made for this run, and TestRelay loads them in its constructor.
  kit::testing::TempDir tls_dir{"virelo-relay-tls"};
  auto tls = backend::testing::make_test_tls(tls_dir.path());
  ASSERT_TRUE(tls) << tls.error().chain();
  Link l;
  TestRelay relay(&*tls);
  relay.greeting = {R"({"t":"ready","room":"r"})"};
  // The host is an address, so the link sends no server name and matches the certificate by IP.
  // Reaching "online" takes chain check, address match and upgrade together.
  l.relay_env = "wss://127.0.0.1:" + std::to_string(relay.port());
  start_relay(l.remote);
  EXPECT_TRUE(l.saw_status("online"));
}

// Feeds the envelopes straight to handle_relay_text without starting a link, so the session
// changes are tested with no relay or clock involved.
TEST(RelayEnvelopes, PhonesAndOfflineDropSessions) {
  Link l;
  {
    std::lock_guard lock(l.remote->runtime_mu);
    l.remote->runtime.sessions[kPaired] = PhoneSession{};
    l.remote->runtime.sessions[kAsking] = PhoneSession{};
  }
  // kAsking is still online, so the one event is for kPaired.
  handle_relay_text(l.remote, R"({"t":"phones","online":[")" + kAsking + R"("]})");
  EXPECT_EQ(l.events("remote://session").size(), 1u);
  // A missing "online" list counts as empty, which drops the session that was left.
  handle_relay_text(l.remote, R"({"t":"phones"})");
  auto s = l.events("remote://session");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].payload, (kit::Json{{"phone", kAsking}, {"up", false}}));
  // Malformed envelopes are ignored.
  for (const char* bad : {"nope", "[]", R"({"t":1})", R"({"t":"other"})", R"({"t":"from","from":"ABC","m":{}})"})
    handle_relay_text(l.remote, bad);
}

}  // namespace
}  // namespace remote
