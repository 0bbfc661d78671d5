#include "x11/pixels.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/format.h"

namespace qel::x11 {

Result<Component> newX11Component(std::string_view name, uint32_t mask) {
  if (mask == 0) return fmt::errorf("X11 TrueColor %s mask is zero", {name});
  Component c;
  c.mask = mask;
  c.shift = std::countr_zero(mask);
  c.max = mask >> c.shift;
  if ((c.max & (c.max + 1)) != 0) {
    return fmt::errorf("X11 TrueColor %s mask 0x%x is not contiguous", {name, mask});
  }
  return c;
}

Result<PixelDecoder> pixelDecoderFor(const Conn& c, uint32_t visual, uint8_t depth) {
  auto v = c.setup().visuals.find(visual);
  if (v == c.setup().visuals.end()) {
    return fmt::errorf("X11 setup does not describe visual 0x%x (depth %d)", {visual, depth});
  }
  if (v->second.cls != 4 && v->second.cls != 5) {
    return fmt::errorf("X11 visual 0x%x is not TrueColor; capture would be undecodable", {visual});
  }
  auto f = c.setup().formats.find(depth);
  if (f == c.setup().formats.end()) {
    return fmt::errorf("X11 server advertises no pixmap format for depth %d", {depth});
  }
  PixelDecoder d;
  Result<Component> r = newX11Component("red", v->second.redMask);
  if (!r.ok()) return r.error();
  Result<Component> g = newX11Component("green", v->second.greenMask);
  if (!g.ok()) return g.error();
  Result<Component> b = newX11Component("blue", v->second.blueMask);
  if (!b.ok()) return b.error();
  d.red = *r;
  d.green = *g;
  d.blue = *b;
  d.bytesPerPixel = f->second.bitsPerPixel / 8;
  if (d.bytesPerPixel != 3 && d.bytesPerPixel != 4) {
    return fmt::errorf("X11 pixel size of %d bits is unsupported", {f->second.bitsPerPixel});
  }
  d.scanlinePad = f->second.scanlinePad;
  return d;
}

namespace {

// A lookup table per component turns the shift, mask and rounding into one load per pixel.
std::vector<uint8_t> scaleTable(const Component& c) {
  std::vector<uint8_t> table(static_cast<size_t>(c.max) + 1);
  for (uint32_t v = 0; v <= c.max; ++v) {
    table[v] = static_cast<uint8_t>((uint64_t{v} * 255 + c.max / 2) / c.max);
  }
  return table;
}

// Where an 8-bit component on a byte boundary lies in a 32-bit pixel, or -1.
int byteOf(const Component& c, bool lsb) {
  if (c.max != 0xFF || c.shift % 8 != 0) return -1;
  return lsb ? c.shift / 8 : 3 - c.shift / 8;
}

#if defined(__x86_64__)
// Numbers per group of four boxes in BoxRowDecoder::divisors_: four per 16-bit lane.
constexpr size_t kDivisorLanes = 64;

// Four pixels per step, `order` saying which byte goes where: 16 bytes in, 12 out (written as
// 16, the last 4 overwritten by the next step), so the loop stops while a whole 16-byte store
// still fits in the row.
__attribute__((target("ssse3"))) int pickBytesSimd(const uint8_t* in, uint8_t* out, int width,
                                                   const int8_t order[16]) {
  __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  int x = 0;
  for (; x + 6 <= width; x += 4, in += 16, out += 12) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(px, shuffle));
  }
  return x;
}
#endif

}  // namespace

size_t PixelDecoder::stride(int width) const {
  size_t pad = static_cast<size_t>(std::max(scanlinePad, 8));
  size_t bits = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel) * 8;
  return pad * ((bits + pad - 1) / pad) / 8;
}

RowDecoder::RowDecoder(const PixelDecoder& d, bool lsbOrder, int width)
    : d_(d),
      lsb_(lsbOrder),
      width_(width),
      // Masks wider than 16 bits would make the tables huge; those fall back to arithmetic.
      tables_(d.red.max <= 0xFFFF && d.green.max <= 0xFFFF && d.blue.max <= 0xFFFF) {
  int r = byteOf(d.red, lsbOrder), g = byteOf(d.green, lsbOrder), b = byteOf(d.blue, lsbOrder);
  bytes_ = d.bytesPerPixel == 4 && r >= 0 && g >= 0 && b >= 0;
  if (bytes_) {
    pick_[0] = static_cast<uint8_t>(r);
    pick_[1] = static_cast<uint8_t>(g);
    pick_[2] = static_cast<uint8_t>(b);
    for (int p = 0; p < 4; ++p) {
      for (int k = 0; k < 3; ++k) order_[3 * p + k] = static_cast<int8_t>(4 * p + pick_[k]);
    }
    for (int k = 12; k < 16; ++k) order_[k] = -1;
#if defined(__x86_64__)
    simd_ = __builtin_cpu_supports("ssse3");
#endif
  } else if (tables_) {
    r_ = scaleTable(d.red);
    g_ = scaleTable(d.green);
    b_ = scaleTable(d.blue);
  }
}

void RowDecoder::row(const uint8_t* in, uint8_t* out) const {
  const Component &red = d_.red, &green = d_.green, &blue = d_.blue;
  size_t bpp = static_cast<size_t>(d_.bytesPerPixel);
  if (bytes_) {
    int x = 0;
#if defined(__x86_64__)
    if (simd_) x = pickBytesSimd(in, out, width_, order_);
#endif
    for (in += 4 * x, out += 3 * x; x < width_; ++x, in += 4, out += 3) {
      out[0] = in[pick_[0]];
      out[1] = in[pick_[1]];
      out[2] = in[pick_[2]];
    }
    return;
  }
  if (tables_ && bpp == 4 && lsb_) {
    // 32-bit little-endian pixels whose components are not whole bytes (30-bit colour), kept
    // free of branches.
    const uint8_t *rt = r_.data(), *gt = g_.data(), *bt = b_.data();
    for (int x = 0; x < width_; ++x, in += 4) {
      uint32_t px =
          uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
      *out++ = rt[(px & red.mask) >> red.shift];
      *out++ = gt[(px & green.mask) >> green.shift];
      *out++ = bt[(px & blue.mask) >> blue.shift];
    }
    return;
  }
  auto scale = [](const Component& c, uint32_t px) {
    return static_cast<uint8_t>((uint64_t{(px & c.mask) >> c.shift} * 255 + c.max / 2) / c.max);
  };
  for (int x = 0; x < width_; ++x, in += bpp) {
    uint32_t px = 0;
    if (lsb_) {
      for (size_t k = bpp; k-- > 0;) px = px << 8 | in[k];
    } else {
      for (size_t k = 0; k < bpp; ++k) px = px << 8 | in[k];
    }
    if (tables_) {
      *out++ = r_[(px & red.mask) >> red.shift];
      *out++ = g_[(px & green.mask) >> green.shift];
      *out++ = b_[(px & blue.mask) >> blue.shift];
    } else {
      *out++ = scale(red, px);
      *out++ = scale(green, px);
      *out++ = scale(blue, px);
    }
  }
}

BoxRowDecoder::BoxRowDecoder(const PixelDecoder& d, bool lsbOrder, int srcWidth, int srcHeight,
                             int width, int height)
    : decoder_(d, lsbOrder, srcWidth),
      srcWidth_(srcWidth),
      srcHeight_(srcHeight),
      width_(width),
      height_(height),
      left_(static_cast<size_t>(width) + 1) {
  int r = byteOf(d.red, lsbOrder), g = byteOf(d.green, lsbOrder), b = byteOf(d.blue, lsbOrder);
  packed_ = d.bytesPerPixel == 4 && r >= 0 && g >= 0 && b >= 0;
  if (packed_) {
    offset_[0] = r;
    offset_[1] = g;
    offset_[2] = b;
  }
  for (int k = 0; k <= width; ++k) {
    left_[static_cast<size_t>(k)] = static_cast<int>(int64_t{k} * srcWidth / std::max(width, 1));
  }
  int64_t spanX = (srcWidth + width - 1) / std::max(width, 1);
  int64_t spanY = (srcHeight + height - 1) / std::max(height, 1);
  // The product gives the exact quotient while sum * area stays below 2^32: sums are at most
  // 255.5 times the area.
  if (spanX * spanY <= 4096) {
    reciprocal_.resize(static_cast<size_t>(spanX * spanY) + 1);
    for (uint64_t a = 1; a < reciprocal_.size(); ++a) {
      reciprocal_[a] = ((uint64_t{1} << 32) + a - 1) / a;
    }
  }
#if defined(__x86_64__)
  vector_ = packed_ && width > 0 && height > 0 && spanX * spanY <= kMaxVectorArea &&
            __builtin_cpu_supports("avx2");
  for (int k = 0; k < 32; ++k) {
    int p = k % 16 / 3, c = k % 16 % 3;
    order_[k] = static_cast<int8_t>(k % 16 < 6 ? 4 * p + offset_[c] : -1);
  }
  if (vector_) {
    narrow_ = srcWidth / width;
    // The last group padded with empty boxes at the row's end.
    for (int k = 0; k < width; k += 4) {
      uint32_t wide = 0;
      for (int j = 0; j < 4; ++j) {
        size_t at = static_cast<size_t>(std::min(k + j, width - 1));
        boxes_.push_back(4 * static_cast<uint32_t>(left_[at + 1]));
        if (k + j < width && left_[at + 1] - left_[at] > narrow_) wide |= 1u << j;
      }
      boxes_.push_back(wide);
    }
    // Per 16-bit lane of four boxes: h = floor(a / 2), m = floor(2^16 / a) (65535 for
    // a = 1), a and a - 1; for boxes of the fewer rows and of one row more, by which of the
    // four boxes are wide ones.
    for (int tall = 0; tall < 2; ++tall) {
      for (int wide = 0; wide < 16; ++wide) {
        for (int field = 0; field < 4; ++field) {
          for (int lane = 0; lane < 16; ++lane) {
            int area = (srcHeight / height + tall) * (narrow_ + (wide >> (lane / 4) & 1));
            int v[4] = {area / 2, std::min(65535, 65536 / area), area, area - 1};
            divisors_.push_back(static_cast<uint16_t>(v[field]));
          }
        }
      }
    }
  }
#endif
}

int BoxRowDecoder::firstRow(int y) const {
  return static_cast<int>(int64_t{y} * srcHeight_ / std::max(height_, 1));
}

namespace {

#if defined(__x86_64__)
// The vectorised path for packed pixels. The box's rows are summed per byte and added up
// along the row, 16 bits each: prefix[4 * x + b] holds byte b summed over the rows and the
// columns left of x, modulo 2^16. A box's sum is then the difference of two entries, exact
// while the true sum is below 2^16 (the wrap-around cancels): 256 * 255 at most.
__attribute__((target("avx2"))) inline __m256i widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sums `Count` rows, or `count` when it is 0: the usual one to three rows get loops of their
// own.
template <int Count>
__attribute__((target("avx2"))) void sumRowsSimd(const uint8_t* const* rows, int count, int width,
                                                 uint16_t* prefix) {
  if (Count != 0) count = Count;
  std::memset(prefix, 0, 4 * sizeof(uint16_t));
  uint16_t* p = prefix + 4;
  const __m256i zero = _mm256_setzero_si256();
  __m256i carry = zero;  // the prefix so far, in every quarter
  int x = 0;
  // Eight pixels a step, two columns in each 128-bit half, never reading past the row.
  for (; x + 8 <= width; x += 8, p += 32) {
    size_t at = 4 * static_cast<size_t>(x);
    __m256i lo = widen(rows[0] + at), hi = widen(rows[0] + at + 16);
    for (int r = 1; r < count; ++r) {
      lo = _mm256_add_epi16(lo, widen(rows[r] + at));
      hi = _mm256_add_epi16(hi, widen(rows[r] + at + 16));
    }
    // Added up within each half, then the lower half's total to the upper, then the four
    // columns of `lo` to `hi`, then the carry from the left: one add between steps.
    lo = _mm256_add_epi16(lo, _mm256_slli_si256(lo, 8));
    hi = _mm256_add_epi16(hi, _mm256_slli_si256(hi, 8));
    lo = _mm256_add_epi16(lo, _mm256_blend_epi32(zero, _mm256_permute4x64_epi64(lo, 0x50), 0xF0));
    hi = _mm256_add_epi16(hi, _mm256_blend_epi32(zero, _mm256_permute4x64_epi64(hi, 0x50), 0xF0));
    hi = _mm256_add_epi16(hi, _mm256_permute4x64_epi64(lo, 0xFF));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi16(lo, carry));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 16), _mm256_add_epi16(hi, carry));
    carry = _mm256_add_epi16(carry, _mm256_permute4x64_epi64(hi, 0xFF));
  }
  for (; x < width; ++x, p += 4) {
    for (size_t b = 0; b < 4; ++b) {
      unsigned sum = p[b - 4];
      for (int r = 0; r < count; ++r) sum += rows[r][4 * static_cast<size_t>(x) + b];
      p[b] = static_cast<uint16_t>(sum);
    }
  }
}

// The rounded means of a group of four boxes (five numbers of `boxes`, see boxes_), four
// bytes per pixel in the order of the source bytes, the first two pixels in the lower half:
// floor((s + h) / a) per byte. `before` holds the previous group's ends, rotated by one box;
// its first box ends where this group's first starts. With t = s + h < 256a <= 2^16
// (a <= 256) and m = floor(2^16 / a) (65535 for a = 1), q0 = t * m >> 16 is q or q - 1, for
// t / a >= t * m / 2^16 >= t / a - t / 2^16 > t / a - 1; the remainder t - q0 * a, below 2a,
// says which.
__attribute__((target("avx2"))) inline __m256i boxMeansSimd(const uint16_t* prefix,
                                                            const uint32_t* boxes, __m256i& before,
                                                            const uint16_t* divisors) {
  auto load = [prefix](uint32_t at) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(prefix + at));
  };
  __m256i ends = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_unpacklo_epi64(load(boxes[0]), load(boxes[1]))),
      _mm_unpacklo_epi64(load(boxes[2]), load(boxes[3])), 1);
  __m256i rotated = _mm256_permute4x64_epi64(ends, _MM_SHUFFLE(2, 1, 0, 3));
  __m256i starts = _mm256_blend_epi32(rotated, before, 0x03);
  before = rotated;
  const auto* d = reinterpret_cast<const __m256i*>(divisors + kDivisorLanes * boxes[4]);
  __m256i t = _mm256_add_epi16(_mm256_sub_epi16(ends, starts), _mm256_loadu_si256(d));
  __m256i q0 = _mm256_mulhi_epu16(t, _mm256_loadu_si256(d + 1));
  __m256i rest = _mm256_sub_epi16(t, _mm256_mullo_epi16(q0, _mm256_loadu_si256(d + 2)));
  __m256i q = _mm256_sub_epi16(q0, _mm256_cmpgt_epi16(rest, _mm256_loadu_si256(d + 3)));
  return _mm256_packus_epi16(q, q);
}

// Writes one output row, four pixels a step, from the prefix sums of `rows` rows.
__attribute__((target("avx2"))) void divideSimd(const uint16_t* prefix, const uint32_t* boxes,
                                                int width, const uint16_t* divisors,
                                                const int8_t order[32], uint8_t* out) {
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
  __m256i before = _mm256_setzero_si256();
  // Each step writes 14 bytes, the last two overwritten by the next step; the last one (one
  // to four pixels) goes through `tail` so that nothing is written past the row.
  int k = 0;
  for (; k + 4 < width; k += 4, boxes += 5, out += 12) {
    __m256i px = _mm256_shuffle_epi8(boxMeansSimd(prefix, boxes, before, divisors), shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(px));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), _mm256_extracti128_si256(px, 1));
  }
  uint8_t tail[14];
  __m256i px = _mm256_shuffle_epi8(boxMeansSimd(prefix, boxes, before, divisors), shuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(tail), _mm256_castsi256_si128(px));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(tail + 6), _mm256_extracti128_si256(px, 1));
  std::memcpy(out, tail, 3 * static_cast<size_t>(width - k));
}
#endif

// One row's bytes added to the column sums, or starting them: loops the compiler turns into
// wide adds.
void addBytes(const uint8_t* in, uint32_t* columns, size_t n) {
  for (size_t i = 0; i < n; ++i) columns[i] += in[i];
}
void setBytes(const uint8_t* in, uint32_t* columns, size_t n) {
  for (size_t i = 0; i < n; ++i) columns[i] = in[i];
}

}  // namespace

void BoxRowDecoder::row(int y, const std::function<const uint8_t*(int srcY)>& src, uint8_t* out,
                        Scratch& scratch) const {
  int top = firstRow(y), bottom = firstRow(y + 1);
#if defined(__x86_64__)
  if (vector_) {
    const uint8_t* rows[kMaxVectorArea];
    for (int sy = top; sy < bottom; ++sy) rows[sy - top] = src(sy);
    scratch.prefix.resize(4 * (static_cast<size_t>(srcWidth_) + 1));
    auto sum = sumRowsSimd<0>;
    switch (bottom - top) {
      case 1:
        sum = sumRowsSimd<1>;
        break;
      case 2:
        sum = sumRowsSimd<2>;
        break;
      case 3:
        sum = sumRowsSimd<3>;
        break;
      default:
        break;
    }
    sum(rows, bottom - top, srcWidth_, scratch.prefix.data());
    size_t tall = static_cast<size_t>(bottom - top - srcHeight_ / height_);
    divideSimd(scratch.prefix.data(), boxes_.data(), width_,
               divisors_.data() + tall * 16 * kDivisorLanes, order_, out);
    return;
  }
#endif
  // Rows first, every byte of the box's rows summed per source column at streaming speed;
  // then each output pixel adds up its columns once.
  size_t bpp = packed_ ? 4 : 3, n = static_cast<size_t>(srcWidth_) * bpp;
  scratch.columns.resize(n);
  uint32_t* columns = scratch.columns.data();
  for (int sy = top; sy < bottom; ++sy) {
    const uint8_t* in = src(sy);
    if (!packed_) {
      scratch.rgb.resize(n);
      decoder_.row(in, scratch.rgb.data());
      in = scratch.rgb.data();
    }
    (sy == top ? setBytes : addBytes)(in, columns, n);
  }
  auto rows = static_cast<uint64_t>(bottom - top);
  const size_t o0 = static_cast<size_t>(offset_[0]), o1 = static_cast<size_t>(offset_[1]),
               o2 = static_cast<size_t>(offset_[2]);
  for (int k = 0; k < width_; ++k, out += 3) {
    size_t x = static_cast<size_t>(left_[static_cast<size_t>(k)]),
           end = static_cast<size_t>(left_[static_cast<size_t>(k) + 1]);
    uint64_t area = rows * (end - x), s0 = 0, s1 = 0, s2 = 0;
    for (const uint32_t* c = columns + x * bpp; x < end; ++x, c += bpp) {
      s0 += c[o0];
      s1 += c[o1];
      s2 += c[o2];
    }
    if (!reciprocal_.empty()) {
      uint64_t m = reciprocal_[area], half = area / 2;
      out[0] = static_cast<uint8_t>(((s0 + half) * m) >> 32);
      out[1] = static_cast<uint8_t>(((s1 + half) * m) >> 32);
      out[2] = static_cast<uint8_t>(((s2 + half) * m) >> 32);
    } else {
      out[0] = static_cast<uint8_t>((s0 + area / 2) / area);
      out[1] = static_cast<uint8_t>((s1 + area / 2) / area);
      out[2] = static_cast<uint8_t>((s2 + area / 2) / area);
    }
  }
}

Error PixelDecoder::decodeInto(std::string_view data, bool lsbOrder, int width, int height,
                               const std::function<uint8_t*(int y)>& rowAt) const {
  size_t rowBytes = stride(width);
  size_t need = rowBytes * static_cast<size_t>(height);
  if (data.size() < need) {
    return fmt::errorf("X11 image data is truncated: need %d bytes, got %d", {need, data.size()});
  }
  RowDecoder rows(*this, lsbOrder, width);
  const auto* src = reinterpret_cast<const uint8_t*>(data.data());
  for (int y = 0; y < height; ++y) rows.row(src + static_cast<size_t>(y) * rowBytes, rowAt(y));
  return Error();
}

Result<Image> PixelDecoder::decode(std::string_view data, bool lsbOrder, int width,
                                   int height) const {
  Image img;
  img.width = width;
  img.height = height;
  img.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  size_t rowBytes = static_cast<size_t>(width) * 3;
  if (Error e = decodeInto(data, lsbOrder, width, height, [&](int y) {
        return img.rgb.data() + rowBytes * static_cast<size_t>(y);
      })) {
    return e;
  }
  return img;
}

}  // namespace qel::x11
