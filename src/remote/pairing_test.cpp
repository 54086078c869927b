// Pairing against a phone written in the test: the offer, the sealed hello, the code, the
// decision and its deadlines on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/codec.h"
#include "remote/channel.h"
#include "remote/pairing.h"
#include "remote/test_fixture.h"

namespace remote {
namespace {

using testing::RemoteFixture;

const std::string kPid = "0123456789abcdef";

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Pairing : RemoteFixture {
  Ed25519Key phone = *ed25519_generate();
  kit::Json payload;

  Pairing() {
    write("remote.json", R"({"desktop_id": "00112233445566778899aabbccddeeff", "name": "书房"})");
    load();
    relay_env = "ws://127.0.0.1:9/relay";
    link_up();
  }
  // Begins an offer and reads the link as the phone's camera would.
  void begin() {
    auto offer = remote_pair_begin(remote);
    ASSERT_TRUE(offer) << offer.error().message();
    std::string qr = (*offer)["qr"];
    ASSERT_TRUE(qr.starts_with("virelo://pair?d="));
    payload = kit::Json::parse(text(*b64url_decode(std::string_view(qr).substr(16))));
  }
  Bytes secret() const { return *b64url_decode(payload["s"].get<std::string>()); }
  kit::Json hello(const std::string& pid = kPid, std::optional<Bytes> with_secret = std::nullopt) {
    kit::Json body{{"name", "我的\t手机"}, {"pid", pid}, {"pk", b64url(phone.public_key)}};
    Bytes key = pairing_key(with_secret ? *with_secret : secret());
    return {{"c", b64url(seal(key, 0, kit::compact_json(body)))}, {"k", "pair-hello"}};
  }
  std::vector<kit::Json> to_phone() {
    std::vector<kit::Json> list;
    for (auto& e : sent())
      if (e["t"] == "to") list.push_back(e["m"]);
    return list;
  }
  kit::Json open_reply(const kit::Json& m) {
    auto p = open_sealed(pairing_key(secret()), 1, *b64url_decode(m["c"].get<std::string>()));
    EXPECT_TRUE(p);
    return p ? kit::Json::parse(text(*p)) : kit::Json();
  }
  void from_phone(const kit::Json& m) { handle_phone_message(remote, kPid, m); }
  std::size_t requests() {
    std::lock_guard lock(remote->runtime_mu);
    return remote->runtime.pair_requests.size();
  }
};

TEST(PairCode, StableWithLeadingZeros) {
  // Searched once for a secret whose code is below 1000 for this id and key.
  const Bytes key(32, 0x22);
  std::optional<std::string> low;
  for (int i = 0; i < 200000 && !low; ++i) {
    Bytes secret(32, 0);
    secret[0] = static_cast<std::uint8_t>(i);
    secret[1] = static_cast<std::uint8_t>(i >> 8);
    secret[2] = static_cast<std::uint8_t>(i >> 16);
    auto code = pair_code(secret, kPid, key);
    ASSERT_THAT(code, ::testing::MatchesRegex("^[0-9]{3} [0-9]{3}$"));
    if (code.starts_with("000 ")) low = code;
  }
  EXPECT_TRUE(low);
  EXPECT_EQ(pair_code(Bytes(32, 1), kPid, key), pair_code(Bytes(32, 1), kPid, key));
}

TEST(PairBegin, NeedsTheRoomAndTheQueue) {
  Pairing p;
  {
    std::lock_guard lock(p.remote->runtime_mu);
    p.remote->runtime.room.reset();
  }
  auto r = remote_pair_begin(p.remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "还没连上中继，稍等几秒再试");
  p.link_up();
  p.begin();
  EXPECT_EQ(p.payload["did"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(p.payload["r"], "ws://127.0.0.1:9/relay");
  EXPECT_EQ(p.payload["room"], "room-1");
  EXPECT_EQ(p.payload["v"], 1);
  EXPECT_EQ(p.payload["x"], p.clock.unix_now() + 300);
  auto sent = p.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "pair");
  EXPECT_EQ(sent[0]["ttl"], 300);
  EXPECT_EQ(sent[0]["ticket"], kit::hex_encode(sha256(p.payload["t"].get<std::string>())));

  // A second begin unpairs the first ticket while it is still held.
  const std::string first_ticket = sent[0]["ticket"];
  p.begin();
  auto again = p.sent();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], (kit::Json{{"t", "unpair"}, {"ticket", first_ticket}}));
  EXPECT_EQ(again[1]["t"], "pair");
  // A hello makes a request (and uses the offer up); the next begin refuses the waiting phone.
  p.from_phone(p.hello());
  ASSERT_EQ(p.requests(), 1u);
  const Bytes secret = p.secret();
  auto asked = p.events("remote://pair-request");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].payload, (kit::Json{{"code", pair_code(secret, kPid, p.phone.public_key)},
                                         {"name", "我的手机"},
                                         {"phone", kPid}}));
  p.begin();
  auto after = p.sent();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["m"]["k"], "pair-deny");
  auto deny = open_sealed(pairing_key(secret), 1, *b64url_decode(after[0]["m"]["c"].get<std::string>()));
  ASSERT_TRUE(deny);
  EXPECT_EQ(text(*deny), R"({"ok":false,"reason":"电脑上取消了这次配对"})");
  EXPECT_EQ(after[1], (kit::Json{{"phone", kPid}, {"t", "revoke"}}));
  EXPECT_EQ(after[2]["t"], "pair");
  EXPECT_EQ(p.requests(), 0u);
}

TEST(PairHello, RejectionsLeaveTheOfferUsable) {
  Pairing p;
  p.begin();
  p.from_phone(p.hello("fedcba9876543210"));     // pid is not the sender
  p.from_phone(p.hello(kPid, Bytes(32, 5)));      // sealed for another code
  p.from_phone({{"c", "a+b"}, {"k", "pair-hello"}});
  EXPECT_EQ(p.requests(), 0u);
  p.from_phone(p.hello());
  EXPECT_EQ(p.requests(), 1u);
  // The offer admitted one phone: a replay of the same hello gets nothing.
  auto replay = p.hello();
  ASSERT_TRUE(remote_pair_decide(*p.remote, kPid, false));
  (void)p.sent();
  p.from_phone(replay);
  EXPECT_EQ(p.requests(), 0u);
  EXPECT_TRUE(p.sent().empty());
}

TEST(PairHello, AnOfferExpiresAfter300Seconds) {
  Pairing p;
  p.begin();
  (void)p.sent();
  p.clock.advance(std::chrono::seconds{301});
  p.from_phone(p.hello());
  EXPECT_EQ(p.requests(), 0u);
  EXPECT_TRUE(p.sent().empty());
}

TEST(PairDecide, DeadlinesOnTheClock) {
  {
    Pairing p;  // accepted between 150 and 151 s: refused, and the call rejected
    p.begin();
    p.from_phone(p.hello());
    (void)p.sent();
    p.clock.advance(std::chrono::seconds{150});
    auto r = remote_pair_decide(*p.remote, kPid, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "等太久了，这次配对已经作废，请重新生成二维码");
    auto m = p.to_phone();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(p.open_reply(m[0])["reason"], "等太久了，这次配对作废了");
    EXPECT_TRUE(p.remote->config.phones.empty());
  }
  {
    Pairing p;  // nobody answers: refused at 151 s by the timeout task
    p.begin();
    p.from_phone(p.hello());
    (void)p.sent();
    ASSERT_TRUE(p.clock.wait_for_sleepers(1));
    p.clock.advance(std::chrono::seconds{151});
    ASSERT_TRUE(kit::testing::poll_until([&] { return p.requests() == 0; }));
    std::vector<kit::Json> m;
    ASSERT_TRUE(kit::testing::poll_until([&] {
      for (auto& x : p.to_phone()) m.push_back(x);
      return !m.empty();
    }));
    EXPECT_EQ(p.open_reply(m[0])["reason"], "电脑上没有人确认，这次配对作废了");
    auto r = remote_pair_decide(*p.remote, kPid, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "这台手机已经不在等了");
  }
}

TEST(PairDecide, AllowAndRefuse) {
  Pairing p;
  p.begin();
  p.from_phone(p.hello());
  (void)p.sent();
  ASSERT_TRUE(remote_pair_decide(*p.remote, kPid, true));
  auto m = p.to_phone();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["k"], "pair-ok");
  EXPECT_EQ(p.open_reply(m[0]), (kit::Json{{"did", "00112233445566778899aabbccddeeff"}, {"dn", "书房"}, {"ok", true}}));
  ASSERT_EQ(p.remote->config.phones.size(), 1u);
  EXPECT_EQ(p.remote->config.phones[0].name, "我的手机");
  EXPECT_EQ(p.remote->config.phones[0].key, b64url(p.phone.public_key));
  EXPECT_THAT(p.file("remote.json"), ::testing::HasSubstr(kPid));

  // Re-pairing the same phone, refused: a deny and no revoke (it stays paired).
  p.begin();
  p.from_phone(p.hello());
  (void)p.sent();
  ASSERT_TRUE(remote_pair_decide(*p.remote, kPid, false));
  auto refused = p.sent();
  ASSERT_EQ(refused.size(), 1u) << kit::Json(refused).dump();
  EXPECT_EQ(p.open_reply(refused[0]["m"])["reason"], "电脑上点了拒绝");

  // Another key for a paired id: refused at once, nothing asked.
  p.begin();
  (void)p.sent();
  Ed25519Key other = *ed25519_generate();
  std::swap(p.phone, other);
  p.from_phone(p.hello());
  EXPECT_EQ(p.requests(), 0u);
  auto denied = p.sent();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(p.open_reply(denied[0]["m"])["reason"], "这台手机的身份跟电脑上记着的对不上");
}

}  // namespace
}  // namespace remote
