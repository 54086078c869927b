#include "shell/minisign.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kit/ed25519.h"
#include "kit/codec.h"

namespace shell {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

kit::Result<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  if (!md || !ctx) return kit::fail("BLAKE2b-512 is not available");
  std::vector<std::uint8_t> out(64);
  unsigned len = 0;
  if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 || EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 64)
    return kit::fail("BLAKE2b-512 failed");
  return out;
}

}  // namespace

kit::Result<std::string> decode_base64_text(std::string_view b64) {
  auto bytes = kit::base64_decode(trim(b64));
  if (!bytes) return kit::fail("not base64");
  return std::string(bytes->begin(), bytes->end());
}

kit::Result<MinisignKey> parse_minisign_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // The key line follows the untrusted comment; a bare key line is accepted as well.
  std::string_view key_line = lines.size() >= 2 ? lines[1] : (lines.empty() ? std::string_view{} : lines[0]);
  auto raw = kit::base64_decode(trim(key_line));
  if (!raw || raw->size() != 42) return kit::fail("公钥格式不对");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return kit::fail("不支持的公钥算法");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

kit::Result<std::string> minisign_verify(const MinisignKey& key, std::span<const std::uint8_t> message,
                                         std::string_view signature_text) {
  auto lines = lines_of(signature_text);
  if (lines.size() < 4) return kit::fail("签名格式不对");
  auto sig = kit::base64_decode(trim(lines[1]));
  if (!sig || sig->size() != 74) return kit::fail("签名格式不对");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return kit::fail("不支持的签名算法");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return kit::fail("签名的密钥编号和公钥不一致");
  std::span<const std::uint8_t, 64> signature(sig->data() + 10, 64);

  std::vector<std::uint8_t> digest;
  std::span<const std::uint8_t> signed_bytes = message;
  if (prehashed) {
    auto d = blake2b512(message);
    if (!d) return kit::fail(std::move(d.error()));
    digest = std::move(*d);
    signed_bytes = digest;
  }
  if (!kit::ed25519_verify_bytes(key.public_key, signed_bytes, signature)) return kit::fail("签名校验失败");

  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return kit::fail("签名格式不对：缺少可信注释");
  std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = kit::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return kit::fail("签名格式不对");
  std::vector<std::uint8_t> covered(signature.begin(), signature.end());
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (!kit::ed25519_verify_bytes(key.public_key, covered, std::span<const std::uint8_t, 64>(global->data(), 64)))
    return kit::fail("可信注释的签名校验失败");
  return std::string(comment);
}

}  // namespace shell
