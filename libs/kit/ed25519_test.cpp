/*
 * Checks the Ed25519 verifier in three ways: with the RFC 8032 vectors, by comparing its verdicts
 * with OpenSSL's on random input, and with hand-built keys and signatures at the edges of its
 * rules. Hex constants become bytes through unhex, then go as Base64 into the text interface or
 * through ours() into the byte interface. The ossl_ helpers create keys, sign and verify
 * independently. For the crafted cases the test computes the hash scalar k itself, to pick
 * messages for which a small-order key must pass or fail.
 */
#include "kit/ed25519.h"

#include <memory>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "kit/codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte, so "af82" gives 0xaf, 0x82. An empty string gives no bytes, as the
// message of TEST 1 needs, and a single digit left at the end is dropped.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string b64(const Bytes& b) { return kit::base64_encode(std::span<const std::uint8_t>(b)); }

// --- OpenSSL as the independent implementation ---------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Keeps the private key handle together with the raw 32-byte public key taken from it. The
// unique_ptr makes it movable but not copyable, so the handle is freed once.
struct OsslKey {
  Bytes public_key;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
};

// Takes the 32-byte secret as RFC 8032 prints it. OpenSSL derives the public key from it, which
// lets the caller compare that with the public key written in the vector.
OsslKey ossl_from_secret(const Bytes& secret) {
  OsslKey k;
  k.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  // Goes in as the size of the buffer and comes back as the number of bytes written.
  size_t len = 32;
  k.public_key.resize(32);
  EVP_PKEY_get_raw_public_key(k.key.get(), k.public_key.data(), &len);
  return k;
}

OsslKey ossl_generate() {
  // Has to start as null: EVP_PKEY_keygen then allocates the key, and k.key takes ownership of it
  // below. After that raw is only a borrowed pointer.
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &raw);
  OsslKey k;
  k.key.reset(raw);
  size_t len = 32;
  k.public_key.resize(32);
  EVP_PKEY_get_raw_public_key(raw, k.public_key.data(), &len);
  return k;
}

Bytes ossl_sign(const OsslKey& k, const Bytes& msg) {
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  // The digest argument is null because pure Ed25519 does its own SHA-512 hashing. The message
  // must then go in whole through the one-shot EVP_DigestSign, not in pieces.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.key.get());
  Bytes sig(64);
  size_t len = 64;
  EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size());
  return sig;
}

bool ossl_verify(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()));
  // A key that OpenSSL declines to load counts as a refused signature, so the verdict can be
  // compared directly with ours().
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; zero and error codes both become false.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// The fixed-size spans are built from bare pointers, so callers must pass a key of at least 32
// bytes and a signature of at least 64; the vectors' own sizes are not checked here.
bool ours(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
  return kit::ed25519_verify_bytes(std::span<const std::uint8_t, 32>(pk.data(), 32), msg,
                                       std::span<const std::uint8_t, 64>(sig.data(), 64));
}

// k = SHA-512(R || A || M) mod L, reduced again mod 8 (the part a small-order A contributes).
unsigned k_mod_8(const Bytes& r, const Bytes& a, const Bytes& m) {
  // The order R, A, M is part of the scheme; another order would give a k unrelated to the
  // verifier's.
  Bytes in = r;
  in.insert(in.end(), a.begin(), a.end());
  in.insert(in.end(), m.begin(), m.end());
  unsigned char digest[64];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha512(), nullptr);
  BN_CTX* ctx = BN_CTX_new();
  // The digest is read as a little-endian number, as Ed25519 defines it. The null last argument
  // makes OpenSSL allocate the result.
  BIGNUM* k = BN_lebin2bn(digest, 64, nullptr);
  BIGNUM* l = nullptr;
  // Here L is written most significant digit first, unlike the little-endian bytes used for S in
  // the crafted cases. Since l is null, BN_hex2bn allocates it.
  BN_hex2bn(&l, "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED");
  BIGNUM* rem = BN_new();
  // The reduction mod L must come before the one mod 8, because L is not a multiple of 8. The
  // number L itself is 5 mod 8, yet it reduces to 0 first.
  BN_mod(rem, k, l, ctx);
  unsigned out = static_cast<unsigned>(BN_mod_word(rem, 8));
  BN_free(rem);
  BN_free(l);
  BN_free(k);
  BN_CTX_free(ctx);
  return out;
}

// --- RFC 8032 section 7.1 -------------------------------------------------------------------

struct Vector {
  // All fields but the name are hex text. The name labels failures and also selects the extra
  // length check for TEST 1024.
  const char* name;
  const char* secret;
  const char* public_key;
  std::string message;
  const char* signature;
};

// Builds a new list on each call. Other tests take TEST 1 by index 0 and TEST 3 by index 2, so new
// vectors belong at the end.
std::vector<Vector> rfc_vectors() {
  // TEST 1024 carries a 1023-byte message.
  static const char* kMsg1024 =
      "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433d"
      "df73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c941efb65d57a"
      "338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b"
      "310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b92"
      "8a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d"
      "44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc245541"
      "19a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba6"
      "3bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d"
      "0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea70"
      "82ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d0"
      "7ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d"
      "1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef"
      "5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49"
      "e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b25793765"
      "04ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f"
      "90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d034"
      "12c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a1"
      "01e8a3b8cac60c905c15fc910840b94c00a0b9d0";
  // Each entry holds the name, secret, public key, message and signature, in that order.
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", kMsg1024,
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, RfcVectorsVerify) {
  for (const auto& v : rfc_vectors()) {
    SCOPED_TRACE(v.name);
    Bytes pk = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
    // Guards the long literal: a lost or doubled pair of digits would change this count.
    if (std::string_view(v.name) == "TEST 1024") {
      EXPECT_EQ(msg.size(), 1023u);
    }
    // The transcription is checked against OpenSSL: pure Ed25519 signing is deterministic.
    OsslKey k = ossl_from_secret(unhex(v.secret));
    // If one of these two checks fails, the constants above are mistyped; if only the last one
    // fails, the verifier is at fault.
    EXPECT_EQ(k.public_key, pk);
    EXPECT_EQ(ossl_sign(k, msg), sig);
    // The string form reaches the string_view overload; the next test goes through the span
    // overload with the same vectors.
    std::string text(msg.begin(), msg.end());
    EXPECT_TRUE(kit::ed25519_verify(b64(pk), text, b64(sig))) << v.name;
  }
}

TEST(Ed25519, AnyChangedByteOfAVectorIsRejected) {
  for (const auto& v : rfc_vectors()) {
    SCOPED_TRACE(v.name);
    Bytes pk = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
    // Bytes 0, 17 and 31 lie in R, while 32, 45 and 63 lie in S, so both halves are altered at
    // their start, middle and end.
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}, std::size_t{32}, std::size_t{45}, std::size_t{63}}) {
      Bytes bad = sig;
      bad[i] ^= 0x01;
      auto r = kit::ed25519_verify(b64(pk), std::span<const std::uint8_t>(msg), b64(bad));
      // Must stop the test on an unexpected success, because error() is read right after it.
      ASSERT_FALSE(r) << "signature byte " << i;
      EXPECT_EQ(r.error().message(), kit::kSignatureRejected);
    }
    // An appended zero byte leaves the old content intact, so this shows that the message length
    // counts as well.
    Bytes longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(kit::ed25519_verify(b64(pk), std::span<const std::uint8_t>(longer), b64(sig)));
    // The message of TEST 1 is empty, and back() on an empty vector is undefined.
    if (!msg.empty()) {
      Bytes changed = msg;
      changed.back() ^= 0x80;
      auto r = kit::ed25519_verify(b64(pk), std::span<const std::uint8_t>(changed), b64(sig));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kit::kSignatureRejected);
    }
  }
}

// --- Text decoding and lengths ----------------------------------------------------------------

TEST(Ed25519, EncodingAndLengthErrorsInCheckingOrder) {
  // Copies the entry, since the vector it comes from is destroyed at the end of this statement.
  const auto v = rfc_vectors()[2];  // TEST 3
  const Bytes pk = unhex(v.public_key), sig = unhex(v.signature);
  const std::string msg = "\xaf\x82";
  std::string pk_b64 = b64(pk), sig_b64 = b64(sig);
  // 32 bytes encode to 44 characters ending in one '=', and 64 bytes to 88 ending in two, so these
  // two lines remove exactly the padding.
  std::string pk_unpadded = pk_b64.substr(0, pk_b64.size() - 1);
  std::string sig_unpadded = sig_b64.substr(0, sig_b64.size() - 2);
  // 32 bytes end in one "=": the last symbol carries 4 data bits and 2 spare bits.
  std::string pk_spare_bits = pk_b64;
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& last = pk_spare_bits[pk_spare_bits.size() - 2];
    // Sets the lower spare bit and leaves the data bits alone: 'o' (40) would become 'p' (41). A
    // lenient decoder would still return the same key, so only a strict one reports an error.
    last = alphabet[alphabet.find(last) | 1];
  }
  // Yields correct Base64 for any n, so such a case can fail only on length, not on encoding.
  auto bytes_b64 = [](std::size_t n) { return b64(Bytes(n, 7)); };
  // The table fixes an asymmetry: white space around the signature is accepted, including an
  // ideographic space, but around the key it is an encoding error. Cases with two errors fix the
  // order: both encodings come before both lengths, and the key comes before the signature each
  // time. An empty key decodes to zero bytes, so it counts as a wrong length.
  struct Case {
    const char* name;
    std::string pk, sig;
    const char* expect;  // nullptr: verifies
  } cases[] = {
      {"bare texts", pk_b64, sig_b64, nullptr},
      {"signature with trailing newline", pk_b64, sig_b64 + "\n", nullptr},
      {"signature with spaces around it", pk_b64, "  " + sig_b64 + " \t", nullptr},
      {"signature with an ideographic space", pk_b64, "\u3000" + sig_b64, nullptr},
      {"key with trailing newline", pk_b64 + "\n", sig_b64, "公钥编码错误"},
      {"key with leading space", " " + pk_b64, sig_b64, "公钥编码错误"},
      {"key without padding", pk_unpadded, sig_b64, "公钥编码错误"},
      {"key with spare bits set", pk_spare_bits, sig_b64, "公钥编码错误"},
      {"key in the URL alphabet", kit::base64url_encode(std::span<const std::uint8_t>(pk)), sig_b64, "公钥编码错误"},
      {"signature without padding", pk_b64, sig_unpadded, "签名编码错误"},
      {"signature over-padded", pk_b64, sig_b64 + "==", "签名编码错误"},
      {"both undecodable: the key wins", pk_unpadded, sig_unpadded, "公钥编码错误"},
      {"bad signature text beats a bad key length", bytes_b64(31), sig_unpadded, "签名编码错误"},
      {"key of 31 bytes", bytes_b64(31), sig_b64, "公钥长度错误"},
      {"key of 33 bytes", bytes_b64(33), sig_b64, "公钥长度错误"},
      {"empty key", "", sig_b64, "公钥长度错误"},
      {"signature of 63 bytes", pk_b64, bytes_b64(63), "签名长度错误"},
      {"signature of 65 bytes", pk_b64, bytes_b64(65), "签名长度错误"},
      {"key length is checked before signature length", bytes_b64(31), bytes_b64(63), "公钥长度错误"},
  };
  for (const auto& c : cases) {
    // The message is the right one for every case, so a refusal can only come from the key or
    // signature text.
    auto r = kit::ed25519_verify(c.pk, msg, c.sig);
    if (!c.expect) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().chain());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.expect) << c.name;
    }
  }
}

// --- Differential against OpenSSL -------------------------------------------------------------

TEST(Ed25519, RandomSignaturesAgreeWithOpenssl) {
  // The fixed seed repeats the message contents and the flipped positions. The keys come from
  // OpenSSL's own generator and differ between runs, so a failure may not repeat with the same
  // key.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 150; ++i) {
    OsslKey k = ossl_generate();
    // Lengths run from 0 to 299, so an empty message can occur too.
    Bytes msg(rng() % 300);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    Bytes sig = ossl_sign(k, msg);
    ASSERT_TRUE(ours(k.public_key, msg, sig)) << i;
    ASSERT_TRUE(ossl_verify(k.public_key, msg, sig)) << i;
    // One flipped bit anywhere in key, message or signature: both refuse.
    Bytes pk2 = k.public_key, msg2 = msg, sig2 = sig;
    // Treats key, message and signature as one row of bytes. With a 100-byte message, position 140
    // lies past the first 132 bytes and so selects signature byte 8.
    std::size_t where = rng() % (32 + msg.size() + 64);
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (rng() % 8));
    if (where < 32) pk2[where] ^= bit;
    else if (where < 32 + msg.size()) msg2[where - 32] ^= bit;
    else sig2[where - 32 - msg.size()] ^= bit;
    EXPECT_EQ(ours(pk2, msg2, sig2), ossl_verify(pk2, msg2, sig2)) << i << " at " << where;
    // The comparison above would also hold if both sides accepted the changed input, so the
    // refusal is demanded separately.
    EXPECT_FALSE(ours(pk2, msg2, sig2)) << i << " at " << where;
  }
}

TEST(Ed25519, RandomGarbageAgreesWithOpenssl) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 300; ++i) {
    Bytes pk(32), sig(64), msg(rng() % 40);
    for (auto& b : pk) b = static_cast<std::uint8_t>(rng());
    for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    // This is the most significant byte of S. Clearing its upper four bits keeps S below 2^252,
    // and L lies just above that.
    sig[63] &= 0x0f;  // S below L most of the time, so the curve checks are reached
    // Only agreement is asserted. Random keys and R values often fail to decode as points, so this
    // mostly compares how both sides refuse.
    EXPECT_EQ(ours(pk, msg, sig), ossl_verify(pk, msg, sig)) << i;
  }
}

// Used to join a 32-byte R and a 32-byte S into one signature.
Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Little-endian addition of two 32-byte integers, mod 2^256.
Bytes add_le(const Bytes& a, const Bytes& b) {
  Bytes out(32);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adding 0xff and 0x01 gives 0x100: the byte becomes 0x00 and 1 is carried into the next, more
    // significant one. A carry out of the last byte is dropped.
    unsigned s = a[i] + b[i] + carry;
    out[i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  return out;
}

TEST(Ed25519, CraftedInputsFollowTheStrictnessRules) {
  // Stored least significant byte first, the layout of S in a signature, so it can be placed there
  // directly or added to a real S.
  const Bytes L = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const auto t1 = rfc_vectors()[0];
  const Bytes pk1 = unhex(t1.public_key), sig1 = unhex(t1.signature), empty;
  // The first half of a signature is the encoded point R, the second half the scalar S.
  const Bytes r1(sig1.begin(), sig1.begin() + 32), s1(sig1.begin() + 32, sig1.end());
  const Bytes zero32(32, 0);

  // Point encodings.
  const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  // The top bit of the last byte gives the sign of x. The identity has x = 0, which has no
  // negative counterpart, so this is a second spelling of the same point.
  const Bytes identity_signed = unhex("0100000000000000000000000000000000000000000000000000000000000080");
  // p is 2^255 - 19, whose lowest byte is 0xed; 0xee is therefore p + 1, the same as y = 1 after
  // reduction.
  const Bytes identity_noncanonical = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p + 1
  const Bytes minus_one = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // (0, -1), order 2
  // Eight times this point is the identity, so [k]A depends only on k mod 8.
  const Bytes order8 = unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  const Bytes not_on_curve = unhex("0200000000000000000000000000000000000000000000000000000000000000");  // y = 2

  // Messages whose k (with R = identity and the given A) has the wanted residue mod 8.
  auto message_with = [&](const Bytes& a, unsigned mod, unsigned residue) {
    // About one message in eight has a given residue mod 8, so 1000 attempts are ample. The
    // counter is spread over two bytes, which keeps all of them different.
    for (int i = 0; i < 1000; ++i) {
      Bytes m = {static_cast<std::uint8_t>('m'), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      // k covers R and A as well as the message, so a message found here keeps its residue only
      // with the identity as R and the same key.
      if (k_mod_8(identity, a, m) % mod == residue) return m;
    }
    // ASSERT macros return without a value and cannot be used in a lambda that returns Bytes, so
    // the failure is recorded and an empty message is returned.
    ADD_FAILURE() << "no message found";
    return Bytes{};
  };
  // With S = 0 and R the identity, the equation shrinks to [k]A = identity. For the order-8 key
  // that holds at k = 0 mod 8 and fails at 3.
  const Bytes msg_k0 = message_with(order8, 8, 0), msg_k3 = message_with(order8, 8, 3);
  // The order-2 key needs only the parity of k: an even k gives the identity, an odd k gives the
  // key point itself.
  const Bytes msg_even = message_with(minus_one, 2, 0), msg_odd = message_with(minus_one, 2, 1);

  // Adding L to S leaves [S]B unchanged, because L is the order of B. The equation would still
  // hold for S + L, so that case is refused by the range check on S alone.
  struct Case {
    const char* name;
    Bytes pk, msg, sig;
    bool expect;        // what our rules say
    bool openssl_same;  // OpenSSL's rules give the same verdict; false where they differ
  } cases[] = {
      {"valid TEST 1", pk1, empty, sig1, true, true},
      {"S = L", pk1, empty, concat(r1, L), false, true},
      {"S + L (a malleated valid signature)", pk1, empty, concat(r1, add_le(s1, L)), false, true},
      {"S with bit 255 set", pk1, empty, concat(r1, add_le(s1, unhex("0000000000000000000000000000000000000000000000000000000000000080"))), false, true},
      {"R not on the curve", pk1, empty, concat(not_on_curve, s1), false, true},
      {"A not on the curve", not_on_curve, empty, sig1, false, true},
      // Identity key, identity R, S = 0: [0]B = R + [k]A for every message. Small-order keys
      // are not blacklisted, so this verifies.
      {"small-order key (identity), identity R, S = 0", identity, unhex("616263"), concat(identity, zero32), true, true},
      {"order-2 key, identity R, S = 0, k even", minus_one, msg_even, concat(identity, zero32), true, true},
      {"order-2 key, identity R, S = 0, k odd", minus_one, msg_odd, concat(identity, zero32), false, true},
      // A mixed into the torsion: [k]A is the identity only when 8 divides k.
      {"order-8 key, identity R, S = 0, k = 0 mod 8", order8, msg_k0, concat(identity, zero32), true, true},
      {"order-8 key, identity R, S = 0, k = 3 mod 8", order8, msg_k3, concat(identity, zero32), false, true},
      // Non-canonical R: refused by decoding here; OpenSSL compares R's bytes with a canonical
      // encoding, so it refuses as well.
      {"R = identity encoded with y = p + 1", identity, empty, concat(identity_noncanonical, zero32), false, true},
      {"R = identity with the sign bit set (x = 0)", identity, empty, concat(identity_signed, zero32), false, true},
      // Non-canonical key encodings: refused by the rules here; OpenSSL reduces y mod p and
      // ignores the sign of x = 0, so its verdict may differ.
      {"A = identity encoded with y = p + 1", identity_noncanonical, empty, concat(identity, zero32), false, false},
      {"A = identity with the sign bit set (x = 0)", identity_signed, empty, concat(identity, zero32), false, false},
  };
  for (const auto& c : cases) {
    bool mine = ours(c.pk, c.msg, c.sig);
    bool theirs = ossl_verify(c.pk, c.msg, c.sig);
    EXPECT_EQ(mine, c.expect) << c.name;
    if (c.openssl_same) {
      EXPECT_EQ(theirs, c.expect) << c.name << " (OpenSSL)";
    } else {
      // Where the rules differ, OpenSSL's verdict goes into the test report without affecting the
      // result, so either answer from the installed library passes.
      RecordProperty(c.name, theirs ? "openssl accepts" : "openssl refuses");
    }
    // The text form gives the one rejection text for every curve-level refusal.
    auto r = kit::ed25519_verify(b64(c.pk), std::span<const std::uint8_t>(c.msg), b64(c.sig));
    // Runs the same case through Base64, so the text and byte interfaces must reach the same
    // verdict. The inputs have correct encoding and lengths, which leaves the signature check as
    // the only source of a refusal.
    EXPECT_EQ(static_cast<bool>(r), c.expect) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), kit::kSignatureRejected) << c.name;
    }
  }
}

}  // namespace
