// The TrueColor pixel decoder: masks, pixel sizes, scanline padding and byte order as a server
// may announce them, over pixel data that may be short.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "x11/pixels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  uint32_t masks[3];
  std::memcpy(masks, data, sizeof masks);
  qel::x11::PixelDecoder d;
  auto r = qel::x11::newX11Component("red", masks[0]);
  auto g = qel::x11::newX11Component("green", masks[1]);
  auto b = qel::x11::newX11Component("blue", masks[2]);
  if (!r.ok() || !g.ok() || !b.ok()) return 0;
  d.red = *r;
  d.green = *g;
  d.blue = *b;
  d.bytesPerPixel = data[12] % 5;
  static constexpr int kPads[] = {8, 16, 32, 0, 7};
  d.scanlinePad = kPads[data[13] % 5];
  bool lsb = data[14] & 1;
  int width = data[14] >> 1;
  int height = data[15] % 64;
  std::string_view pixels(reinterpret_cast<const char*>(data) + 16, size - 16);
  (void)d.decode(pixels, lsb, width, height);
  return 0;
}
