// Base64 (RFC 4648, standard and URL alphabets) and secure random names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet with correct padding; whitespace is refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Accepts the URL alphabet with or without padding.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// `n` bytes from the system's secure random source.
std::vector<std::uint8_t> random_bytes(std::size_t n);
// Lower-case hex of `n_bytes` secure random bytes (2 * n_bytes characters).
std::string random_hex(std::size_t n_bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

// "image/png", "image/jpeg", "image/gif" (87a, 89a), "image/webp" or "image/tiff" (either byte
// order) from a file's first bytes; nothing for anything else.
std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes);

}  // namespace kit
