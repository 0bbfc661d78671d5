/*
 * Wraps libcrypto for HMAC-SHA256, SHA-256, random bytes and constant-time comparison, and
 * implements hex and base64 coding directly. HmacSha256 owns an EVP_MAC_CTX kept as an opaque
 * pointer, so the header needs no OpenSSL types. The context is created in the constructor, fed by
 * update(), read by finish() and freed in the destructor. The base64 encoder converts three input
 * bytes per step through a 4096-entry table of character pairs. The decoder checks every character
 * and the length before decoding, so its errors can name the offending input byte.
 */
#include "foundation/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "foundation/format.h"

namespace qel {

namespace {

EVP_MAC* hmacAlgorithm() {
  // Fetched once: the lookup walks OpenSSL's provider tables.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

HmacSha256::HmacSha256(const Bytes& key) {
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmacAlgorithm());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char kEmpty = 0;
  // An empty key is passed as a non-null pointer with length zero, so the call always receives a
  // key buffer.
  EVP_MAC_init(c, key.empty() ? &kEmpty : key.data(), key.size(), params);
  ctx_ = c;
}

HmacSha256::~HmacSha256() {
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
}

void HmacSha256::update(const void* data, size_t len) {
  EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), static_cast<const unsigned char*>(data), len);
}

Digest HmacSha256::finish() {
  Digest out{};
  size_t n = 0;
  EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &n, out.size());
  return out;
}

Digest sha256(std::string_view data) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Result<Bytes> randomBytes(size_t n) {
  Bytes b(n);
  // Zero bytes need no call to the random source; the result is then an empty vector.
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    return Error::make("crypto/rand: the random source failed");
  }
  return b;
}

bool constantTimeEqual(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  if (alen != blen) return false;
  // Empty inputs compare equal without reading through either pointer.
  return alen == 0 || CRYPTO_memcmp(a, b, alen) == 0;
}

std::string hexEncode(const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    // High nibble first: byte 0x3C gives '3' then 'c'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Digits '4' and 'f' give 4 << 4 | 15 = 0x4F.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters, so three bytes take two look-ups.
const std::array<std::array<char, 2>, 4096>& base64Pairs() {
  static const auto table = [] {
    std::array<std::array<char, 2>, 4096> t{};
    // Entry i holds the characters for its high and low six bits: 65 (1·64 + 1) gives "BB".
    for (size_t i = 0; i < t.size(); ++i) t[i] = {kBase64[i >> 6], kBase64[i & 63]};
    return t;
  }();
  return table;
}

}  // namespace

void base64Append(std::string& out, const uint8_t* data, size_t len) {
  size_t start = out.size();
  out.resize(start + base64Length(len));
  char* o = out.data() + start;
  const auto& pairs = base64Pairs();
  size_t i = 0;
  for (; i + 3 <= len; i += 3, o += 4) {
    // The three bytes form one 24-bit number; its top and bottom twelve bits each map to two
    // characters through the pair table.
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
  }
  // One leftover byte yields two characters and "==", two leftover bytes yield three characters
  // and "="; for a 4-byte input base64Length gives 8, and the last byte fills the second group.
  if (i < len) {
    uint32_t v = uint32_t{data[i]} << 16 | (i + 1 < len ? uint32_t{data[i + 1]} << 8 : 0);
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    o[2] = i + 1 < len ? kBase64[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string base64Encode(const uint8_t* data, size_t len) {
  std::string out;
  base64Append(out, data, len);
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  // Validated here rather than by EVP_DecodeBlock, which tolerates white space and does not
  // report where padding ends. Errors name the first offending byte.
  // Each byte's value, 255 for bytes outside the alphabet.
  static const auto values = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(b64Value(static_cast<char>(c)));
    return t;
  }();
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (values[static_cast<uint8_t>(text[i])] == 255) {
      return fmt::errorf("illegal base64 data at input byte %d", {i});
    }
  }
  // A length that is not a multiple of four fails at the start of the incomplete group: 10
  // characters report byte 8.
  if (text.size() % 4 != 0) {
    return fmt::errorf("illegal base64 data at input byte %d", {text.size() - text.size() % 4});
  }
  // Sized for full groups; the bytes reserved for padding are trimmed at the end.
  Bytes out(text.size() / 4 * 3);
  size_t o = 0;
  // Every group before the last holds four valid characters (checked above), so it decodes
  // without looking for padding.
  size_t whole = text.empty() ? 0 : text.size() - 4;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < whole; i += 4, o += 3) {
    uint32_t v = uint32_t{values[in[i]]} << 18 | uint32_t{values[in[i + 1]]} << 12 |
                 uint32_t{values[in[i + 2]]} << 6 | values[in[i + 3]];
    out[o] = static_cast<uint8_t>(v >> 16);
    out[o + 1] = static_cast<uint8_t>(v >> 8);
    out[o + 2] = static_cast<uint8_t>(v);
  }
  // Runs once, on the final group. Decoding stops at the first '=', so "QQ==" keeps two characters
  // and yields one byte; fewer than two data characters is an error naming the first missing
  // position.
  for (size_t i = whole; i < text.size(); i += 4) {
    uint32_t v = 0;
    int have = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') break;
      v |= static_cast<uint32_t>(b64Value(c)) << (18 - 6 * j);
      ++have;
    }
    if (have < 2) return fmt::errorf("illegal base64 data at input byte %d", {i + have});
    out[o++] = static_cast<uint8_t>(v >> 16);
    if (have > 2) out[o++] = static_cast<uint8_t>(v >> 8);
    if (have > 3) out[o++] = static_cast<uint8_t>(v);
  }
  // Drops the bytes that padding characters reserved, leaving only those actually decoded.
  out.resize(o);
  return out;
}

}  // namespace qel
