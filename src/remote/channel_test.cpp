// The secure channel against a phone written in the test: handshakes, sealed frames and their
// counters, chunked messages, and the primitives' fixed points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/codec.h"
#include "remote/channel.h"
#include "remote/pairing.h"
#include "remote/send.h"
#include "remote/test_fixture.h"

namespace remote {
namespace {

using testing::RemoteFixture;

const std::string kPid = "0123456789abcdef";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A phone: its identity, and per handshake its ephemeral key, nonce and session keys.
struct Phone {
  Ed25519Key identity = *ed25519_generate();
  X25519Key eph;
  Bytes nonce;
  std::string transcript;
  Bytes keys;
  std::uint64_t send_counter = 0;

  kit::Json hs1() {
    eph = *x25519_generate();
    nonce = random_bytes(16);
    return {{"e", b64url(eph.public_key)}, {"k", "hs1"}, {"n", b64url(nonce)}};
  }
  // Checks the desktop's hs2 and answers with the hs3 signature.
  kit::Json hs3(const kit::Json& hs2, const std::string& did, std::span<const std::uint8_t> desktop_key) {
    auto de = *b64url_decode(hs2["e"].get<std::string>());
    auto dn = *b64url_decode(hs2["n"].get<std::string>());
    auto sig = *b64url_decode(hs2["sig"].get<std::string>());
    transcript = handshake_transcript(did, kPid, eph.public_key, de, nonce, dn);
    EXPECT_TRUE(ed25519_verify(desktop_key, "hs2|" + transcript, sig));
    auto shared = *x25519_agree(eph, de);
    keys = session_keys(shared, nonce, dn, did, kPid);
    send_counter = 0;
    return {{"k", "hs3"}, {"sig", b64url(ed25519_sign(identity, "hs3|" + transcript))}};
  }
  kit::Json frame(const std::string& plain, std::optional<std::uint64_t> n = std::nullopt) {
    const std::uint64_t c = n ? *n : send_counter++;
    Bytes recv(keys.begin(), keys.begin() + 32);
    return {{"c", b64url(seal(recv, c, plain))}, {"k", "e"}, {"n", c}};
  }
  std::optional<kit::Json> open(const kit::Json& frame) {
    Bytes send(keys.begin() + 32, keys.end());
    auto p = open_sealed(send, frame["n"].get<std::uint64_t>(), *b64url_decode(frame["c"].get<std::string>()));
    if (!p) return std::nullopt;
    return kit::Json::parse(text(*p));
  }
};

struct Channel : RemoteFixture {
  Phone phone;
  std::string did;

  Channel() {
    write("remote.json", R"({"desktop_id": "00112233445566778899aabbccddeeff", "name": "书房", "phones": [{"id": ")" + kPid +
                             R"(", "name": "甲", "key": ")" + b64url(phone.identity.public_key) + R"(", "paired_at": 1}]})");
    load();
    did = remote->config.desktop_id;
    link_up();
  }
  void from_phone(const kit::Json& m) { handle_phone_message(remote, kPid, m); }
  // The inner messages sent to the phone since the last call.
  std::vector<kit::Json> to_phone() {
    std::vector<kit::Json> list;
    for (auto& e : sent())
      if (e["t"] == "to") list.push_back(e["m"]);
    return list;
  }
  bool connected() {
    std::lock_guard lock(remote->runtime_mu);
    return remote->runtime.sessions.contains(kPid);
  }
  void handshake() {
    from_phone(phone.hs1());
    auto hs2 = to_phone();
    ASSERT_EQ(hs2.size(), 1u);
    ASSERT_EQ(hs2[0]["k"], "hs2");
    from_phone(phone.hs3(hs2[0], did, remote->identity.public_key));
    ASSERT_TRUE(connected());
    clear_events();
  }
  std::vector<kit::Json> messages() {
    std::vector<kit::Json> list;
    for (auto& e : events("remote://message")) list.push_back(e.payload["msg"]);
    return list;
  }
};

TEST(Primitives, NonceAndBase64AndOpening) {
  auto n1 = counter_nonce(1);
  EXPECT_EQ(kit::hex_encode(n1), "000000000000000000000001");
  EXPECT_EQ(kit::hex_encode(counter_nonce(258)), "000000000000000000000102");
  const std::pair<const char*, Bytes> good[] = {
      {"", {}}, {"==", {}}, {"AQ", {1}}, {"AQ==", {1}}, {"AQI", {1, 2}}, {"AQI=", {1, 2}}, {"AQI==", {1, 2}},
      {"AQID", {1, 2, 3}}, {"AQIDBA", {1, 2, 3, 4}}, {"_-8", {0xff, 0xef}}, {"AQIDBAU", {1, 2, 3, 4, 5}},
  };
  for (const auto& [in, want] : good) EXPECT_EQ(*b64url_decode(std::string_view(in)), want) << in;
  // Every length and every byte value come back as they went, across whole and partial groups.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 97 + n * 31);
    EXPECT_EQ(*b64url_decode(std::string_view(b64url(bytes))), bytes) << n;
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*b64url_decode(std::string_view(b64url(all))), all);
  // Stray bits (AR, AQJ), the other alphabet, an inner "=", a lone character, a bad byte in a
  // whole group or in the tail, a NUL.
  const std::string_view bads[] = {"a+b/", "AR", "AQJ", "A", "AQIDB", "AQ=I", "AQ\x80" "D", "AQIDAQ.", std::string_view("AQ\0D", 4)};
  for (std::string_view bad : bads) {
    auto r = b64url_decode(std::string_view(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "base64 不对");
  }
  const Bytes key(32, 7);
  EXPECT_FALSE(open_sealed(key, 0, Bytes(15, 0)));
  auto tag_only = seal(key, 3, std::string_view(""));
  ASSERT_EQ(tag_only.size(), 16u);
  auto opened = open_sealed(key, 3, tag_only);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_FALSE(open_sealed(key, 4, tag_only));
  // RFC 5869 test case 1.
  Bytes ikm(22, 0x0b), salt;
  for (int i = 0; i <= 12; ++i) salt.push_back(static_cast<std::uint8_t>(i));
  std::string info;
  for (int i = 0xf0; i <= 0xf9; ++i) info.push_back(static_cast<char>(i));
  EXPECT_EQ(kit::hex_encode(hkdf_sha256(ikm, salt, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The key file round trip, and a version 1 document (what OpenSSL writes) refused.
  auto k = *ed25519_generate();
  auto der = pkcs8_v2_der(k);
  EXPECT_EQ(parse_pkcs8_v2(der)->public_key, k.public_key);
  Bytes v1 = der;
  v1[4] = 0;
  EXPECT_FALSE(parse_pkcs8_v2(v1));
}

TEST(Handshake, Table) {
  {
    Channel c;  // a 31-byte ephemeral key: no reply, nothing pending
    auto hs1 = c.phone.hs1();
    hs1["e"] = b64url(Bytes(31, 9));
    c.from_phone(hs1);
    EXPECT_TRUE(c.to_phone().empty());
    EXPECT_TRUE(c.remote->runtime.handshakes.empty());
  }
  {
    Channel c;  // two hs1: an hs3 over the first transcript fails, and a further hs3 is ignored
    c.from_phone(c.phone.hs1());
    auto first = c.to_phone()[0];
    Phone second = c.phone;
    c.from_phone(second.hs1());
    (void)c.to_phone();
    auto hs3 = c.phone.hs3(first, c.did, c.remote->identity.public_key);
    c.from_phone(hs3);
    EXPECT_EQ(c.to_phone(), (std::vector<kit::Json>{{{"e", "bad-signature"}, {"k", "hs-err"}}}));
    c.from_phone(hs3);
    EXPECT_TRUE(c.to_phone().empty());
    EXPECT_FALSE(c.connected());
  }
  {
    Channel c;  // hs3 without sig
    c.from_phone(c.phone.hs1());
    (void)c.to_phone();
    c.from_phone({{"k", "hs3"}});
    EXPECT_EQ(c.to_phone(), (std::vector<kit::Json>{{{"e", "bad-signature"}, {"k", "hs-err"}}}));
  }
  {
    Channel c;  // an unpaired phone
    handle_phone_message(c.remote, "aaaaaaaaaaaaaaaa", c.phone.hs1());
    EXPECT_EQ(c.to_phone(), (std::vector<kit::Json>{{{"e", "unpaired"}, {"k", "hs-err"}}}));
  }
  {
    Channel c;  // a good one: session up, last_seen written
    c.handshake();
    EXPECT_GT(c.remote->config.phones[0].last_seen, 1u);
    EXPECT_THAT(c.file("remote.json"), ::testing::HasSubstr("\"last_seen\": " + std::to_string(c.clock.unix_now())));
  }
}

TEST(Frames, CountersAndOpening) {
  Channel c;
  // Without a session, even a frame without "n" is asked to handshake.
  c.from_phone({{"k", "e"}});
  EXPECT_EQ(c.to_phone(), (std::vector<kit::Json>{{{"k", "hs-need"}}}));
  c.handshake();
  auto f0 = c.phone.frame(R"({"m":0})");
  auto f1 = c.phone.frame(R"({"m":1})");
  c.from_phone(f0);
  c.from_phone(f1);
  c.from_phone(f1);  // a repeat: silently dropped
  // A bad frame at the expected counter leaves it unchanged; the good one with the same n passes.
  auto bad = c.phone.frame(R"({"m":2})", 2);
  bad["c"] = b64url(Bytes(20, 1));
  c.from_phone(bad);
  c.from_phone(c.phone.frame(R"({"m":2})", 2));
  c.phone.send_counter = 3;
  c.from_phone(c.phone.frame(R"({"m":null})"));
  EXPECT_EQ(c.messages(), (std::vector<kit::Json>{0, 1, 2, nullptr}));
  // A forged jump (does not open at its counter) keeps the session.
  auto forged = c.phone.frame(R"({"m":9})", 9);
  forged["c"] = b64url(Bytes(40, 3));
  c.from_phone(forged);
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.to_phone().empty());
  // A real jump ends it.
  c.from_phone(c.phone.frame(R"({"m":5})", 5));
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.to_phone(), (std::vector<kit::Json>{{{"k", "hs-need"}}}));
  auto sessions = c.events("remote://session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].payload, (kit::Json{{"phone", kPid}, {"up", false}}));
}

kit::Json part(const std::string& id, std::uint64_t i, std::uint64_t n, std::string_view b) {
  return kit::Json{{"p", {{"b", b64url(b)}, {"i", i}, {"id", id}, {"n", n}}}};
}

TEST(Frames, ChunkedMessages) {
  Channel c;
  c.handshake();
  const std::string whole = R"({"text":"abcdefghi"})";
  // Parts 2, 0, 1: emitted once, after part 1, joined in index order.
  c.from_phone(c.phone.frame(kit::compact_json(part("x", 2, 3, whole.substr(12)))));
  c.from_phone(c.phone.frame(kit::compact_json(part("x", 0, 3, whole.substr(0, 6)))));
  EXPECT_TRUE(c.messages().empty());
  c.from_phone(c.phone.frame(kit::compact_json(part("x", 1, 3, whole.substr(6, 6)))));
  EXPECT_EQ(c.messages(), (std::vector<kit::Json>{kit::Json::parse(whole)}));
  c.clear_events();
  // Three interleaved: the third's first part drops both incomplete ones.
  c.from_phone(c.phone.frame(kit::compact_json(part("a", 0, 2, "[1,"))));
  c.from_phone(c.phone.frame(kit::compact_json(part("b", 0, 2, "[2,"))));
  c.from_phone(c.phone.frame(kit::compact_json(part("c", 0, 2, "[3,"))));
  c.from_phone(c.phone.frame(kit::compact_json(part("c", 1, 2, "3]"))));
  c.from_phone(c.phone.frame(kit::compact_json(part("a", 1, 2, "1]"))));
  EXPECT_EQ(c.messages(), (std::vector<kit::Json>{kit::Json::parse("[3,3]")}));
  c.clear_events();
  // n 65, and i equal to n: dropped; the counter still advanced.
  c.from_phone(c.phone.frame(kit::compact_json(part("d", 0, 65, "1"))));
  c.from_phone(c.phone.frame(kit::compact_json(part("d", 1, 1, "1"))));
  c.from_phone(c.phone.frame(R"({"m":"after"})"));
  EXPECT_EQ(c.messages(), (std::vector<kit::Json>{"after"}));
}

TEST(Sending, SizesPartsAndCounters) {
  Channel c;
  c.handshake();
  auto message_of = [](std::size_t json_bytes) { return kit::Json(std::string(json_bytes - 2, 'x')); };
  struct Case {
    std::size_t bytes;
    std::size_t frames;
  } cases[] = {{524288, 1}, {524289, 2}, {64 * 393216, 64}};
  std::uint64_t expected_n = 0;
  for (const auto& k : cases) {
    ASSERT_TRUE(send_message_to(*c.remote, kPid, message_of(k.bytes)));
    auto frames = c.to_phone();
    ASSERT_EQ(frames.size(), k.frames) << k.bytes;
    std::string joined;
    for (auto& f : frames) {
      EXPECT_EQ(f["n"], expected_n++);
      auto plain = c.phone.open(f);
      ASSERT_TRUE(plain);
      if (k.frames == 1) {
        joined = kit::compact_json((*plain)["m"]);
      } else {
        EXPECT_EQ((*plain)["p"]["n"], k.frames);
        joined += text(*b64url_decode((*plain)["p"]["b"].get<std::string>()));
      }
    }
    EXPECT_EQ(joined.size(), k.bytes);
  }
  auto too_big = send_message_to(*c.remote, kPid, message_of(64 * 393216 + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "消息太大了");
  EXPECT_TRUE(c.to_phone().empty());
  // Relay down, session still recorded: fails and spends no counter.
  {
    std::lock_guard lock(c.remote->runtime_mu);
    c.remote->runtime.relay_queue.reset();
  }
  auto down = send_message_to(*c.remote, kPid, 1);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "中继没连上");
  EXPECT_EQ(c.remote->runtime.sessions.at(kPid).send_counter, expected_n);
  // No key and counter sealed twice.
  std::set<std::pair<Bytes, std::uint64_t>> seen(c.seals.begin(), c.seals.end());
  EXPECT_EQ(seen.size(), c.seals.size());
}

TEST(Sending, TheCommandQueuesOnlyForLiveSessions) {
  Channel c;
  start_send_thread(*c.remote);
  auto r = remote_send(*c.remote, kPid, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "这台手机没连上");
  c.handshake();
  ASSERT_TRUE(remote_send(*c.remote, std::nullopt, kit::Json{{"hello", 1}}));
  std::vector<kit::Json> got;
  ASSERT_TRUE(kit::testing::poll_until([&] {
    for (auto& m : c.to_phone()) got.push_back(m);
    return !got.empty();
  }));
  EXPECT_EQ(*c.phone.open(got[0]), (kit::Json{{"m", {{"hello", 1}}}}));
}

}  // namespace
}  // namespace remote
