#include "linux/png.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/format.h"

namespace qel::png {

namespace {

// Bytes per pixel: how far back the Sub, Average and Paeth filters look.
constexpr size_t kBpp = 3;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkOverhead = 12;  // length, type, CRC
constexpr size_t kIhdrSize = 13;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Writes the length and type in front of the `len` data bytes already at p + 8, and the CRC
// after them; returns the end of the chunk.
uint8_t* finishChunk(uint8_t* p, const char* type, size_t len) {
  put32(p, static_cast<uint32_t>(len));
  std::memcpy(p + 4, type, 4);
  put32(p + 8 + len, libdeflate_crc32(0, p + 4, len + 4));
  return p + 8 + len + 4;
}

// The filters work in place: a row is filtered right to left, so the bytes to its left are
// still unfiltered, and rows bottom up, so `prev` is still unfiltered. `prev` is all zeros for
// the first row.
void filterSub(uint8_t* r, size_t n) {
  for (size_t i = n; i-- > kBpp;) r[i] = static_cast<uint8_t>(r[i] - r[i - kBpp]);
}

void filterUp(uint8_t* __restrict r, const uint8_t* __restrict prev, size_t n) {
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] - prev[i]);
}

void filterAverage(uint8_t* r, const uint8_t* prev, size_t n) {
  for (size_t i = n; i-- > kBpp;) {
    r[i] = static_cast<uint8_t>(r[i] - ((r[i - kBpp] + prev[i]) >> 1));
  }
  for (size_t i = std::min(n, kBpp); i-- > 0;) r[i] = static_cast<uint8_t>(r[i] - (prev[i] >> 1));
}

uint8_t paeth(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

void filterPaeth(uint8_t* r, const uint8_t* prev, size_t n) {
  for (size_t i = n; i-- > kBpp;) {
    r[i] = static_cast<uint8_t>(r[i] - paeth(r[i - kBpp], prev[i], prev[i - kBpp]));
  }
  for (size_t i = std::min(n, kBpp); i-- > 0;) r[i] = static_cast<uint8_t>(r[i] - prev[i]);
}

// The usual heuristic: the filter whose output, read as signed bytes, sums smallest in
// magnitude. Each candidate's cost is computed without writing, then the winner is applied.
uint8_t chooseFilter(const uint8_t* r, const uint8_t* prev, size_t n) {
  auto mag = [](int v) { return static_cast<uint32_t>(std::abs(static_cast<int8_t>(v))); };
  uint64_t cost[5] = {};
  for (size_t i = 0; i < n; ++i) {
    int a = i >= kBpp ? r[i - kBpp] : 0, b = prev[i], c = i >= kBpp ? prev[i - kBpp] : 0;
    cost[0] += mag(r[i]);
    cost[1] += mag(r[i] - a);
    cost[2] += mag(r[i] - b);
    cost[3] += mag(r[i] - ((a + b) >> 1));
    cost[4] += mag(r[i] - paeth(a, b, c));
  }
  return static_cast<uint8_t>(std::min_element(cost, cost + 5) - cost);
}

void filterRow(uint8_t* line, const uint8_t* prev, size_t n, Filter f) {
  uint8_t type = f == Filter::kAdaptive ? chooseFilter(line + 1, prev, n) : static_cast<uint8_t>(f);
  line[0] = type;
  uint8_t* r = line + 1;
  switch (type) {
    case 1:
      filterSub(r, n);
      break;
    case 2:
      filterUp(r, prev, n);
      break;
    case 3:
      filterAverage(r, prev, n);
      break;
    case 4:
      filterPaeth(r, prev, n);
      break;
    default:
      break;
  }
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

}  // namespace

Rows::Rows(int width, int height)
    : width_(width),
      height_(height),
      stride_(width > 0 ? 1 + static_cast<size_t>(width) * kBpp : 0),
      buf_(width > 0 && height > 0 ? stride_ * static_cast<size_t>(height) : 0) {}

Result<Bytes> Rows::encode(const Options& opts) {
  if (width_ < 1 || height_ < 1) {
    return fmt::errorf("png: image of %dx%d pixels", {width_, height_});
  }
  if (encoded_) return Error::make("png: image already encoded");
  if (opts.max_chunk < 1 || opts.max_chunk > 0x7FFFFFFF) {
    return fmt::errorf("png: IDAT chunk limit of %d bytes", {opts.max_chunk});
  }
  Compressor comp(libdeflate_alloc_compressor(opts.level));
  if (!comp) {
    return fmt::errorf("png: compression level %d unavailable", {opts.level});
  }

  size_t n = stride_ - 1;
  if (opts.filter != Filter::kNone) {
    std::vector<uint8_t> zeros(n);
    for (size_t y = static_cast<size_t>(height_); y-- > 0;) {
      uint8_t* line = buf_.data() + y * stride_;
      filterRow(line, y > 0 ? line - stride_ + 1 : zeros.data(), n, opts.filter);
    }
  }

  // The stream is compressed into scratch space sized for incompressible data, left
  // uninitialised because a screenshot usually fills a fraction of it, then copied once into
  // the file, which is sized exactly.
  size_t bound = libdeflate_zlib_compress_bound(comp.get(), buf_.size());
  auto z = std::make_unique_for_overwrite<uint8_t[]>(bound);
  size_t zlen = libdeflate_zlib_compress(comp.get(), buf_.data(), buf_.size(), z.get(), bound);
  buf_ = {};
  encoded_ = true;
  if (zlen == 0) return Error::make("png: compression failed");

  // A stream over the chunk limit is spread over several IDATs.
  size_t chunks = (zlen + opts.max_chunk - 1) / opts.max_chunk;
  Bytes out(sizeof kSignature + kChunkOverhead + kIhdrSize + chunks * kChunkOverhead + zlen +
            kChunkOverhead);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  uint8_t* p = out.data() + sizeof kSignature;
  put32(p + 8, static_cast<uint32_t>(width_));
  put32(p + 12, static_cast<uint32_t>(height_));
  // Depth 8, colour type 2 (RGB), deflate, the one filter method, no interlacing.
  const uint8_t rest[5] = {8, 2, 0, 0, 0};
  std::memcpy(p + 16, rest, sizeof rest);
  p = finishChunk(p, "IHDR", kIhdrSize);
  for (size_t off = 0; off < zlen; off += opts.max_chunk) {
    size_t len = std::min(opts.max_chunk, zlen - off);
    std::memcpy(p + 8, z.get() + off, len);
    p = finishChunk(p, "IDAT", len);
  }
  finishChunk(p, "IEND", 0);
  return out;
}

Result<Bytes> EncodeRGB(const uint8_t* rgb, int width, int height, const Options& opts) {
  Rows rows(width, height);
  if (width > 0 && height > 0) {
    size_t n = static_cast<size_t>(width) * kBpp;
    for (int y = 0; y < height; ++y) std::memcpy(rows.row(y), rgb + static_cast<size_t>(y) * n, n);
  }
  return rows.encode(opts);
}

}  // namespace qel::png
