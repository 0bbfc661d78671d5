// The TrueColor pixel decoder: ZPixmap data as the setup reply describes it, to RGB rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "x11/conn.h"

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

  // Decodes `width` x `height` pixels of ZPixmap data; data that is too short is an error.
  Result<Image> decode(std::string_view data, bool lsbOrder, int width, int height) const;
  // The same, writing each row's RGB triples where `row(y)` points.
  Error decodeInto(std::string_view data, bool lsbOrder, int width, int height,
                   const std::function<uint8_t*(int y)>& row) const;
  // Bytes per row of `width` pixels, padded as the scanline pad says.
  size_t stride(int width) const;
};

// Decodes one row at a time, with the decoder's tables built once: for callers that decode
// rows as they arrive, on several threads at once (row() changes nothing).
class RowDecoder {
 public:
  RowDecoder(const PixelDecoder& d, bool lsbOrder, int width);
  // Reads one row of ZPixmap data (stride(width) bytes) and writes width RGB triples.
  void row(const uint8_t* in, uint8_t* rgb) const;

 private:
  PixelDecoder d_;
  bool lsb_;
  int width_;
  bool tables_;
  std::vector<uint8_t> r_, g_, b_;
  // With 8-bit components on byte boundaries of 32-bit pixels, decoding only moves bytes:
  // `pick_` holds where red, green and blue lie in a pixel, `order_` the same for four pixels
  // at once, and `simd_` says whether the processor can move 16 bytes at once.
  bool bytes_ = false;
  bool simd_ = false;
  uint8_t pick_[3] = {};
  alignas(16) int8_t order_[16] = {};
};

// Decoding and scaling down in one pass: each output pixel is the rounded mean of the source
// pixels of its box, the boxes cutting the source at floor(i * source / output) in each
// direction, so every source pixel counts once and with the same weight as its box-mates. The
// pixels are summed straight from the ZPixmap rows, so that only the output size is ever
// converted to RGB. Output sizes no larger than the source's, at least 1 x 1.
class BoxRowDecoder {
 public:
  BoxRowDecoder(const PixelDecoder& d, bool lsbOrder, int srcWidth, int srcHeight, int width,
                int height);
  // Output row y is made of the source rows [firstRow(y), firstRow(y + 1)); firstRow(height)
  // is srcHeight.
  int firstRow(int y) const;
  // Writes output row y, width RGB triples, reading its source rows (stride(srcWidth) bytes of
  // ZPixmap data each) where `src` points. `scratch` is the caller's, one per thread, kept
  // between calls to spare the allocations. Changes nothing else: threads may call it at once.
  struct Scratch {
    std::vector<uint32_t> columns;  // the box's rows summed, per source byte
    std::vector<uint8_t> rgb;
    std::vector<uint16_t> prefix;  // the same added up along the row, where 16 bits hold them
  };
  void row(int y, const std::function<const uint8_t*(int srcY)>& src, uint8_t* out,
           Scratch& scratch) const;

 private:
  RowDecoder decoder_;
  int srcWidth_, srcHeight_, width_, height_;
  // With 32-bit pixels whose components are whole bytes the rows are summed as they come, four
  // bytes a pixel, red, green and blue at offset_; otherwise each row is decoded to RGB first.
  bool packed_ = false;
  int offset_[3] = {0, 1, 2};
  // Column k's box is source columns [left_[k], left_[k + 1]).
  std::vector<int> left_;
  // 2^32 / area rounded up, by box area, when every area is small enough for the product to
  // give the exact quotient; empty when division is needed.
  std::vector<uint64_t> reciprocal_;
  // Packed pixels in boxes of at most 256 pixels, whose sums 16 bits hold, take a vectorised
  // path when the processor has AVX2. `boxes_` holds five numbers per four output columns:
  // where their boxes end in the prefix sums (see pixels.cc), and a bit per box, set for the
  // wider ones (the cuts being floors, the boxes are `narrow_` or `narrow_` + 1 columns wide).
  // `divisors_` holds what dividing needs (see pixels.cc), 64 numbers a group of boxes.
  // `order_` moves red, green and blue of two pixels to their places in the output.
  static constexpr int kMaxVectorArea = 256;
  bool vector_ = false;
  std::vector<uint32_t> boxes_;
  int narrow_ = 0;
  std::vector<uint16_t> divisors_;
  alignas(32) int8_t order_[32] = {};
};

// The decoder for pixels of `visual` at `depth`, from what the setup reply said; an error when
// they cannot be decoded (not TrueColor, masks not contiguous, an unusual pixel size).
Result<PixelDecoder> pixelDecoderFor(const Conn& c, uint32_t visual, uint8_t depth);

}  // namespace qel::x11
