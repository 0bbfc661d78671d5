// The reader of PNG files that others wrote: files written by libpng in every colour type,
// depth and filter the reader takes, and broken ones.
#include "linux/png_read.h"

#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <regex>
#include <string>

#include "linux/png.h"

namespace qel::png {
namespace {

// A file written by libpng: `samples` holds width x height pixels of the colour type's
// channels, each sample of `depth` bits (16-bit ones big-endian).
Bytes libpngWrite(int width, int height, int colour, int depth, const std::vector<uint8_t>& samples,
                  int filters, const std::vector<png_color>& palette = {}, bool interlace = false) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the file";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               colour, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  // Small IDAT chunks, so that the image data spans many of them.
  png_set_compression_buffer_size(png, 97);
  png_write_info(png, info);
  // The row length comes from the sample count; for example, 37x23 16-bit RGB gives 5106 bytes
  // over 23 rows, so 222 bytes, that is 37 x 3 samples x 2 bytes. Callers must pass exactly height
  // equal rows.
  size_t rowBytes = samples.size() / static_cast<size_t>(height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < height; ++y) {
    rows.push_back(const_cast<png_bytep>(samples.data() + rowBytes * static_cast<size_t>(y)));
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// One parametrised case: `colour` is a libpng colour type, `depth` the bits per sample, `filters`
// a libpng filter mask, and `name` becomes the test's suffix through the lambda at the end of the
// instantiation.
struct Variant {
  const char* name;
  int colour, depth, filters;
};

class Variants : public ::testing::TestWithParam<Variant> {};

TEST_P(Variants, DecodeToTheRGBTheyHold) {
  const Variant& v = GetParam();
  constexpr int kW = 37, kH = 23;
  // A fixed seed makes the palette, samples and noise the same on every run, so a failure repeats.
  std::mt19937 rng(7);
  std::vector<png_color> palette;
  // 200 entries, so the palette indices drawn below stay in 0..199 and fit one byte.
  for (int i = 0; i < 200; ++i) {
    palette.push_back(png_color{static_cast<png_byte>(rng()), static_cast<png_byte>(rng()),
                                static_cast<png_byte>(rng())});
  }
  // Grey and palette images both have one channel per pixel; the branches below tell them apart by
  // colour type.
  int channels = v.colour == PNG_COLOR_TYPE_RGB          ? 3
                 : v.colour == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                 : v.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                         : 1;
  size_t bytes = static_cast<size_t>(v.depth / 8);
  std::vector<uint8_t> samples, want;
  for (int i = 0; i < kW * kH; ++i) {
    // Smooth runs with noise, so that every filter has work.
    std::vector<uint8_t> px;
    for (int c = 0; c < channels; ++c) {
      // Each channel ramps at its own rate plus noise of 0..6, wrapping at 256; for example, pixel
      // 10 of channel 0 gives 30/5 = 6, plus the noise.
      uint8_t hi = static_cast<uint8_t>((i * (c + 3)) / 5 + (rng() % 7));
      if (v.colour == PNG_COLOR_TYPE_PALETTE) hi = static_cast<uint8_t>(rng() % palette.size());
      samples.push_back(hi);
      // A 16-bit sample is its high byte then a random low byte, and `px` keeps only the high
      // byte, so the expected RGB holds each 16-bit sample's high byte.
      if (bytes == 2) samples.push_back(static_cast<uint8_t>(rng()));
      px.push_back(hi);
    }
    // Palette pixels expect their entry's colour, grey with or without alpha expects the grey
    // repeated three times, and RGB or RGBA expects its first three channels, with alpha dropped.
    if (v.colour == PNG_COLOR_TYPE_PALETTE) {
      const png_color& p = palette[px[0]];
      want.insert(want.end(), {p.red, p.green, p.blue});
    } else if (channels <= 2) {
      want.insert(want.end(), {px[0], px[0], px[0]});
    } else {
      want.insert(want.end(), {px[0], px[1], px[2]});
    }
  }
  Bytes file = libpngWrite(kW, kH, v.colour, v.depth, samples, v.filters,
                           v.colour == PNG_COLOR_TYPE_PALETTE ? palette : std::vector<png_color>{});
  // The limit of 1 << 20 pixels is far above the 851 pixels of 37x23, so only the file's content
  // can make this fail.
  Result<RGBImage> img = DecodeRGB(file, 1 << 20);
  ASSERT_TRUE(img.ok()) << img.error().text();
  EXPECT_EQ(img->width, kW);
  EXPECT_EQ(img->height, kH);
  EXPECT_EQ(img->rgb, want);
}

INSTANTIATE_TEST_SUITE_P(
    ColourDepthFilter, Variants,
    ::testing::Values(Variant{"Rgb8None", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_NONE},
                      Variant{"Rgb8Sub", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_SUB},
                      Variant{"Rgb8Up", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_UP},
                      Variant{"Rgb8Average", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_AVG},
                      Variant{"Rgb8Paeth", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_PAETH},
                      Variant{"Rgba8Mixed", PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_ALL_FILTERS},
                      Variant{"Rgb16Mixed", PNG_COLOR_TYPE_RGB, 16, PNG_ALL_FILTERS},
                      Variant{"Rgba16Paeth", PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_FILTER_PAETH},
                      Variant{"Grey8Mixed", PNG_COLOR_TYPE_GRAY, 8, PNG_ALL_FILTERS},
                      Variant{"Grey16Average", PNG_COLOR_TYPE_GRAY, 16, PNG_FILTER_AVG},
                      Variant{"GreyAlpha8Sub", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_FILTER_SUB},
                      Variant{"Palette8", PNG_COLOR_TYPE_PALETTE, 8, PNG_FILTER_NONE}),
    [](const auto& variant) { return std::string(variant.param.name); });

// Random bytes defeat compression, so the whole encode and decode path runs on data that no filter
// or match can shrink.
TEST(PngRead, OurOwnWriterRoundTrips) {
  constexpr int kW = 300, kH = 211;
  std::mt19937 rng(3);
  std::vector<uint8_t> rgb(size_t{3} * kW * kH);
  for (auto& b : rgb) b = static_cast<uint8_t>(rng());
  Result<RGBImage> img = DecodeRGB(EncodeRGB(rgb.data(), kW, kH).value(), 1 << 20);
  ASSERT_TRUE(img.ok()) << img.error().text();
  EXPECT_EQ(img->rgb, rgb);
}

// The signature and header chunk of a 7x3 RGB image.
const Bytes kHeader7x3 = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00,
                          0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                          0x00, 0x03, 0x08, 0x02, 0x00, 0x00, 0x00, 0xd0, 0xa1, 0x82, 0x92};

TEST(PngRead, HeaderGivesTheSize) {
  Result<Header> h = ReadHeader(kHeader7x3);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->width, 7u);
  EXPECT_EQ(h->height, 3u);
}

// Where a chunk's length field sits, counted from the file's start, for a file of our writer.
size_t chunkAt(const Bytes& f, const char* type) {
  // Chunks start after the 8-byte signature; each takes 12 bytes plus its data: length, type, data
  // and CRC. A missing type gives f.size().
  for (size_t p = 8; p + 8 <= f.size();) {
    size_t len = size_t{f[p]} << 24 | size_t{f[p + 1]} << 16 | size_t{f[p + 2]} << 8 | f[p + 3];
    if (std::memcmp(&f[p + 4], type, 4) == 0) return p;
    p += 12 + len;
  }
  return f.size();
}

// Sets a chunk's checksum right after its data was changed.
void fixChecksum(Bytes& f, size_t at) {
  size_t len = size_t{f[at]} << 24 | size_t{f[at + 1]} << 16 | size_t{f[at + 2]} << 8 | f[at + 3];
  // PNG's CRC covers the type and the data, `len + 4` bytes from `at + 4`; the gzip CRC-32 is the
  // same function.
  uint32_t crc = crc32_gzip_refl(0, &f[at + 4], len + 4);
  // The CRC is stored big-endian right after the data.
  for (int i = 0; i < 4; ++i) f[at + 8 + len + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

TEST(PngRead, BrokenFilesAreRefused) {
  std::vector<uint8_t> rgb(size_t{3} * 16 * 9, 0x40);
  const Bytes good = EncodeRGB(rgb.data(), 16, 9).value();
  // Both are offsets of the chunks' length fields, so `idat + 8` is the first byte of IDAT's data.
  const size_t idat = chunkAt(good, "IDAT"), iend = chunkAt(good, "IEND");
  // `with` changes one byte and leaves the CRC stale, so the checksum check trips; `refixed`
  // recomputes it, so the change reaches the decompressor instead.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto refixed = [&](size_t at, uint8_t v, size_t chunk) {
    Bytes b = with(at, v);
    fixChecksum(b, chunk);
    return b;
  };
  std::vector<png_color> palette(4, png_color{1, 2, 3});
  // Indices 0 and 3 with only three palette entries written, so index 3 has no colour.
  const Bytes outsidePalette = libpngWrite(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 3}, 0,
                                           {palette.begin(), palette.begin() + 3});
  const Bytes interlaced = libpngWrite(2, 2, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4}, 0, {}, true);
  Bytes extraCritical = good;
  // A zero-length chunk with an uppercase first letter, which PNG treats as critical. It is
  // inserted at IDAT's old offset, so `fixChecksum` at `idat` sets the new chunk's CRC.
  const uint8_t chunk[] = {0, 0, 0, 0, 'A', 'b', 'c', 'd', 0, 0, 0, 0};
  extraCritical.insert(extraCritical.begin() + static_cast<long>(idat), chunk, chunk + 12);
  fixChecksum(extraCritical, idat);
  // The file ends right before IEND's length field.
  Bytes withoutEnd(good.begin(), good.begin() + static_cast<long>(iend));
  Bytes shortData = good;
  // Four bytes are cut from the data after its first two bytes, the zlib header. The length's low
  // byte drops by 4 and the CRC is recomputed, so only the stream itself is short.
  shortData.erase(shortData.begin() + static_cast<long>(idat + 8 + 2),
                  shortData.begin() + static_cast<long>(idat + 8 + 6));
  shortData[idat + 3] = static_cast<uint8_t>(shortData[idat + 3] - 4);
  fixChecksum(shortData, idat);

  // Each expected text is a regular expression, hence the escaped parentheses; decoder error codes
  // match `-?[0-9]+`.
  const std::pair<Bytes, const char*> cases[] = {
      {{}, "not a PNG file"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0}, "not a PNG file"},
      {Bytes(kHeader7x3.begin(), kHeader7x3.begin() + 20), "the PNG header is truncated"},
      {with(11, 12), "the PNG file does not begin with a header chunk"},
      {with(12, 'i'), "the PNG file does not begin with a header chunk"},
      {with(19, 3), "the PNG header chunk has a bad checksum"},
      {with(idat + 9, 0x55), "the PNG chunk \"IDAT\" has a bad checksum"},
      {refixed(idat + 9, 0xFF, idat), "the PNG image data is corrupt \\(-?[0-9]+\\)"},
      {shortData, "the PNG image data is (corrupt \\(-?[0-9]+\\)|truncated)"},
      {withoutEnd, "the PNG file ends before its last chunk"},
      {outsidePalette, "a PNG pixel lies outside its palette"},
      {interlaced, "interlaced PNG images are not read"},
      {extraCritical, "the PNG file has the unknown critical chunk \"Abcd\""},
  };
  for (const auto& [file, want] : cases) {
    Result<RGBImage> img = DecodeRGB(file, 1 << 20);
    ASSERT_FALSE(img.ok()) << "accepted where it should say: " << want;
    EXPECT_TRUE(std::regex_match(img.error().text(), std::regex(want)))
        << img.error().text() << " / " << want;
  }
  // One pixel below the 144 of 16x9, so the size check refuses the file before any pixel is
  // decoded.
  Result<RGBImage> big = DecodeRGB(good, 16 * 9 - 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "the PNG image of 16x9 pixels is larger than the 143 pixels read");
}

TEST(PngRead, ScalingAveragesEachBox) {
  // 5x3 to 2x1: the boxes are columns [0,2) and [2,5), all three rows.
  RGBImage src{5, 3, {}};
  for (int y = 0; y < 3; ++y) {
    // Red grows by 10 per column, green equals the row, and blue is constant, so each box mean is
    // easy to work out.
    for (int x = 0; x < 5; ++x) src.rgb.insert(src.rgb.end(), {uint8_t(10 * x), uint8_t(y), 200});
  }
  RGBImage out = ScaleDown(src, 2, 1);
  // Red: (0+10)/2 = 5 and (20+30+40)/3 = 30; green: the mean of rows 0..2 is 1.
  EXPECT_EQ(out.rgb, (std::vector<uint8_t>{5, 1, 200, 30, 1, 200}));
  // At the source size each box is one pixel, so the mean is the pixel itself.
  RGBImage same = ScaleDown(src, 5, 3);
  EXPECT_EQ(same.rgb, src.rgb);
}

}  // namespace
}  // namespace qel::png
