// The few cryptographic and byte-text primitives the program needs, over libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace qel {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// Incremental HMAC-SHA256.
class HmacSha256 {
 public:
  explicit HmacSha256(const Bytes& key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Digest finish();

 private:
  void* ctx_;
};

Digest sha256(std::string_view data);

// Bytes from the system's secure random source.
Result<Bytes> randomBytes(size_t n);

// Constant-time equality; different lengths compare unequal.
bool constantTimeEqual(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen);

std::string hexEncode(const uint8_t* data, size_t len);
inline std::string hexEncode(const Bytes& b) {
  return hexEncode(b.data(), b.size());
}
inline std::string hexEncode(const Digest& d) {
  return hexEncode(d.data(), d.size());
}
// Accepts upper- and lower-case digits; nothing for odd lengths or other characters.
std::optional<Bytes> hexDecode(std::string_view text);

// Standard alphabet with padding.
std::string base64Encode(const uint8_t* data, size_t len);
// The same, appended to `out`: large payloads are encoded straight into the text that carries
// them.
void base64Append(std::string& out, const uint8_t* data, size_t len);
constexpr size_t base64Length(size_t len) {
  return 4 * ((len + 2) / 3);
}
inline std::string base64Encode(const Bytes& b) {
  return base64Encode(b.data(), b.size());
}
// Strict standard base64 with padding; the error names what is wrong.
Result<Bytes> base64Decode(std::string_view text);

}  // namespace qel
