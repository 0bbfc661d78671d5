// A small PNG writer for screenshots: 8-bit RGB, non-interlaced, compressed with libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/error.h"

namespace qel::png {

// The row filters; kAdaptive picks one per row by the smallest sum of absolute differences.
enum class Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4, kAdaptive };

struct Options {
  Filter filter = Filter::kUp;
  int level = 2;  // libdeflate's 0 (stored) to 12
  // The largest IDAT chunk; only tests lower it, to exercise the splitting.
  size_t max_chunk = 0x7FFFFFFF;
};

// An image being built row by row, stored the way PNG scanlines are (a filter byte, then the
// pixels), so the pixel decoder writes straight into the PNG's data and nothing is copied.
class Rows {
 public:
  // A width or height below 1 makes an empty buffer; encode() then reports the error.
  Rows(int width, int height);

  // The width * 3 bytes of row y (0 <= y < height) to fill with RGB triples; zero until filled.
  // Valid until encode().
  uint8_t* row(int y) { return buf_.data() + static_cast<size_t>(y) * stride_ + 1; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Filters the rows in place, compresses them and frees them, and returns the PNG file.
  // The rows are gone afterwards: a second call fails.
  Result<Bytes> encode(const Options& opts = {});

 private:
  int width_, height_;
  size_t stride_;  // 1 + width * 3
  std::vector<uint8_t> buf_;
  bool encoded_ = false;
};

// Encodes `height` rows of `width` RGB triples laid out without padding.
Result<Bytes> EncodeRGB(const uint8_t* rgb, int width, int height, const Options& opts = {});

}  // namespace qel::png
