// Reading pixels: the TrueColor decoder and GetImage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "linux/x11/conn.h"

namespace qel::x11 {

// An opaque image, 8 bits per component, rows of RGB triples without padding.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

struct Component {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
};
Result<Component> newX11Component(std::string_view name, uint32_t mask);

struct PixelDecoder {
  Component red, green, blue;
  int bytesPerPixel = 0;
  int scanlinePad = 0;  // bits

  // Decodes `width` x `height` pixels of ZPixmap data.
  Result<Image> decode(std::string_view data, bool lsbOrder, int width, int height) const;
  // The same, writing each row's RGB triples where `row(y)` points.
  Error decodeInto(std::string_view data, bool lsbOrder, int width, int height,
                   const std::function<uint8_t*(int y)>& row) const;
};

// Needs the connection's Lock, like every request.
Result<PixelDecoder> pixelDecoderLocked(const Conn& c, uint32_t visual, uint8_t depth);
Result<Image> getImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                             uint16_t height);
// GetImage with its decoder, for callers that decode straight into their own buffer.
struct RawImage {
  Reply reply;
  PixelDecoder decoder;
};
Result<RawImage> getRawImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                                   uint16_t height);
// Succeeds when the root visual is decodable and a 1 x 1 GetImage of the root succeeds.
Error captureProbeLocked(Conn& c);

}  // namespace qel::x11
