// minisign signatures of update archives, checked with the project's own Ed25519 verifier.
// Both algorithms: legacy "Ed" signs the archive itself, prehashed "ED" signs its BLAKE2b-512
// digest. The key id must match, and the trusted comment's global signature (over the
// signature and the comment) must verify too.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The public-key file's text ("untrusted comment: …" line, then base64 of "Ed", key id, key).
kit::Result<MinisignKey> parse_minisign_key(std::string_view file_text);

// Checks the signature file's text (four lines: untrusted comment, signature, trusted comment,
// global signature) over `message`. Returns the trusted comment on success.
kit::Result<std::string> minisign_verify(const MinisignKey& key, std::span<const std::uint8_t> message,
                                         std::string_view signature_text);

// The configured key and a release's signature both come as base64 of the whole file text.
kit::Result<std::string> decode_base64_text(std::string_view b64);

}  // namespace shell
