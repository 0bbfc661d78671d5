// A small PNG writer for screenshots: 8-bit RGB, non-interlaced, compressed with ISA-L's igzip.
// The image is cut into horizontal bands that are filtered and compressed independently, on
// several threads at once, and joined into one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/error.h"

namespace qel::png {

// The row filters, valued as PNG's filter type bytes; kAdaptive picks one per row by the
// smallest sum of absolute differences.
enum class Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4, kAdaptive };

// The defaults: Paeth compresses desktops close to the per-row choice at a fraction of its
// cost, and igzip's level 1 runs at twice the speed of libdeflate's fastest level; level 2 gains
// little and needs a bigger table per thread. The README gives the figures (bench/png_bench).
struct Options {
  Filter filter = Filter::kPaeth;
  int level = 1;  // igzip's 0 to 3
  // The largest IDAT chunk; only tests lower it, to exercise the splitting.
  size_t maxChunk = 0x7FFFFFFF;
  // Threads that compress bands at once, the caller's included.
  int threads = 2;
  // Rows per band; 0 picks about 192 kB of filtered data per band.
  int bandRows = 0;
};

// Gives the width * 3 RGB bytes of row y: either a pointer into the caller's own memory or
// `scratch` (width * 3 bytes) after writing the row there. Called from several threads at
// once, for rows of different bands; the pointer must stay valid until the next call on the
// same thread.
using RowSource = std::function<const uint8_t*(int y, uint8_t* scratch)>;

// Compresses bands independently, then joins them into the PNG file. Each band is a run of
// deflate blocks ended on a byte boundary (the last one with the final block), so the bands
// concatenate into one stream, whose Adler-32 is combined from theirs.
class Encoder {
 public:
  Encoder(int width, int height, const Options& opts = {});
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Why the image or the options cannot be encoded; no error when they can.
  const Error& check() const { return check_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bands() const { return static_cast<int>(bands_.size()); }
  // Band b covers rows [bandBegin(b), bandEnd(b)); encoding it also reads the row above it.
  int bandBegin(int b) const { return b * bandRows_; }
  int bandEnd(int b) const;

  // What one thread needs to compress bands: the compressor's tables and the filtered rows.
  class Worker {
   public:
    explicit Worker(const Encoder& enc);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

   private:
    friend class Encoder;
    std::vector<uint8_t> levelBuf_, filtered_, rgb_;
    size_t outCap_;
    std::unique_ptr<uint8_t[]> out_;  // a band's compressed bytes at their largest
  };

  // Filters and compresses band b, reading its rows (and the one above it) from `rows`. Bands
  // may be encoded in any order, different bands on different threads at once.
  Error encodeBand(int b, const RowSource& rows, Worker& w);

  // Joins the bands, which must all have been encoded, into the PNG file and frees them.
  Result<Bytes> finish();

 private:
  struct Band;
  int width_, height_;
  size_t stride_;  // 1 + width * 3: the filter byte and the row
  int bandRows_ = 1;
  Options opts_;
  Error check_;
  std::vector<std::unique_ptr<Band>> bands_;
};

// Encodes every band on up to opts.threads threads (the caller's and threads started here,
// all joined before it returns) and gives the PNG file. Stops early with the context's error
// when it ends.
Result<Bytes> Encode(int width, int height, const RowSource& rows, const Options& opts = {},
                     const Context& ctx = Context::background());

// An image being built row by row in memory, for callers that have the pixels at hand.
class Rows {
 public:
  // A width or height below 1 makes an empty buffer; encode() then reports the error.
  Rows(int width, int height);

  // The width * 3 bytes of row y (0 <= y < height) to fill with RGB triples; zero until filled.
  // Valid until encode().
  uint8_t* row(int y) { return buf_.data() + static_cast<size_t>(y) * stride_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Compresses the rows, frees them and returns the PNG file. A second call fails.
  Result<Bytes> encode(const Options& opts = {}, const Context& ctx = Context::background());

 private:
  int width_, height_;
  size_t stride_;  // width * 3
  std::vector<uint8_t> buf_;
  bool encoded_ = false;
};

// Encodes `height` rows of `width` RGB triples laid out without padding.
Result<Bytes> EncodeRGB(const uint8_t* rgb, int width, int height, const Options& opts = {});

// Writes the filter type byte and row `row` (n bytes) filtered against `prev`, the row above
// (zeros for the first), to `out` (n + 1 bytes). For measuring the filters on their own.
void filterRow(const uint8_t* row, const uint8_t* prev, uint8_t* out, size_t n, Filter f);

// The Adler-32 of A followed by B, from the checksums of each and B's length.
uint32_t adler32Combine(uint32_t a, uint32_t b, uint64_t bLen);

}  // namespace qel::png
