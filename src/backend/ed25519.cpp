// Only public data passes through here, so the arithmetic is plain: radix-2^51 field elements,
// unified point addition (also used for doubling) and double-and-add scalar multiplication.
#include "backend/ed25519.h"

#include <array>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "kit/text.h"
#include "kit/codec.h"

namespace backend {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using Bytes32 = std::array<std::uint8_t, 32>;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

// Field element mod p = 2^255 - 19, five 51-bit limbs (limbs may exceed 51 bits between carries).
struct Fe {
  u64 v[5];
};

Fe fe_from_u64(u64 x) { return Fe{{x & kMask51, x >> 51, 0, 0, 0}}; }

Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

// a - b, adding 4p first so no limb goes below zero (inputs are carried, limbs < 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 4 * ((u64{1} << 51) - 19), k4pi = 4 * ((u64{1} << 51) - 1);
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  u128 t[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      u128 p = static_cast<u128>(a.v[i]) * b.v[j];
      if (i + j < 5) t[i + j] += p;
      else t[i + j - 5] += p * 19;  // 2^255 = 19 (mod p)
    }
  Fe r;
  u128 carry = 0;
  for (int i = 0; i < 5; ++i) {
    t[i] += carry;
    r.v[i] = static_cast<u64>(t[i]) & kMask51;
    carry = t[i] >> 51;
  }
  r.v[0] += static_cast<u64>(carry) * 19;
  return fe_carry(r);
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

Fe fe_neg(const Fe& a) { return fe_sub(fe_from_u64(0), a); }

// a^e with e a 256-bit little-endian exponent.
Fe fe_pow(const Fe& a, const Bytes32& e) {
  Fe r = fe_from_u64(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// The 255-bit value of the low 255 bits of `b`, not reduced.
Fe fe_from_bytes(const Bytes32& b) {
  auto load = [&](int bit) {
    // 51 bits starting at `bit`, little-endian.
    u64 x = 0;
    for (int i = 0; i < 8 && bit / 8 + i < 32; ++i) x |= static_cast<u64>(b[bit / 8 + i]) << (8 * i);
    return x >> (bit % 8);
  };
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = load(51 * i) & kMask51;
  // Bit 255 (the sign of x in a point encoding) would be bit 51 of the top limb: masked off.
  return r;
}

// Canonical little-endian encoding of the fully reduced value.
Bytes32 fe_to_bytes(const Fe& a_in) {
  Fe a = fe_carry(a_in);
  // Now a < 2^255 + small; subtract p when a >= p.
  u64 q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  Bytes32 out{};
  u128 acc = 0;
  int bits = 0, pos = 0;
  for (int i = 0; i < 5; ++i) {
    acc |= static_cast<u128>(a.v[i]) << bits;
    bits += 51;
    while (bits >= 8 && pos < 32) {
      out[pos++] = static_cast<std::uint8_t>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  }
  while (pos < 32) {
    out[pos++] = static_cast<std::uint8_t>(acc & 0xff);
    acc >>= 8;
  }
  return out;
}

bool fe_is_zero(const Fe& a) {
  Bytes32 b = fe_to_bytes(a);
  for (auto x : b)
    if (x) return false;
  return true;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }
bool fe_is_odd(const Fe& a) { return fe_to_bytes(a)[0] & 1; }

// Little-endian 256-bit constant from four 64-bit words, least significant first.
Bytes32 le_words(u64 w0, u64 w1, u64 w2, u64 w3) {
  Bytes32 b{};
  u64 w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return b;
}

struct Constants {
  Fe d, d2, sqrt_m1;
  Bytes32 exp_inv;     // p - 2
  Bytes32 exp_p58;     // (p - 5) / 8
};

const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    k.exp_inv = le_words(0xFFFFFFFFFFFFFFEBull, ~u64{0}, ~u64{0}, 0x7FFFFFFFFFFFFFFFull);  // 2^255 - 21
    k.exp_p58 = le_words(0xFFFFFFFFFFFFFFFDull, ~u64{0}, ~u64{0}, 0x0FFFFFFFFFFFFFFFull);  // 2^252 - 3
    Bytes32 exp_sqrt = le_words(0xFFFFFFFFFFFFFFFBull, ~u64{0}, ~u64{0}, 0x1FFFFFFFFFFFFFFFull);  // 2^253 - 5
    k.d = fe_mul(fe_neg(fe_from_u64(121665)), fe_pow(fe_from_u64(121666), k.exp_inv));
    k.d2 = fe_add(k.d, k.d);
    k.sqrt_m1 = fe_pow(fe_from_u64(2), exp_sqrt);
    return k;
  }();
  return c;
}

// Extended twisted Edwards coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  Fe X, Y, Z, T;
};

Point identity() { return Point{fe_from_u64(0), fe_from_u64(1), fe_from_u64(1), fe_from_u64(0)}; }

// Unified addition for a = -1 (complete on edwards25519, so it doubles as well).
Point point_add(const Point& p, const Point& q) {
  const Constants& k = constants();
  Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
  Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
  Fe c = fe_mul(fe_mul(p.T, k.d2), q.T);
  Fe d = fe_mul(fe_add(p.Z, p.Z), q.Z);
  Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Point scalar_mul(const Bytes32& s, const Point& p) {
  Point r = identity();
  for (int bit = 255; bit >= 0; --bit) {
    r = point_add(r, r);
    if ((s[bit / 8] >> (bit % 8)) & 1) r = point_add(r, p);
  }
  return r;
}

Bytes32 encode_point(const Point& p) {
  Fe zinv = fe_pow(p.Z, constants().exp_inv);
  Fe x = fe_mul(p.X, zinv), y = fe_mul(p.Y, zinv);
  Bytes32 out = fe_to_bytes(y);
  if (fe_is_odd(x)) out[31] |= 0x80;
  return out;
}

// RFC 8032 section 5.1.3, refusing y >= p and x = 0 with the sign bit set.
bool decode_point(const Bytes32& in, Point& out) {
  const Constants& k = constants();
  Bytes32 cleared = in;
  cleared[31] &= 0x7F;
  const bool sign = (in[31] & 0x80) != 0;
  Fe y = fe_from_bytes(cleared);
  if (fe_to_bytes(y) != cleared) return false;  // non-canonical: y >= p
  Fe y2 = fe_sq(y);
  Fe u = fe_sub(y2, fe_from_u64(1));
  Fe v = fe_add(fe_mul(k.d, y2), fe_from_u64(1));
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), k.exp_p58));
  Fe vx2 = fe_mul(v, fe_sq(x));
  if (fe_equal(vx2, u)) {
    // x is a root.
  } else if (fe_equal(vx2, fe_neg(u))) {
    x = fe_mul(x, k.sqrt_m1);
  } else {
    return false;
  }
  if (fe_is_zero(x) && sign) return false;
  if (fe_is_odd(x) != sign) x = fe_neg(x);
  out = Point{x, y, fe_from_u64(1), fe_mul(x, y)};
  return true;
}

// Group order L = 2^252 + 27742317777372353535851937790883648493, as four 64-bit words.
constexpr u64 kL[4] = {0x5812631A5CF5D3EDull, 0x14DEF9DEA2F79CD6ull, 0x0000000000000000ull, 0x1000000000000000ull};

bool words_less(const u64 a[4], const u64 b[4]) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

void words_sub(u64 a[4], const u64 b[4]) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    a[i] = static_cast<u64>(d);
    borrow = (d >> 64) ? 1 : 0;
  }
}

void load_words(const std::uint8_t* b, u64 out[4]) {
  for (int i = 0; i < 4; ++i) {
    out[i] = 0;
    for (int j = 0; j < 8; ++j) out[i] |= static_cast<u64>(b[8 * i + j]) << (8 * j);
  }
}

// A 512-bit little-endian integer mod L, one bit at a time from the top (r < L < 2^253, so
// 2r + 1 always fits in 256 bits).
Bytes32 reduce_mod_l(const std::uint8_t digest[64]) {
  u64 r[4] = {0, 0, 0, 0};
  for (int bit = 511; bit >= 0; --bit) {
    r[3] = (r[3] << 1) | (r[2] >> 63);
    r[2] = (r[2] << 1) | (r[1] >> 63);
    r[1] = (r[1] << 1) | (r[0] >> 63);
    r[0] = (r[0] << 1) | ((digest[bit / 8] >> (bit % 8)) & 1);
    if (!words_less(r, kL)) words_sub(r, kL);
  }
  return le_words(r[0], r[1], r[2], r[3]);
}

const Point& base_point() {
  static const Point b = [] {
    Bytes32 enc;
    enc.fill(0x66);
    enc[0] = 0x58;
    Point p;
    decode_point(enc, p);  // the standard encoding of B (y = 4/5, x even) always decodes
    return p;
  }();
  return b;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool sha512_k(const std::uint8_t* r, const std::uint8_t* a, std::span<const std::uint8_t> m, std::uint8_t out[64]) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), r, 32) == 1 && EVP_DigestUpdate(ctx.get(), a, 32) == 1 &&
         EVP_DigestUpdate(ctx.get(), m.data(), m.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 &&
         len == 64;
}

constexpr const char* kBase64Cause = "not standard base64 with canonical padding";

}  // namespace

bool ed25519_verify_bytes(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t, 64> signature) {
  u64 s_words[4];
  load_words(signature.data() + 32, s_words);
  if (!words_less(s_words, kL)) return false;
  Bytes32 a_bytes, r_bytes, s_bytes;
  std::memcpy(a_bytes.data(), public_key.data(), 32);
  std::memcpy(r_bytes.data(), signature.data(), 32);
  std::memcpy(s_bytes.data(), signature.data() + 32, 32);
  Point a, r;
  if (!decode_point(a_bytes, a) || !decode_point(r_bytes, r)) return false;
  std::uint8_t digest[64];
  if (!sha512_k(r_bytes.data(), a_bytes.data(), message, digest)) return false;
  Bytes32 k = reduce_mod_l(digest);
  Bytes32 left = encode_point(scalar_mul(s_bytes, base_point()));
  Bytes32 right = encode_point(point_add(r, scalar_mul(k, a)));
  return left == right;
}

kit::Status ed25519_verify(std::string_view public_key_b64, std::span<const std::uint8_t> message,
                           std::string_view signature_b64) {
  auto key = kit::base64_decode(public_key_b64);
  if (!key) return kit::fail(kit::Error(kBase64Cause).context("公钥编码错误"));
  auto sig = kit::base64_decode(kit::trim_unicode(signature_b64));
  if (!sig) return kit::fail(kit::Error(kBase64Cause).context("签名编码错误"));
  if (key->size() != 32) return kit::fail("公钥长度错误");
  if (sig->size() != 64) return kit::fail("签名长度错误");
  if (!ed25519_verify_bytes(std::span<const std::uint8_t, 32>(key->data(), 32), message,
                            std::span<const std::uint8_t, 64>(sig->data(), 64)))
    return kit::fail(std::string(kSignatureRejected));
  return {};
}

kit::Status ed25519_verify(std::string_view public_key_b64, std::string_view message, std::string_view signature_b64) {
  return ed25519_verify(public_key_b64,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                        signature_b64);
}

}  // namespace backend
