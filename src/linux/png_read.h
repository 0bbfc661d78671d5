// Reading PNG files that others wrote (the portal's screenshots), so that they can be scaled
// like the helper's own captures.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/error.h"

namespace qel::png {

struct Header {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour = 0, interlace = 0;
};

// Checks the signature and a well-formed header chunk (length, type, checksum, a size of at
// least one pixel, a valid bit depth and colour type) and gives what it says.
Result<Header> ReadHeader(const Bytes& file);

// An image as 8-bit RGB triples, rows without padding.
struct RGBImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes every standard colour type at bit depths 8 and 16, not interlaced: grey is spread to
// the three components, a palette looked up, the low byte of 16-bit samples and any alpha
// dropped. Chunk checksums, the zlib stream and its Adler-32 are checked. Images of more than
// `maxPixels` pixels are refused before any memory is taken for them.
Result<RGBImage> DecodeRGB(const Bytes& file, uint64_t maxPixels);

// Scales down to width x height (no larger than the source, at least 1 x 1): each output pixel
// is the rounded mean of its box of source pixels, the boxes cutting the source at
// floor(i * source / output) in each direction.
RGBImage ScaleDown(const RGBImage& src, int width, int height);

}  // namespace qel::png
