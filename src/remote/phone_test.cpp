// Remote control against the relay double and the test phone of testbed/relay (Node, its own
// crypto on node:crypto): pairing with the code on both screens, the handshake, frames both
// ways, chunks, faults the phone commits, revoking, and the seal log.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/process.h"
#include "remote/pairing.h"
#include "remote/send.h"
#include "remote/test_fixture.h"

namespace remote {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The relay double as its own process, with the test phones it drives.
class RelayDouble {
 public:
  RelayDouble() {
    // Without testbed/relay's package (scripts/setup installs it) the double cannot start.
    if (!std::filesystem::exists(std::string(RELAY_DIR) + "/node_modules/ws"))
      throw std::runtime_error("testbed/relay has no node_modules: run scripts/setup");
    kit::ProcessOptions o;
    o.program = "/usr/bin/node";
    o.args = {std::string(RELAY_DIR) + "/server.js", "--token", "tok-1", "--exit-with-stdin"};
    o.pipe_stdin = true;
    o.capture_stderr = false;
    auto p = kit::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error().chain());
    process_ = std::move(*p);
    std::string line;
    char c;
    while (::read(process_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    auto info = kit::Json::parse(line);
    relay = info["relay"];
    port = info["port"];
  }
  // A phone operation ({"op", "phone", ...}); the answer, or {"status": N, "message"} on refusal.
  kit::Json phone(kit::Json body) { return post("/__relay/phone", body); }
  kit::Json post(const std::string& path, const kit::Json& body) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    auto v = res.body().empty() ? kit::Json() : kit::Json::parse(res.body());
    if (res.result_int() != 200) return kit::Json{{"status", res.result_int()}, {"message", v.value("message", "")}};
    return v;
  }

  std::string relay;
  std::uint16_t port = 0;

 private:
  kit::Process process_;
};

struct WithPhone : testing::RemoteFixture {
  RelayDouble relay;
  std::string phone_id;

  WithPhone() {
    write("remote.json", R"({"desktop_id": "00112233445566778899aabbccddeeff", "name": "书房", "enabled": true})");
    load();
    remote->env.clock = &kit::real_clock();  // the phone and the relay keep real time
    relay_env = relay.relay;
    account = RelayAccount{{"https://backend.example"}, "tok-1"};
    start_send_thread(*remote);
    start_relay(remote);
    EXPECT_TRUE(kit::testing::poll_until([&] { return state() == "online"; }));
    phone_id = relay.phone({{"op", "new"}, {"name", "我的\t测试手机"}})["phone"];
  }
  std::string state() { return write_status_json(remote_status_snapshot(*remote))["state"]; }
  kit::Json status() { return kit::Json::parse(write_status_json(remote_status_snapshot(*remote)).dump()); }
  kit::Json op(const std::string& name, kit::Json more = kit::Json::object()) {
    more["op"] = name;
    more["phone"] = phone_id;
    return relay.phone(more);
  }
  // Pairs the phone; the code the phone shows is the one the desktop lists.
  void pair() {
    auto offer = remote_pair_begin(remote);
    ASSERT_TRUE(offer) << offer.error().message();
    auto shown = op("pair", {{"qr", (*offer)["qr"]}});
    ASSERT_TRUE(shown.contains("code")) << shown.dump();
    ASSERT_TRUE(kit::testing::poll_until([&] { return !status()["asking"].empty(); }));
    auto asking = status()["asking"][0];
    EXPECT_EQ(asking["code"], shown["code"]);
    EXPECT_EQ(asking["name"], "我的测试手机");
    ASSERT_TRUE(remote_pair_decide(*remote, phone_id, true));
    auto paired = op("paired");
    EXPECT_EQ(paired, (kit::Json{{"did", "00112233445566778899aabbccddeeff"}, {"dn", "书房"}, {"ok", true}}));
  }
  void handshake() {
    auto hs = op("handshake");
    ASSERT_EQ(hs.value("verified", false), true) << hs.dump();
    ASSERT_TRUE(kit::testing::poll_until([&] { return status()["phones"][0]["connected"] == true; }));
  }
  std::vector<kit::Json> messages() {
    std::vector<kit::Json> list;
    for (auto& e : events("remote://message")) list.push_back(e.payload["msg"]);
    return list;
  }
};

TEST(WithTestPhone, PairsHandshakesAndTalksBothWays) {
  WithPhone w;
  w.pair();
  w.handshake();
  // Frames 0, 1, 2 and a chunked one in the order 2, 0, 1.
  for (int i = 0; i < 3; ++i) w.op("send", {{"msg", {{"n", i}}}});
  w.op("send", {{"msg", {{"big", std::string(3000, 'x')}}}, {"opts", {{"parts", 3}, {"order", {2, 0, 1}}}}});
  ASSERT_TRUE(kit::testing::poll_until([&] { return w.messages().size() == 4; }));
  EXPECT_EQ(w.messages()[2], (kit::Json{{"n", 2}}));
  EXPECT_EQ(w.messages()[3]["big"].get<std::string>().size(), 3000u);
  // A repeat is dropped; a forged jump keeps the session; a bad tag then a good frame passes.
  w.op("repeat");
  w.op("send", {{"msg", "forged"}, {"opts", {{"counter", 9}, {"sealCounter", 8}}}});
  w.op("send", {{"msg", "bad"}, {"opts", {{"badTag", true}}}});
  w.op("send", {{"msg", "good"}});
  ASSERT_TRUE(kit::testing::poll_until([&] { return w.messages().size() == 5; }));
  EXPECT_EQ(w.messages()[4], "good");
  EXPECT_EQ(w.status()["phones"][0]["connected"], true);
  // The desktop's answers: one whole, one of 524,289 bytes in two parts.
  ASSERT_TRUE(remote_send(*w.remote, w.phone_id, kit::Json{{"r", "q1"}, {"ok", true}}));
  ASSERT_TRUE(remote_send(*w.remote, w.phone_id, kit::Json(std::string(524287, 'y'))));
  kit::Json inbox;
  ASSERT_TRUE(kit::testing::poll_until([&] {
    inbox = w.op("inbox");
    return inbox.size() == 2;
  }, std::chrono::seconds{30}));
  EXPECT_EQ(inbox[0], (kit::Json{{"ok", true}, {"r", "q1"}}));
  EXPECT_EQ(inbox[1].get<std::string>().size(), 524287u);
  auto errors = w.op("events");
  for (const auto& e : errors) EXPECT_NE(e["kind"], "error") << e.dump();
  // A real jump ends the session and asks for a new handshake.
  w.op("send", {{"msg", "jump"}, {"opts", {{"counter", 40}}}});
  EXPECT_TRUE(w.op("wait", {{"kind", "hs-need"}}).contains("kind"));
  EXPECT_TRUE(kit::testing::poll_until([&] { return w.status()["phones"][0]["connected"] == false; }));
  // No key and counter sealed twice by the desktop.
  std::set<std::pair<Bytes, std::uint64_t>> seen(w.seals.begin(), w.seals.end());
  EXPECT_EQ(seen.size(), w.seals.size());
}

TEST(WithTestPhone, HandshakeFaultsAndRevoking) {
  WithPhone w;
  w.pair();
  EXPECT_EQ(w.op("handshake", {{"faults", {{"eLength", 31}}}, {"timeout_ms", 1500}}).value("silent", false), true);
  // The phone's call ends once hs3 is out; the desktop's refusal follows as an event.
  for (kit::Json faults : {kit::Json{{"hs1Count", 2}, {"stale", true}}, kit::Json{{"noSig", true}},
                           kit::Json{{"otherKey", true}}}) {
    auto before = w.op("events");
    const int since = before.empty() ? 0 : before.back()["seq"].get<int>();
    w.op("handshake", {{"faults", faults}});
    auto refused = w.op("wait", {{"kind", "hs-err"}, {"since", since}});
    EXPECT_THAT(refused.dump(), ::testing::HasSubstr("bad-signature")) << faults.dump();
    EXPECT_EQ(w.status()["phones"][0]["connected"], false);
  }
  w.handshake();
  // Removing the phone says bye, and its next handshake is refused as unpaired.
  auto removed = remote_command_rows(w.remote);
  auto row = std::find_if(removed.begin(), removed.end(), [](const auto& r) { return r.name == "remote_revoke"; });
  ASSERT_NE(row, removed.end());
  auto answer = row->sync(app::CommandArgs("remote_revoke", kit::Json{{"phone", w.phone_id}}, "main"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(w.op("wait", {{"kind", "bye"}}).contains("kind"));
  w.op("connect");
  EXPECT_EQ(w.op("handshake")["error"], "unpaired");
}

TEST(WithTestPhone, PairingFaultsAndRefusal) {
  WithPhone w;
  auto offer = remote_pair_begin(w.remote);
  ASSERT_TRUE(offer);
  // A hello sealed for another code, or naming another phone, leaves the offer usable.
  w.op("pair", {{"qr", (*offer)["qr"]}, {"faults", {{"otherSecret", true}}}});
  w.op("pair", {{"qr", (*offer)["qr"]}, {"faults", {{"pid", true}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds{300});
  EXPECT_TRUE(w.status()["asking"].empty());
  EXPECT_FALSE(w.status()["pairing"].is_null());
  w.op("pair", {{"qr", (*offer)["qr"]}});
  ASSERT_TRUE(kit::testing::poll_until([&] { return !w.status()["asking"].empty(); }));
  ASSERT_TRUE(remote_pair_decide(*w.remote, w.phone_id, false));
  EXPECT_EQ(w.op("paired"), (kit::Json{{"ok", false}, {"reason", "电脑上点了拒绝"}}));
  EXPECT_TRUE(w.remote->config.phones.empty());
}

TEST(WithTestPhone, TheDoubleClosesCutsRefusesAndForges) {
  WithPhone w;
  w.pair();
  w.handshake();
  // A forged frame with a jump, put in by the relay: dropped, the session stays.
  w.relay.post("/__relay/send",
               {{"json", {{"t", "from"}, {"from", w.phone_id}, {"m", {{"c", b64url(Bytes(40, 1))}, {"k", "e"}, {"n", 7}}}}}});
  w.op("send", {{"msg", "still here"}});
  ASSERT_TRUE(kit::testing::poll_until([&] { return w.messages().size() == 1; }));
  EXPECT_EQ(w.status()["phones"][0]["connected"], true);
  // A close frame ends the attempt with its code and reason, and the sessions with it.
  w.relay.post("/__relay/close", {{"code", 1000}, {"reason", "bye"}});
  auto saw = [&](const std::string& text) {
    return kit::testing::poll_until([&] {
      for (auto& e : w.events("remote://status"))
        if (e.payload["error"] == text) return true;
      return false;
    });
  };
  EXPECT_TRUE(saw("中继断开了连接 1000 bye"));
  EXPECT_EQ(w.status()["phones"][0]["connected"], false);
  // Back after 1 s; then refused with 401 after a cut.
  ASSERT_TRUE(kit::testing::poll_until([&] { return w.state() == "online"; }));
  w.relay.post("/__relay/faults", {{"desktop", {{"status", 401}}}});
  w.relay.post("/__relay/cut", kit::Json::object());
  EXPECT_TRUE(saw("和中继的连接断了"));
  EXPECT_TRUE(saw("中继拒绝了连接（HTTP 401）"));
}

}  // namespace
}  // namespace remote
