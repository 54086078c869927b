/*
 * Wraps OpenSSL in functions that take and return plain bytes. Keys are held as raw 32-byte
 * arrays; a function that needs an OpenSSL key object builds it for that one call and frees it on
 * return. Nothing is remembered between calls, so the caller alone must see to it that a key is
 * never used to seal twice with the same counter. Input that may come from a peer or a file is
 * answered with an error, an empty optional or false, while a failure in sealing, hashing, signing
 * or randomness ends the process, since there is no usable result to hand back.
 */
#include "remote/crypto.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "kit/codec.h"

namespace remote {

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character of the URL-safe alphabet, -1 for every other byte.
constexpr auto kB64Values = [] {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so an invalid byte needs another mark. A negative one also survives
  // the OR in b64url_decode.
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  // The standard alphabet's '+' and '/' keep -1 and are refused, as is a '=' in the middle of a
  // text.
  t['-'] = 62;
  t['_'] = 63;
  return t;
}();

// The DER prefix of an Ed25519 OneAsymmetricKey version 2: SEQUENCE (81 bytes), INTEGER 1,
// AlgorithmIdentifier 1.3.101.112, OCTET STRING { OCTET STRING (32) }.
constexpr std::uint8_t kPkcs8Head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                       0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// [1] IMPLICIT BIT STRING (33 bytes, no unused bits) before the public key.
constexpr std::uint8_t kPkcs8PublicHead[] = {0x81, 0x21, 0x00};

// `n` goes in as the buffer's size and comes out as the length written, which is why it is set
// again before the second call.
kit::Result<Ed25519Key> ed25519_of(EVP_PKEY* pkey) {
  Ed25519Key k;
  std::size_t n = k.seed.size();
  if (EVP_PKEY_get_raw_private_key(pkey, k.seed.data(), &n) != 1 || n != 32) return kit::fail("ed25519 private key");
  n = k.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey, k.public_key.data(), &n) != 1 || n != 32) return kit::fail("ed25519 public key");
  return k;
}

// Both halves are read from the same OpenSSL key, so the public key always belongs to the private
// one.
kit::Result<X25519Key> x25519_of(EVP_PKEY* pkey) {
  X25519Key k;
  std::size_t n = k.private_key.size();
  if (EVP_PKEY_get_raw_private_key(pkey, k.private_key.data(), &n) != 1 || n != 32) return kit::fail("x25519 private key");
  n = k.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey, k.public_key.data(), &n) != 1 || n != 32) return kit::fail("x25519 public key");
  return k;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string b64url(std::span<const std::uint8_t> bytes) { return kit::base64url_encode(bytes); }
std::string b64url(std::string_view bytes) { return kit::base64url_encode(bytes); }

kit::Result<Bytes> b64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character would carry 6 bits, less than one byte, so no valid text leaves a rest
  // of 1.
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return kit::fail("base64 不对");
  // Sized once: a 24 MiB message is over 30 million characters, and growing byte by byte showed.
  Bytes out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  // The buffer already has its final size: 7 characters give 3 + 2 = 5 bytes. The loop below fills
  // the whole groups and the tail step writes the last one or two bytes.
  std::uint8_t* to = out.data();
  const char* from = text.data();
  const char* quads_end = from + (text.size() - rest);
  for (; from != quads_end; from += 4, to += 3) {
    const int a = kB64Values[static_cast<unsigned char>(from[0])], b = kB64Values[static_cast<unsigned char>(from[1])];
    const int c = kB64Values[static_cast<unsigned char>(from[2])], d = kB64Values[static_cast<unsigned char>(from[3])];
    // One -1 among the four makes the OR negative, so a single test covers the group.
    if ((a | b | c | d) < 0) return kit::fail("base64 不对");
    // Four 6-bit values make 24 bits. "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, the bytes of
    // "Man".
    const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 | static_cast<std::uint32_t>(c) << 6 |
                            static_cast<std::uint32_t>(d);
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const int x = kB64Values[static_cast<unsigned char>(from[i])];
      if (x < 0) return kit::fail("base64 不对");
      v = v << 6 | static_cast<std::uint32_t>(x);
    }
    // Two characters carry 12 bits for one byte, three carry 18 for two: the bits left over must
    // be zero, since a text with stray bits has another canonical form.
    const int spare = rest == 2 ? 4 : 2;
    // "QQ" gives 16 << 6 | 16 = 1040, whose low 4 bits are zero, and 1040 >> 4 is 65, the byte
    // "A". "QR" gives 1041 and is refused, so two different texts cannot decode to the same byte.
    if ((v & ((1u << spare) - 1)) != 0) return kit::fail("base64 不对");
    v >>= spare;
    if (rest == 3) *to++ = static_cast<std::uint8_t>(v >> 8);
    *to = static_cast<std::uint8_t>(v);
  }
  return out;
}

// The reason for a failure is dropped; callers cannot tell an absent text from a malformed one.
std::optional<Bytes> b64url_decode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto r = b64url_decode(std::string_view(*text));
  if (!r) return std::nullopt;
  return std::move(*r);
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // RAND_bytes takes an int, so `n` must fit in one.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();  // no secure randomness: cannot go on
  return out;
}

std::array<std::uint8_t, 12> counter_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  // The highest byte goes first, at index 4. Counter 258 (0x0102) puts 1 at index 10 and 2 at
  // index 11.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// A key and counter pair may be used once only: ChaCha20 would repeat its keystream, and the XOR
// of two ciphertexts would be the XOR of their plaintexts.
Bytes seal(std::span<const std::uint8_t> key, std::uint64_t counter, std::span<const std::uint8_t> plaintext) {
  auto nonce = counter_nonce(counter);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + 16);
  int len = 0;
  // OpenSSL gets only a pointer to the key and reads 32 bytes from it, so the length has to be
  // checked here. A wrong one is a caller's mistake and aborts.
  if (!ctx || key.size() != 32 || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    std::abort();
  // With an empty plaintext `len` stays 0 and the result is the 16-byte tag alone.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    std::abort();
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) std::abort();
  // The tag exists only after the final step. It goes right behind the ciphertext, where
  // open_sealed looks for it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) != 1) std::abort();
  return out;
}

Bytes seal(std::span<const std::uint8_t> key, std::uint64_t counter, std::string_view plaintext) {
  return seal(key, counter, as_bytes(plaintext));
}

std::optional<Bytes> open_sealed(std::span<const std::uint8_t> key, std::uint64_t counter,
                                 std::span<const std::uint8_t> sealed) {
  // Unlike in seal, a wrong key length gives none here and does not abort. The size check also
  // keeps the subtraction below from wrapping.
  if (sealed.size() < 16 || key.size() != 32) return std::nullopt;
  auto nonce = counter_nonce(counter);
  const std::size_t n = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  Bytes out(n);
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) return std::nullopt;
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return std::nullopt;
  int fin = 0;
  // This step compares the tag. Until it succeeds `out` holds unauthenticated bytes, so it must
  // not be returned or used any earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  return out;
}

namespace {
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  static const std::uint8_t kNone = 0;  // HMAC() takes a null key as "no key given"
  if (!HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kNone : data.data(), data.size(), out.data(), &len) || len != 32)
    std::abort();
  return out;
}
}  // namespace

Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
                  std::size_t length) {
  // In the extract step the salt is the HMAC key and the input key material is the data; swapping
  // them would give other keys than the peer's.
  auto prk = hmac_sha256(salt, ikm);
  Bytes out;
  Bytes t;
  // Each 32-byte block is the HMAC of the previous block, `info` and this counter. The counter is
  // a single byte starting at 1, so `length` may be at most 255 * 32 = 8160. A length of 44 takes
  // two rounds and cuts 64 bytes down to 44.
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes block(t);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    auto next = hmac_sha256(prk, block);
    t.assign(next.begin(), next.end());
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // A failure aborts, so the zero-filled array is never taken for a digest.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}
std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

kit::Result<Ed25519Key> ed25519_generate() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return kit::fail("ed25519 keygen");
  return ed25519_of(pkey.get());
}

// OpenSSL computes the public key from the seed, so equal seeds give equal pairs.
kit::Result<Ed25519Key> ed25519_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return kit::fail("ed25519 seed length");
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return kit::fail("ed25519 seed");
  return ed25519_of(pkey.get());
}

// The pieces are 16 + 32 + 3 + 32 = 83 bytes, which matches the 81 in the outer header plus its
// own two bytes. Changing any piece means changing that length too.
Bytes pkcs8_v2_der(const Ed25519Key& key) {
  Bytes out(std::begin(kPkcs8Head), std::end(kPkcs8Head));
  out.insert(out.end(), key.seed.begin(), key.seed.end());
  out.insert(out.end(), std::begin(kPkcs8PublicHead), std::end(kPkcs8PublicHead));
  out.insert(out.end(), key.public_key.begin(), key.public_key.end());
  return out;
}

std::optional<Ed25519Key> parse_pkcs8_v2(std::span<const std::uint8_t> der) {
  constexpr std::size_t head = sizeof kPkcs8Head, pub_head = sizeof kPkcs8PublicHead;
  // The form has one fixed layout, so it is compared byte for byte and not parsed: seed at 16,
  // second header at 48, public key at 51. The exact length checked here keeps all those offsets
  // in range.
  if (der.size() != head + 32 + pub_head + 32) return std::nullopt;
  if (std::memcmp(der.data(), kPkcs8Head, head) != 0) return std::nullopt;
  if (std::memcmp(der.data() + head + 32, kPkcs8PublicHead, pub_head) != 0) return std::nullopt;
  auto key = ed25519_from_seed(der.subspan(head, 32));
  if (!key) return std::nullopt;
  // The public key is worked out again from the seed, and a stored one that differs rejects the
  // whole text.
  if (std::memcmp(key->public_key.data(), der.data() + head + 32 + pub_head, 32) != 0) return std::nullopt;
  return *key;
}

// Only the seed is used; the pair's public key is not read. Ed25519 is deterministic, so the same
// key and message give the same signature.
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519Key& key, std::string_view message) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL offers it only as a
  // one-shot call over the whole message.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    std::abort();
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative number for other errors, so only 1
  // counts as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

kit::Result<X25519Key> x25519_generate() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!pkey) return kit::fail("x25519 keygen");
  return x25519_of(pkey.get());
}

kit::Result<X25519Key> x25519_from_private(std::span<const std::uint8_t> private_key) {
  if (private_key.size() != 32) return kit::fail("x25519 key length");
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return kit::fail("x25519 key");
  return x25519_of(pkey.get());
}

// Each side combines its own private key with the other's public key and gets the same 32 bytes.
// Our public half is not used here.
std::optional<std::array<std::uint8_t, 32>> x25519_agree(const X25519Key& ours, std::span<const std::uint8_t> peer) {
  if (peer.size() != 32) return std::nullopt;
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ours.private_key.data(), 32));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  if (!mine || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return std::nullopt;
  // OpenSSL refuses the all-zero result itself; checked again so no version lets it through.
  std::uint8_t any = 0;
  // The OR runs over all 32 bytes without stopping early and stays 0 only if every byte is 0.
  for (auto b : out) any |= b;
  if (any == 0) return std::nullopt;
  return out;
}

// The vector's order is the order of the result. The sizes are summed first so that the output is
// allocated once.
Bytes join_chunk_parts(const std::vector<Bytes>& parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace remote
