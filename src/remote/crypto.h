// The secure channel's primitives on OpenSSL 3: the b64 text form, sealing with
// ChaCha20-Poly1305 under a counter nonce, HKDF-SHA256, X25519 agreement, Ed25519 keys in
// PKCS#8 version 2 and their signatures, SHA-256 and secure random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace remote {

using Bytes = std::vector<std::uint8_t>;

// Base64url without padding (RFC 4648 section 5).
std::string b64url(std::span<const std::uint8_t> bytes);
std::string b64url(std::string_view bytes);
// Every trailing "=" is removed, then the rest must be unpadded base64url with no stray bits;
// anything else fails with "base64 不对". (Stricter than the kit's reader, which takes padding
// in the middle of nowhere and ignores stray bits.)
kit::Result<Bytes> b64url_decode(std::string_view text);
inline kit::Result<Bytes> b64url_decode(const std::string& text) { return b64url_decode(std::string_view(text)); }
inline kit::Result<Bytes> b64url_decode(const char* text) { return b64url_decode(std::string_view(text)); }
// The optional form: none when the text is absent or does not decode.
std::optional<Bytes> b64url_decode(const std::optional<std::string>& text);

// `n` bytes from the system's secure random source; a failing source ends the process.
Bytes random_bytes(std::size_t n);

// The 12-byte nonce of a counter: four zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> counter_nonce(std::uint64_t counter);
// ChaCha20-Poly1305, no additional data: ciphertext followed by the 16-byte tag.
Bytes seal(std::span<const std::uint8_t> key, std::uint64_t counter, std::span<const std::uint8_t> plaintext);
Bytes seal(std::span<const std::uint8_t> key, std::uint64_t counter, std::string_view plaintext);
// None for fewer than 16 bytes or a tag that does not verify; an empty plaintext is valid.
std::optional<Bytes> open_sealed(std::span<const std::uint8_t> key, std::uint64_t counter,
                                 std::span<const std::uint8_t> sealed);

// RFC 5869, extract then expand; an empty salt is an empty HMAC key.
Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
                  std::size_t length);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// An Ed25519 key pair: the 32-byte seed and the public key.
struct Ed25519Key {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};
// A fresh pair from the system's random source; fails only when OpenSSL does.
kit::Result<Ed25519Key> ed25519_generate();
// The pair of a given seed (test vectors).
kit::Result<Ed25519Key> ed25519_from_seed(std::span<const std::uint8_t> seed);
// The RFC 5958 OneAsymmetricKey, version 2, with the public key ([1] IMPLICIT BIT STRING).
// OpenSSL 3.0 writes version 1 without it, so the 83 bytes are put together here.
Bytes pkcs8_v2_der(const Ed25519Key& key);
// Accepts only that version 2 form, and only when its public key belongs to its seed.
std::optional<Ed25519Key> parse_pkcs8_v2(std::span<const std::uint8_t> der);
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519Key& key, std::string_view message);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature);

// An ephemeral X25519 key pair, used for one agreement.
struct X25519Key {
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 32> public_key{};
};
kit::Result<X25519Key> x25519_generate();
kit::Result<X25519Key> x25519_from_private(std::span<const std::uint8_t> private_key);
// None when the peer's key is unusable (a low-order point gives the all-zero secret).
std::optional<std::array<std::uint8_t, 32>> x25519_agree(const X25519Key& ours, std::span<const std::uint8_t> peer);

// Parts joined in index order.
Bytes join_chunk_parts(const std::vector<Bytes>& parts);

}  // namespace remote
