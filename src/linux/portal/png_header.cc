#include "linux/portal/png_header.h"

#include <array>
#include <cstring>

#include "foundation/format.h"

namespace qel::portal {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kIhdrSize = 13;
constexpr size_t kChunkOverhead = 12;  // length, type, checksum

// CRC-32 as PNG defines it (polynomial 0xEDB88320), over the chunk's type and data.
uint32_t crc32(const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool validDepth(uint8_t colour, uint8_t depth) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

}  // namespace

Result<PngHeader> readPNGHeader(const Bytes& file) {
  const uint8_t* p = file.data();
  if (file.size() < sizeof kSignature || std::memcmp(p, kSignature, sizeof kSignature) != 0) {
    return Error::make("not a PNG file");
  }
  if (file.size() < sizeof kSignature + kChunkOverhead + kIhdrSize) {
    return Error::make("the PNG header is truncated");
  }
  p += sizeof kSignature;
  if (get32(p) != kIhdrSize || std::memcmp(p + 4, "IHDR", 4) != 0) {
    return Error::make("the PNG file does not begin with a header chunk");
  }
  if (get32(p + 8 + kIhdrSize) != crc32(p + 4, kIhdrSize + 4)) {
    return Error::make("the PNG header chunk has a bad checksum");
  }
  const uint8_t* d = p + 8;
  PngHeader h{get32(d), get32(d + 4)};
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFF || h.height > 0x7FFFFFFF) {
    return fmt::errorf("the PNG image size %dx%d is invalid", {h.width, h.height});
  }
  if (!validDepth(d[9], d[8]) || d[10] != 0 || d[11] != 0 || d[12] > 1) {
    return Error::make("the PNG header chunk is malformed");
  }
  return h;
}

}  // namespace qel::portal
