/*
 * Converts bytes to Base64 and hex text, decodes Base64, draws random bytes from the kernel and
 * recognises image formats by their leading bytes. Both Base64 variants share one encoder and one
 * decoder, selected by alphabet and padding flags; the public decoders strip the padding first and
 * pass on the bare symbols. Malformed text and unknown image data come back as nullopt, while a
 * failing random source throws.
 */
#include "kit/codec.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <stdexcept>
#include <sys/random.h>

namespace kit {

namespace {

// A character's position is its 6-bit value, so value_of must remain the exact inverse of both
// tables. They differ only at 62 and 63.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  // Written through a pointer into a string of the final size: a 40 MiB PDF goes through here.
  std::size_t whole = n / 3, rest = n % 3;
  // Four input bytes give whole = 1 and rest = 1: 8 characters with padding, 6 without.
  std::size_t size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(size, '\0');
  char* o = out.data();
  // Stops at the last full group, so p[1] and p[2] stay inside the input; afterwards p and o stand
  // at the tail.
  const std::uint8_t* end = p + whole * 3;
  for (; p != end; p += 3, o += 4) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47: "Zm9v".
    std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  // One byte fills a symbol and the top two bits of the next, and the other four stay zero: 'f'
  // (0x66) gives 25 and 32, "Zg".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(p[0]) << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

// Returns 0 to 63, or -1 for a character outside the chosen alphabet. '=' is among those, so
// padding left inside the text makes decoding fail.
int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Decodes unpadded text; refuses a final group of one character and non-zero spare bits, so
// every byte string has exactly one accepted encoding.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view t, bool url) {
  // A lone symbol carries 6 bits, too few for a byte; two or three left over yield one or two
  // bytes.
  if (t.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(t.size() * 3 / 4);
  // Older bits may shift out of the top of acc without harm, since at most the lowest 12 are still
  // needed.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = value_of(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // "Zh" leaves four spare bits 0001 and is refused; "Zg" leaves 0000 and decodes to "f".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> b) { return encode(b.data(), b.size(), kStd, true); }
std::string base64_encode(std::string_view b) {
  // Read as unsigned bytes, so values from 0x80 up are not sign-extended where char is signed.
  return encode(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), kStd, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!t.empty() && t.back() == '=') ++pad;
  // At most two characters are stripped. "====" still leaves "==", which value_of then refuses.
  if (t.size() >= 2 && t[t.size() - 2] == '=') ++pad;
  return decode_unpadded(t.substr(0, t.size() - pad), false);
}

std::string base64url_encode(std::span<const std::uint8_t> b) { return encode(b.data(), b.size(), kUrl, false); }
std::string base64url_encode(std::string_view b) {
  return encode(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), kUrl, false);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view t) {
  // Only a length divisible by four can be padded text. "Zg=" keeps its '=' and is refused, while
  // "Zg" goes through as it is.
  if (!t.empty() && t.size() % 4 == 0) {
    std::size_t pad = 0;
    if (t.back() == '=') ++pad;
    if (t.size() >= 2 && t[t.size() - 2] == '=') ++pad;
    t = t.substr(0, t.size() - pad);
  }
  return decode_unpadded(t, true);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until the buffer is full.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");  // never expected on a working kernel
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) { return hex_encode(random_bytes(n_bytes)); }

std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> b) {
  // Checks the length before comparing, so input shorter than the prefix is simply no match.
  auto starts = [&](std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    if (b.size() < at + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (b.size() < 3) return std::nullopt;
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return "image/gif";
  // The four bytes between the two tags hold the RIFF size, which varies by file and is not
  // compared.
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  if (b.size() < 4) return std::nullopt;
  if (starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A})) return "image/tiff";
  return std::nullopt;
}

}  // namespace kit
