// Ed25519 signature verification (pure Ed25519 over edwards25519, no context, no prehash).
// Signed profiles and component manifests are checked with it.
//
// Where verifiers differ, this one: checks the cofactorless equation [S]B = R + [k]A by
// comparing the encodings of both sides; refuses S >= L and non-canonical point encodings
// (y >= p); accepts small-order and mixed-order points as the key and as R.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kit/error.h"

namespace kit {

inline constexpr std::string_view kSignatureRejected = "配置签名校验失败，已拒绝（可能被篡改）";

// Checks a base64 signature over `message` with a base64 public key, as they arrived (the key
// from the account record, the signature from a response header). Errors, in checking order:
// "公钥编码错误", "签名编码错误", "公钥长度错误", "签名长度错误", kSignatureRejected.
kit::Status ed25519_verify(std::string_view public_key_b64, std::span<const std::uint8_t> message,
                           std::string_view signature_b64);
kit::Status ed25519_verify(std::string_view public_key_b64, std::string_view message,
                           std::string_view signature_b64);

// The same check on decoded bytes: true when the signature is valid.
bool ed25519_verify_bytes(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t, 64> signature);

}  // namespace kit
