// Pixel layouts as the pixel tests write them, and what the masks say each pixel is: the plain
// arithmetic that the decoders' byte-moving and vectorised paths must match.
#pragma once

#include <cstdint>
#include <vector>

#include "x11/pixels.h"

namespace qel::x11::testing {

inline PixelDecoder decoderOf(uint32_t r, uint32_t g, uint32_t b, int bytes) {
  PixelDecoder d;
  d.red = newX11Component("red", r).value();
  d.green = newX11Component("green", g).value();
  d.blue = newX11Component("blue", b).value();
  d.bytesPerPixel = bytes;
  d.scanlinePad = 32;
  return d;
}

// Each of `width` pixels of a row in RGB, rounded to the nearest of 0..255.
inline std::vector<uint8_t> referenceRgb(const PixelDecoder& d, bool lsb, const uint8_t* in,
                                         int width) {
  std::vector<uint8_t> rgb;
  for (int x = 0; x < width; ++x, in += d.bytesPerPixel) {
    uint32_t px = 0;
    for (int k = 0; k < d.bytesPerPixel; ++k) px = px << 8 | in[lsb ? d.bytesPerPixel - 1 - k : k];
    for (const Component* c : {&d.red, &d.green, &d.blue}) {
      uint64_t v = (px & c->mask) >> c->shift;
      rgb.push_back(static_cast<uint8_t>((v * 255 + c->max / 2) / c->max));
    }
  }
  return rgb;
}

}  // namespace qel::x11::testing
