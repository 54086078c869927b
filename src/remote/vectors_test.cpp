// The channel against the golden vectors the test phone (testbed/relay, node:crypto) writes:
// pairing, codes, handshake, derived keys, frames and chunks, byte for byte.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/codec.h"
#include "kit/text.h"
#include "remote/channel.h"
#include "remote/pairing.h"
#include "remote/test_fixture.h"

namespace remote {
namespace {

kit::Json vector_file(const std::string& name) {
  std::ifstream in(std::string(RELAY_VECTORS_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return kit::Json::parse(s.str());
}
Bytes hex(const kit::Json& v) {
  auto b = kit::hex_decode(v.get<std::string>());
  EXPECT_TRUE(b);
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}
Bytes b64(const std::string& t) { return *b64url_decode(std::string_view(t)); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Vectors, Pairing) {
  auto v = vector_file("pairing.json");
  const Bytes secret = hex(v["secret"]);
  EXPECT_EQ(kit::hex_encode(pairing_key(secret)), v["pairing_key"]);
  EXPECT_EQ(kit::hex_encode(sha256(v["token"].get<std::string>())), v["ticket"]);
  auto identity = ed25519_from_seed(hex(v["desktop_identity_seed"]));
  ASSERT_TRUE(identity);
  EXPECT_EQ(kit::hex_encode(identity->public_key), v["desktop_public_key"]);
  EXPECT_EQ("virelo://pair?d=" + b64url(kit::compact_json(v["payload"])), v["qr"]);
  for (const auto& c : v["codes"])
    EXPECT_EQ(pair_code(secret, c["phone_id"], b64(c["phone_key"])), c["code"]) << c.dump();
  const Bytes key = pairing_key(secret);
  auto hello = kit::Json::parse(v["pair_hello"]["message"].get<std::string>());
  auto opened = open_sealed(key, 0, b64(hello["c"]));
  ASSERT_TRUE(opened);
  EXPECT_EQ(text(*opened), v["pair_hello"]["plaintext"]);
  for (const char* kind : {"pair_ok", "pair_deny"}) {
    const std::string plain = v[kind]["plaintext"];
    // The desktop writes the same body and the same sealed message.
    EXPECT_EQ(kit::compact_json(kit::Json::parse(plain)), plain);
    kit::Json m{{"c", b64url(seal(key, 1, plain))}, {"k", kind == std::string("pair_ok") ? "pair-ok" : "pair-deny"}};
    EXPECT_EQ(kit::compact_json(m), v[kind]["message"]) << kind;
  }
}

TEST(Vectors, Handshake) {
  auto v = vector_file("handshake.json");
  auto identity = *ed25519_from_seed(hex(v["desktop_identity_seed"]));
  auto eph = *x25519_from_private(hex(v["desktop_ephemeral_seed"]));
  EXPECT_EQ(kit::hex_encode(eph.public_key), v["desktop_ephemeral_public"]);
  auto hs1 = kit::Json::parse(v["hs1"].get<std::string>());
  const Bytes phone_e = b64(hs1["e"]), phone_n = b64(hs1["n"]);
  EXPECT_EQ(kit::hex_encode(phone_e), v["phone_ephemeral_public"]);
  const Bytes desktop_n = hex(v["desktop_nonce"]);
  auto shared = x25519_agree(eph, phone_e);
  ASSERT_TRUE(shared);
  EXPECT_EQ(kit::hex_encode(*shared), v["shared_secret"]);
  const std::string did = v["desktop_id"], pid = v["phone_id"];
  const std::string transcript = handshake_transcript(did, pid, phone_e, eph.public_key, phone_n, desktop_n);
  EXPECT_EQ(transcript, v["transcript"]);
  kit::Json hs2{{"e", b64url(eph.public_key)}, {"k", "hs2"}, {"n", b64url(desktop_n)},
                {"sig", b64url(ed25519_sign(identity, "hs2|" + transcript))}};
  EXPECT_EQ(kit::compact_json(hs2), v["hs2"]);
  auto hs3 = kit::Json::parse(v["hs3"].get<std::string>());
  EXPECT_TRUE(ed25519_verify(b64(v["phone_key_text"]), "hs3|" + transcript, b64(hs3["sig"])));
  EXPECT_FALSE(ed25519_verify(b64(v["phone_key_text"]), "hs3|" + transcript + "x", b64(hs3["sig"])));
  EXPECT_EQ(kit::hex_encode(session_keys(*shared, phone_n, desktop_n, did, pid)), v["derived"]);
}

TEST(Vectors, FramesBothWays) {
  auto v = vector_file("frames.json");
  for (const auto& f : v["frames"]) {
    const Bytes key = hex(f["key"]);
    const std::uint64_t n = f["counter"];
    EXPECT_EQ(kit::hex_encode(counter_nonce(n)), f["nonce"]);
    const std::string plain = f["plaintext"];
    EXPECT_EQ(kit::hex_encode(seal(key, n, plain)), f["sealed"]);
    auto m = kit::Json::parse(f["message"].get<std::string>());
    auto opened = open_sealed(key, n, b64(m["c"]));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text(*opened), plain);
    if (f["direction"] == "desktop-to-phone")
      EXPECT_EQ(kit::compact_json(kit::Json{{"c", b64url(seal(key, n, plain))}, {"k", "e"}, {"n", n}}), f["message"]);
  }
}

// The phone's frames and chunks through the desktop's own receiving side.
TEST(Vectors, ChunksAndFramesReachTheFrontEnd) {
  auto hs = vector_file("handshake.json");
  auto chunks = vector_file("chunks.json");
  testing::RemoteFixture f;
  f.load();
  const std::string pid = hs["phone_id"];
  {
    std::lock_guard lock(f.remote->runtime_mu);
    PhoneSession s;
    s.recv_key = hex(hs["desktop_recv_key"]);
    s.send_key = hex(hs["desktop_send_key"]);
    f.remote->runtime.sessions[pid] = std::move(s);
  }
  for (const auto& frame : chunks["frames"])
    handle_phone_message(f.remote, pid, kit::Json::parse(frame["message"].get<std::string>()));
  auto got = f.events("remote://message");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["msg"], chunks["message"]);
  EXPECT_EQ(got[0].payload["phone"], pid);
}

}  // namespace
}  // namespace remote
