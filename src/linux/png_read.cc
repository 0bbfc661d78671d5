/*
 * Reads PNG files back. ReadHeader checks the signature and the leading IHDR chunk. DecodeRGB then
 * walks the chunks through Chunks, which checks each CRC, and feeds the IDAT data into one igzip
 * inflate stream that fills a single buffer of filtered rows. Once that stream ends exactly at the
 * image's size, rows are unfiltered top to bottom in place and converted to 8-bit RGB. ScaleDown
 * shrinks a decoded image by averaging boxes of source pixels.
 */
#include "linux/png_read.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstdlib>
#include <cstring>

#include "foundation/format.h"

namespace qel::png {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kIhdrSize = 13;
constexpr size_t kChunkOverhead = 12;  // length, type, checksum

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The bit depths PNG allows for each colour type; any other colour type fails.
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

// Samples per pixel: 3 for RGB, 2 for grey with alpha, 4 for RGBA, and 1 for grey and palette
// indexes.
int channels(uint8_t colour) {
  switch (colour) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;  // grey, palette
  }
}

// One chunk of the file, its checksum checked.
struct Chunk {
  const uint8_t* type;
  const uint8_t* data;
  uint32_t size;
};

// The chunks after the signature, one at a time.
class Chunks {
 public:
  explicit Chunks(const Bytes& file)
      : p_(file.data() + sizeof kSignature), end_(file.data() + file.size()) {}

  Result<Chunk> next() {
    if (static_cast<size_t>(end_ - p_) < kChunkOverhead) {
      return Error::make("the PNG file ends before its last chunk");
    }
    uint32_t size = get32(p_);
    // The remaining room is reduced by the overhead before the comparison, so a large size cannot
    // push a pointer past the buffer.
    if (size > 0x7FFFFFFF || static_cast<size_t>(end_ - p_) - kChunkOverhead < size) {
      return Error::make("a PNG chunk runs past the end of the file");
    }
    Chunk c{p_ + 4, p_ + 8, size};
    // The CRC covers the type and the data, not the length.
    if (get32(p_ + 8 + size) != crc32_gzip_refl(0, p_ + 4, size + 4)) {
      return fmt::errorf("the PNG chunk %q has a bad checksum",
                         {std::string(reinterpret_cast<const char*>(c.type), 4)});
    }
    p_ += kChunkOverhead + size;
    return c;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool is(const Chunk& c, const char* type) {
  return std::memcmp(c.type, type, 4) == 0;
}

// Of left a, above b and upper-left c, picks the one closest to a + b - c, preferring a and then b
// on ties.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the row's filter in place; `prev` is the row above, already unfiltered (zeros for the
// first), and `bpp` the bytes of one pixel.
Error unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (type) {
    case 0:
      return Error();
    case 1:
      // Works left to right in place: row[i - bpp] is already unfiltered when row[i] needs it, and
      // the first bpp bytes have nothing to their left.
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return Error();
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return Error();
    case 3:
      for (size_t i = 0; i < n; ++i) {
        int left = i >= bpp ? row[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + ((left + prev[i]) >> 1));
      }
      return Error();
    case 4:
      for (size_t i = 0; i < n; ++i) {
        // For the first pixel, a and c are zero, so the predictor is always the byte above.
        uint8_t a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + paeth(a, prev[i], c));
      }
      return Error();
    default:
      return fmt::errorf("a PNG row has the unknown filter type %d", {type});
  }
}

}  // namespace

Result<Header> ReadHeader(const Bytes& file) {
  const uint8_t* p = file.data();
  if (file.size() < sizeof kSignature || std::memcmp(p, kSignature, sizeof kSignature) != 0) {
    return Error::make("not a PNG file");
  }
  if (file.size() < sizeof kSignature + kChunkOverhead + kIhdrSize) {
    return Error::make("the PNG header is truncated");
  }
  p += sizeof kSignature;
  // The header must be the first chunk and exactly 13 bytes long.
  if (get32(p) != kIhdrSize || std::memcmp(p + 4, "IHDR", 4) != 0) {
    return Error::make("the PNG file does not begin with a header chunk");
  }
  if (get32(p + 8 + kIhdrSize) != crc32_gzip_refl(0, p + 4, kIhdrSize + 4)) {
    return Error::make("the PNG header chunk has a bad checksum");
  }
  const uint8_t* d = p + 8;
  Header h{get32(d), get32(d + 4), d[8], d[9], d[12]};
  // A size of zero or beyond 2^31 - 1 is refused, which keeps both dimensions within an int for
  // RGBImage.
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFF || h.height > 0x7FFFFFFF) {
    return fmt::errorf("the PNG image size %dx%d is invalid", {h.width, h.height});
  }
  // Bytes 10 and 11, the compression and filter methods, must be 0, and interlace may only be 0 or
  // 1.
  if (!validDepth(h.colour, h.depth) || d[10] != 0 || d[11] != 0 || h.interlace > 1) {
    return Error::make("the PNG header chunk is malformed");
  }
  return h;
}

Result<RGBImage> DecodeRGB(const Bytes& file, uint64_t maxPixels) {
  Result<Header> h = ReadHeader(file);
  if (!h.ok()) return h.error();
  if (h->depth < 8) return fmt::errorf("PNG images of bit depth %d are not read", {h->depth});
  if (h->interlace != 0) return Error::make("interlaced PNG images are not read");
  // Multiplied in 64 bits so that two dimensions near 2^31 cannot wrap.
  if (uint64_t{h->width} * h->height > maxPixels) {
    return fmt::errorf("the PNG image of %dx%d pixels is larger than the %d pixels read",
                       {h->width, h->height, maxPixels});
  }
  size_t bytesPerSample = h->depth / 8;
  size_t bpp = static_cast<size_t>(channels(h->colour)) * bytesPerSample;
  // For example, 16-bit RGBA that is 10 pixels wide gives bpp 4 * 2 = 8, rowBytes 80, and stride
  // 81 with the filter byte.
  size_t rowBytes = bpp * h->width, stride = 1 + rowBytes;
  size_t rawSize = stride * h->height;
  // One byte more than the image needs, so that data longer than the image shows as output.
  std::vector<uint8_t> raw(rawSize + 1);
  std::vector<uint8_t> palette;

  inflate_state z;
  isal_inflate_init(&z);
  // The stream is inflated with its zlib wrapper rather than as bare deflate.
  z.crc_flag = ISAL_ZLIB;
  z.next_out = raw.data();
  z.avail_out = static_cast<uint32_t>(raw.size());
  Chunks chunks(file);
  bool seenData = false, finished = false;
  for (;;) {
    Result<Chunk> c = chunks.next();
    if (!c.ok()) return c.error();
    if (is(*c, "IEND")) break;
    if (is(*c, "IHDR")) continue;  // read above
    if (is(*c, "PLTE")) {
      if (c->size % 3 != 0 || c->size == 0 || c->size > 768) {
        return Error::make("the PNG palette is malformed");
      }
      palette.assign(c->data, c->data + c->size);
    } else if (is(*c, "IDAT")) {
      seenData = true;
      // IDAT chunks after the stream's end still pass Chunks' CRC check, but they are not
      // inflated.
      if (finished) continue;
      z.next_in = const_cast<uint8_t*>(c->data);
      z.avail_in = c->size;
      int rc = isal_inflate(&z);
      if (rc != ISAL_DECOMP_OK) return fmt::errorf("the PNG image data is corrupt (%d)", {rc});
      // Each IDAT continues the same inflate state, so a stream split anywhere across chunks
      // decodes the same. The stream counts as ended once its final block is done.
      finished = z.block_state == ISAL_BLOCK_FINISH;
      if (z.total_out > rawSize) return Error::make("the PNG image data is longer than its size");
    } else if ((c->type[0] & 0x20) == 0) {
      return fmt::errorf("the PNG file has the unknown critical chunk %q",
                         {std::string(reinterpret_cast<const char*>(c->type), 4)});
    }
  }
  if (!seenData) return Error::make("the PNG file has no image data");
  // The stream must have ended and filled the buffer exactly. For a 2x2 RGB image, rawSize is 2 *
  // 7 = 14 bytes.
  if (!finished || z.total_out != rawSize) return Error::make("the PNG image data is truncated");
  if (h->colour == 3 && palette.empty()) return Error::make("the PNG image has no palette");

  RGBImage out;
  out.width = static_cast<int>(h->width);
  out.height = static_cast<int>(h->height);
  out.rgb.resize(size_t{3} * h->width * h->height);
  std::vector<uint8_t> zeros(rowBytes, 0);
  size_t entries = palette.size() / 3;
  for (uint32_t y = 0; y < h->height; ++y) {
    // row skips the filter byte, which row[-1] reads. Because rows are unfiltered top to bottom,
    // row - stride is already restored when it serves as prev.
    uint8_t* row = raw.data() + y * stride + 1;
    const uint8_t* prev = y == 0 ? zeros.data() : row - stride;
    if (Error e = unfilter(row[-1], row, prev, rowBytes, bpp)) return e;
    uint8_t* o = out.rgb.data() + size_t{3} * h->width * y;
    for (uint32_t x = 0; x < h->width; ++x, o += 3) {
      const uint8_t* s = row + x * bpp;
      switch (h->colour) {
        case 0:
        case 4:
          // Grey and grey-alpha copy the first byte, the high one at 16 bits, into all three
          // channels; alpha is dropped.
          o[0] = o[1] = o[2] = s[0];
          break;
        case 3:
          // An index must be below the number of palette entries, which can be fewer than 256.
          if (s[0] >= entries) return Error::make("a PNG pixel lies outside its palette");
          std::memcpy(o, &palette[size_t{3} * s[0]], 3);
          break;
        default:  // RGB, RGBA: the high byte of each component
          o[0] = s[0];
          // At 16 bits each component is two big-endian bytes, so stepping by bytesPerSample lands
          // on each high byte; RGBA's alpha is never read.
          o[1] = s[bytesPerSample];
          o[2] = s[2 * bytesPerSample];
      }
    }
  }
  return out;
}

// Box-averages src into width x height pixels. It expects both between 1 and the source's
// dimensions, so that every box holds at least one source pixel.
RGBImage ScaleDown(const RGBImage& src, int width, int height) {
  RGBImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(size_t{3} * width * height);
  // Maps output boundary i to the source boundary floor(i * source / output), computed in 64 bits.
  // For 10 source columns into 4, left is 0, 2, 5, 7, 10.
  auto cut = [](int i, int source, int output) {
    return static_cast<int>(int64_t{i} * source / output);
  };
  std::vector<int> left(static_cast<size_t>(width) + 1);
  for (int x = 0; x <= width; ++x) left[static_cast<size_t>(x)] = cut(x, src.width, width);
  // Holds one running sum per channel of each output pixel in the current output row, cleared for
  // every row.
  std::vector<uint64_t> sums(size_t{3} * width);
  for (int y = 0; y < height; ++y) {
    int top = cut(y, src.height, height), bottom = cut(y + 1, src.height, height);
    std::fill(sums.begin(), sums.end(), 0);
    for (int sy = top; sy < bottom; ++sy) {
      const uint8_t* s = src.rgb.data() + size_t{3} * src.width * sy;
      for (int x = 0; x < width; ++x) {
        for (int sx = left[static_cast<size_t>(x)]; sx < left[static_cast<size_t>(x) + 1]; ++sx) {
          for (int k = 0; k < 3; ++k) sums[size_t{3} * x + k] += s[size_t{3} * sx + k];
        }
      }
    }
    uint8_t* o = out.rgb.data() + size_t{3} * width * y;
    for (int x = 0; x < width; ++x) {
      uint64_t area = uint64_t(bottom - top) *
                      uint64_t(left[static_cast<size_t>(x) + 1] - left[static_cast<size_t>(x)]);
      for (int k = 0; k < 3; ++k) {
        // Adding half the area rounds to nearest: a sum of 5 over an area of 2 gives 3.
        o[3 * x + k] = static_cast<uint8_t>((sums[size_t{3} * x + k] + area / 2) / area);
      }
    }
  }
  return out;
}

}  // namespace qel::png
