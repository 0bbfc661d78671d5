// The PNG writer against libpng as an independent decoder: every image decodes back to exactly
// its pixels, whatever its size, content, filter, level or IDAT split; the chunk layout is
// IHDR, IDAT..., IEND; bad sizes and options give plain errors.
#include "linux/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace qel::png {
namespace {

struct Decoded {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  std::vector<uint8_t> rgb;
  std::string problem;  // libpng's error or warning, if any
  // Where the reader is in the file.
  const Bytes* file = nullptr;
  size_t pos = 0;
};

void readData(png_structp png, png_bytep to, size_t n) {
  auto* d = static_cast<Decoded*>(png_get_io_ptr(png));
  if (n > d->file->size() - d->pos) png_error(png, "read past the end");
  std::memcpy(to, d->file->data() + d->pos, n);
  d->pos += n;
}

void onWarning(png_structp png, png_const_charp msg) {
  static_cast<Decoded*>(png_get_io_ptr(png))->problem = std::string("warning: ") + msg;
}

void onError(png_structp png, png_const_charp msg) {
  static_cast<Decoded*>(png_get_io_ptr(png))->problem = std::string("error: ") + msg;
  png_longjmp(png, 1);
}

// libpng's low-level reader, which applies no transformations, so the rows are the stored
// pixels. It reports errors by longjmp, so everything it changes lives in the caller's `d`.
void decodeInto(Decoded* d) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, d, readData);
  png_set_error_fn(png, nullptr, onError, onWarning);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  png_set_benign_errors(png, 0);  // would-be warnings such as extra IDAT data fail too
  png_read_info(png, info);
  png_get_IHDR(png, info, &d->width, &d->height, &d->depth, &d->colour, &d->interlace, nullptr,
               nullptr);
  if (d->depth == 8 && d->colour == PNG_COLOR_TYPE_RGB && d->interlace == PNG_INTERLACE_NONE) {
    d->rgb.resize(size_t{d->width} * d->height * 3);
    for (png_uint_32 y = 0; y < d->height; ++y) {
      png_read_row(png, d->rgb.data() + size_t{y} * d->width * 3, nullptr);
    }
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
}

Decoded decode(const Bytes& file) {
  Decoded d;
  d.file = &file;
  decodeInto(&d);
  if (d.problem.empty() && d.pos != file.size()) d.problem = "bytes after IEND";
  return d;
}

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The chunk types in order with their data lengths, e.g. "IHDR:13 IDAT:77 IEND:0".
std::string chunkList(const Bytes& file) {
  std::string out;
  for (size_t p = 8; p + 12 <= file.size();) {
    uint32_t len = get32(&file[p]);
    if (!out.empty()) out += ' ';
    out += std::string(reinterpret_cast<const char*>(&file[p + 4]), 4) + ':' + std::to_string(len);
    p += 12 + size_t{len};
  }
  return out;
}

size_t At(int w, int x, int y) {
  return (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
}

std::vector<uint8_t> pixels(int w, int h) {
  return std::vector<uint8_t>(At(w, 0, h));
}

uint32_t lcg(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

std::vector<uint8_t> solid(int w, int h) {
  std::vector<uint8_t> px = pixels(w, h);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = 0x2E;
    px[i + 1] = 0x34;
    px[i + 2] = 0x40;
  }
  return px;
}

std::vector<uint8_t> gradient(int w, int h) {
  std::vector<uint8_t> px = pixels(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[At(w, x, y)];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(w - 1, 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(h - 1, 1));
      p[2] = static_cast<uint8_t>((x + y) * 7);
    }
  }
  return px;
}

std::vector<uint8_t> noise(int w, int h) {
  std::vector<uint8_t> px = pixels(w, h);
  uint32_t s = 42;
  for (uint8_t& b : px) b = static_cast<uint8_t>(lcg(s));
  return px;
}

// Text windows over a photo-like wallpaper, like the benchmark's frame: smooth colour waves
// with noise, solid rectangles, and glyph-like strokes blended into them.
std::vector<uint8_t> Desktop(int w, int h) {
  std::vector<uint8_t> px = pixels(w, h);
  uint32_t s = 7;
  std::vector<float> col(At(w, 0, 1)), row(At(h, 0, 1));  // per column, per row
  for (int c = 0; c < 3; ++c) {
    for (int x = 0; x < w; ++x) col[x * 3 + c] = 60 * std::sin(x * 0.002f + c);
    for (int y = 0; y < h; ++y) row[y * 3 + c] = 45 * std::sin(y * 0.004f + 2 * c);
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        int v = 120 + static_cast<int>(col[x * 3 + c] + row[y * 3 + c]) +
                static_cast<int>(lcg(s) % 7) - 3;
        px[At(w, x, y) + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  for (int win = 0; win < 4; ++win) {
    int x0 = w * win / 5, y0 = h * win / 6, x1 = std::min(w, x0 + w / 2),
        y1 = std::min(h, y0 + h / 2);
    uint8_t bg = win % 2 ? 255 : 20, fg = win % 2 ? 0 : 230;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // 8 x 16 cells; a stem, a bar and an anti-aliased edge make a glyph-like shape.
        int cx = (x - x0) % 8, cy = (y - y0) % 16, cell = (x - x0) / 8 + (y - y0) / 16 * 7;
        bool ink = cy >= 3 && cy < 13 && cell % 5 != 0 &&
                   (cx == 1 + cell % 4 || (cy == 3 + cell % 3 * 4 && cx < 6));
        bool edge = cy >= 3 && cy < 13 && cell % 5 != 0 && cx == cell % 4;
        uint8_t v = ink ? fg : edge ? static_cast<uint8_t>((fg + bg) / 2) : bg;
        std::memset(&px[At(w, x, y)], v, 3);
      }
    }
  }
  return px;
}

void expectRoundTrip(const std::vector<uint8_t>& px, int w, int h, const Options& opts = {}) {
  Result<Bytes> png = EncodeRGB(px.data(), w, h, opts);
  ASSERT_TRUE(png.ok()) << png.error().text();
  Decoded d = decode(*png);
  ASSERT_EQ(d.problem, "");
  EXPECT_EQ(d.width, static_cast<png_uint_32>(w));
  EXPECT_EQ(d.height, static_cast<png_uint_32>(h));
  EXPECT_EQ(d.depth, 8);
  EXPECT_EQ(d.colour, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
  // Compared as one boolean: a failure should not print megabytes.
  EXPECT_TRUE(d.rgb == px) << w << "x" << h << ": decoded pixels differ";
}

struct Case {
  const char* name;
  int w, h;
  std::vector<uint8_t> (*make)(int, int);
};

const Case kCases[] = {
    {"Solid1x1", 1, 1, solid},
    {"Gradient1x1", 1, 1, gradient},
    {"Noise1x1", 1, 1, noise},
    {"Solid1x1000", 1, 1000, solid},
    {"Gradient1x1000", 1, 1000, gradient},
    {"Noise1x1000", 1, 1000, noise},
    {"Solid1000x1", 1000, 1, solid},
    {"Gradient1000x1", 1000, 1, gradient},
    {"Noise1000x1", 1000, 1, noise},
    {"Solid17x13", 17, 13, solid},
    {"Gradient17x13", 17, 13, gradient},
    {"Noise17x13", 17, 13, noise},
    {"Desktop1920x1080", 1920, 1080, Desktop},
};

class PngRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(PngRoundTrip, DecodesToTheSamePixels) {
  const Case& c = GetParam();
  expectRoundTrip(c.make(c.w, c.h), c.w, c.h);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Every filter is written in place, right to left and bottom up; the edges (first row, first
// pixel, one-pixel rows) are where that could go wrong.
TEST(Png, EveryFilterRoundTrips) {
  for (Filter f : {Filter::kNone, Filter::kSub, Filter::kUp, Filter::kAverage, Filter::kPaeth,
                   Filter::kAdaptive}) {
    SCOPED_TRACE(static_cast<int>(f));
    expectRoundTrip(noise(17, 13), 17, 13, {.filter = f});
    expectRoundTrip(gradient(1, 40), 1, 40, {.filter = f});
    expectRoundTrip(gradient(40, 1), 40, 1, {.filter = f});
    expectRoundTrip(Desktop(160, 90), 160, 90, {.filter = f});
  }
}

TEST(Png, EveryLevelRoundTrips) {
  std::vector<uint8_t> px = Desktop(64, 48);
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE(level);
    expectRoundTrip(px, 64, 48, {.level = level});
  }
}

TEST(Png, LayoutIsHeaderDataEnd) {
  Result<Bytes> png = EncodeRGB(gradient(17, 13).data(), 17, 13);
  ASSERT_TRUE(png.ok());
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(std::memcmp(png->data(), sig, 8), 0);
  std::string chunks = chunkList(*png);
  EXPECT_TRUE(chunks.starts_with("IHDR:13 IDAT:")) << chunks;
  EXPECT_TRUE(chunks.ends_with(" IEND:0")) << chunks;
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), ' '), 2) << chunks;
}

TEST(Png, LongStreamsSpreadOverSeveralIdats) {
  std::vector<uint8_t> px = noise(40, 30);  // incompressible: about 3.6 kB of stream
  for (size_t limit : {1ul, 100ul, 1000ul, 3631ul, 4096ul}) {
    SCOPED_TRACE(limit);
    Options opts{.maxChunk = limit};
    expectRoundTrip(px, 40, 30, opts);
    std::string chunks = chunkList(*EncodeRGB(px.data(), 40, 30, opts));
    size_t idats = 0, total = 0;
    for (size_t pos = 0; (pos = chunks.find("IDAT:", pos)) != std::string::npos; pos += 5) {
      size_t len = std::stoul(chunks.substr(pos + 5));
      EXPECT_LE(len, limit);
      ++idats;
      total += len;
    }
    EXPECT_EQ(idats, (total + limit - 1) / limit);
  }
}

TEST(Png, RowsAreFilledInPlace) {
  std::vector<uint8_t> px = Desktop(33, 21);
  Rows rows(33, 21);
  EXPECT_EQ(rows.width(), 33);
  EXPECT_EQ(rows.height(), 21);
  for (int y = 0; y < 21; ++y) std::memcpy(rows.row(y), &px[At(33, 0, y)], 33 * 3);
  Result<Bytes> png = rows.encode();
  ASSERT_TRUE(png.ok()) << png.error().text();
  EXPECT_EQ(*png, *EncodeRGB(px.data(), 33, 21));
  EXPECT_EQ(decode(*png).rgb, px);
}

TEST(Png, UnfilledRowsAreBlack) {
  Rows rows(5, 4);
  std::memset(rows.row(2), 0xFF, 5 * 3);
  Result<Bytes> png = rows.encode();
  ASSERT_TRUE(png.ok());
  std::vector<uint8_t> want(5 * 4 * 3);
  std::memset(&want[2 * 5 * 3], 0xFF, 5 * 3);
  EXPECT_EQ(decode(*png).rgb, want);
}

TEST(Png, EmptyImagesAreErrors) {
  struct {
    int w, h;
    const char* text;
  } cases[] = {{0, 5, "png: image of 0x5 pixels"},
               {5, 0, "png: image of 5x0 pixels"},
               {0, 0, "png: image of 0x0 pixels"},
               {-1, 5, "png: image of -1x5 pixels"}};
  for (const auto& c : cases) {
    Rows rows(c.w, c.h);
    Result<Bytes> r = rows.encode();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    Result<Bytes> e = EncodeRGB(nullptr, c.w, c.h);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), c.text);
  }
}

TEST(Png, BadOptionsAndReuseAreErrors) {
  std::vector<uint8_t> px = solid(2, 2);
  Result<Bytes> r = EncodeRGB(px.data(), 2, 2, {.level = 4});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "png: compression level 4 unavailable");
  r = EncodeRGB(px.data(), 2, 2, {.level = -1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "png: compression level -1 unavailable");
  r = EncodeRGB(px.data(), 2, 2, {.maxChunk = 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "png: IDAT chunk limit of 0 bytes");

  Rows rows(2, 2);
  ASSERT_TRUE(rows.encode().ok());
  r = rows.encode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "png: image already encoded");
}

// Bands are compressed apart and joined: every band height, from one row to the whole image,
// with every filter (each band reads the row above it), on one thread or two, decodes to the
// same pixels, and the file does not depend on how many threads made it.
TEST(Png, BandsJoinIntoOneStream) {
  std::vector<uint8_t> px = Desktop(37, 29);
  for (Filter f :
       {Filter::kNone, Filter::kUp, Filter::kAverage, Filter::kPaeth, Filter::kAdaptive}) {
    for (int rows : {1, 2, 3, 7, 28, 29, 100}) {
      SCOPED_TRACE(testing::Message() << "filter " << static_cast<int>(f) << " rows " << rows);
      Options one{.filter = f, .threads = 1, .bandRows = rows};
      Options two{.filter = f, .threads = 2, .bandRows = rows};
      expectRoundTrip(px, 37, 29, one);
      Result<Bytes> a = EncodeRGB(px.data(), 37, 29, one), b = EncodeRGB(px.data(), 37, 29, two);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(*a == *b);
      // Should the two ever differ, whether either is unsound tells a race from a harmless
      // difference in the compressed bytes.
      for (const Bytes* png : {&*a, &*b}) {
        Decoded d = decode(*png);
        EXPECT_EQ(d.problem, "");
        EXPECT_TRUE(d.rgb == px) << (png == &*a ? "one thread" : "two threads");
      }
    }
  }
  // A full-size frame in the default bands, split over IDATs across band boundaries.
  std::vector<uint8_t> big = Desktop(1920, 1080);
  expectRoundTrip(big, 1920, 1080, {.maxChunk = 100000});
}

// The row source may convert into the scratch row it is handed instead of pointing at its own
// memory; two threads then convert at once.
TEST(Png, RowsConvertedIntoScratch) {
  std::vector<uint8_t> px = noise(50, 300);
  Result<Bytes> png = Encode(50, 300,
                             [&](int y, uint8_t* scratch) {
                               std::memcpy(scratch, &px[At(50, 0, y)], 50 * 3);
                               return scratch;
                             },
                             {.bandRows = 16});
  ASSERT_TRUE(png.ok()) << png.error().text();
  Decoded d = decode(*png);
  ASSERT_EQ(d.problem, "");
  EXPECT_TRUE(d.rgb == px);
}

TEST(Png, EndedContextStopsTheEncoding) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  std::vector<uint8_t> px = solid(8, 8);
  Result<Bytes> png = EncodeRGB(px.data(), 8, 8);
  ASSERT_TRUE(png.ok());
  Result<Bytes> r = Encode(
      8, 8, [&](int y, uint8_t*) { return &px[At(8, 0, y)]; }, {}, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
}

TEST(Png, Adler32Combines) {
  auto adler = [](const uint8_t* p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
      a = (a + p[i]) % 65521;
      b = (b + a) % 65521;
    }
    return b << 16 | a;
  };
  std::vector<uint8_t> data = noise(200, 200);  // 120000 bytes, more than the modulus
  for (size_t cut : {0ul, 1ul, 65520ul, 65521ul, 65522ul, 119999ul, 120000ul}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(adler32Combine(adler(data.data(), cut), adler(data.data() + cut, data.size() - cut),
                             data.size() - cut),
              adler(data.data(), data.size()));
  }
  std::vector<uint8_t> ff(70000, 0xFF);
  EXPECT_EQ(adler32Combine(adler(ff.data(), 30000), adler(ff.data(), 40000), 40000),
            adler(ff.data(), ff.size()));
}

}  // namespace
}  // namespace qel::png
