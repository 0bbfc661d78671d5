// Little-endian byte layouts of the X11 wire, read and written in one place with bounds checks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qel::x11 {

// Appends little-endian fields to a request body.
class Writer {
 public:
  Writer& u8(uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Writer& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
  Writer& u32(uint32_t v) {
    return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
  }
  Writer& bytes(std::string_view b) {
    buf_.append(b);
    return *this;
  }
  Writer& zeros(size_t n) {
    buf_.append(n, '\0');
    return *this;
  }
  // Zero bytes up to the next multiple of 4.
  Writer& pad() { return zeros((4 - buf_.size() % 4) % 4); }

  const std::string& data() const { return buf_; }
  std::string take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Reads little-endian fields at byte offsets; out-of-range reads give 0, so callers check
// `has` before trusting variable-length data.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view data) : d_(data) {}

  bool has(size_t off, size_t n) const { return off <= d_.size() && n <= d_.size() - off; }
  size_t size() const { return d_.size(); }
  std::string_view data() const { return d_; }

  uint8_t u8(size_t off) const { return has(off, 1) ? static_cast<uint8_t>(d_[off]) : 0; }
  uint16_t u16(size_t off) const {
    return has(off, 2) ? static_cast<uint16_t>(u8(off) | u8(off + 1) << 8) : 0;
  }
  int16_t i16(size_t off) const { return static_cast<int16_t>(u16(off)); }
  uint32_t u32(size_t off) const {
    return has(off, 4) ? static_cast<uint32_t>(u16(off)) | static_cast<uint32_t>(u16(off + 2)) << 16
                       : 0;
  }
  // Big-endian, as the Xauthority file writes its lengths.
  uint16_t u16be(size_t off) const {
    return has(off, 2) ? static_cast<uint16_t>(u8(off) << 8 | u8(off + 1)) : 0;
  }
  // Up to `count` 32-bit values from `off`, no more than the data holds.
  std::vector<uint32_t> u32s(size_t off, size_t count) const {
    size_t have = off < d_.size() ? (d_.size() - off) / 4 : 0;
    std::vector<uint32_t> out(count < have ? count : have);
    for (size_t i = 0; i < out.size(); ++i) out[i] = u32(off + 4 * i);
    return out;
  }
  std::string_view bytes(size_t off, size_t n) const {
    return has(off, n) ? d_.substr(off, n) : std::string_view();
  }

 private:
  std::string_view d_;
};

inline size_t pad4(size_t n) {
  return (4 - n % 4) % 4;
}

}  // namespace qel::x11
