// The box filter that scales screenshots down, against the plain arithmetic that defines it:
// every source pixel decoded as its masks say, summed over its box, the sum divided by the
// area with rounding. For every pixel layout, sizes at and around the vectorised paths' limits
// (widths that are not whole steps, boxes of one column, boxes too large for 16-bit sums), on
// random and on all-ones pixels (the largest sums), with each source row a separate allocation
// so that reading past one is caught under ASan, and a guard after each output row.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pixel_layouts.h"
#include "x11/pixels.h"

namespace qel::x11 {
namespace {

using testing::decoderOf;
using testing::referenceRgb;

struct Layout {
  uint32_t r, g, b;
  int bytes;
  bool lsb;
};

TEST(BoxFilterTest, EveryPixelIsTheRoundedMeanOfItsBox) {
  const Layout layouts[] = {
      {0xFF0000, 0x00FF00, 0x0000FF, 4, true},     // the usual 24-bit colour, BGRX in memory
      {0x0000FF, 0x00FF00, 0xFF0000, 4, true},     // RGBX in memory
      {0xFF000000, 0xFF0000, 0xFF00, 4, true},     // in the top three bytes
      {0x00FF0000, 0x0000FF00, 0x00FF, 4, false},  // MSB first
      {0xFF0000, 0x00FF00, 0x0000FF, 3, true},     // 24-bit pixels
      {0x3FF00000, 0xFFC00, 0x3FF, 4, true},       // 30-bit colour
  };
  struct Sizes {
    int srcW, srcH, w, h;
  };
  const Sizes sizes[] = {
      {3840, 2160, 1568, 882},  // 4K to the usual output
      {1920, 1080, 1568, 882},  // boxes of one and two pixels
      {1023, 37, 331, 15},      // widths that are no multiple of four
      {37, 5, 13, 2},
      {100, 7, 42, 3},
      {64, 40, 16, 8},   // boxes of five rows
      {641, 9, 640, 8},  // one column and one row fewer
      {7, 3, 1, 1},      // one output pixel
      {256, 1, 1, 1},    // the largest boxes summed in 16 bits
      {1, 256, 1, 1},
      {16, 17, 1, 1},  // 272 pixels: too many for that
      {4, 600, 3, 2},  // boxes of 300 rows
      {5, 5, 5, 5},    // no scaling at all
  };
  std::mt19937 rng(11);
  BoxRowDecoder::Scratch scratch;  // one for every case, as a thread keeps it between captures
  for (const Layout& l : layouts) {
    PixelDecoder d = decoderOf(l.r, l.g, l.b, l.bytes);
    for (const Sizes& s : sizes) {
      for (bool ones : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << l.r << "/" << l.g << "/" << l.b << std::dec << " " << l.bytes
                     << " bytes, lsb " << l.lsb << ", " << s.srcW << "x" << s.srcH << " to " << s.w
                     << "x" << s.h << (ones ? ", all ones" : ", random"));
        // The first and last 32 output rows, which hold every box height and the rows' ends;
        // only their source rows are made.
        auto checked = [&](int y) { return y < 32 || y >= s.h - 32; };
        auto firstRow = [&](int y) { return static_cast<int>(int64_t{y} * s.srcH / s.h); };
        std::vector<std::vector<uint8_t>> src(static_cast<size_t>(s.srcH)), rgb(src.size());
        for (int y = 0; y < s.h; ++y) {
          for (int sy = firstRow(y); checked(y) && sy < firstRow(y + 1); ++sy) {
            std::vector<uint8_t>& row = src[static_cast<size_t>(sy)];
            row.resize(d.stride(s.srcW));
            for (uint8_t& v : row) v = ones ? 0xFF : static_cast<uint8_t>(rng());
            rgb[static_cast<size_t>(sy)] = referenceRgb(d, l.lsb, row.data(), s.srcW);
          }
        }
        BoxRowDecoder boxes(d, l.lsb, s.srcW, s.srcH, s.w, s.h);
        const size_t rowBytes = static_cast<size_t>(s.w) * 3;
        int wrong = 0;
        for (int y = 0; y < s.h; ++y) {
          if (!checked(y)) continue;
          const int top = firstRow(y), bottom = firstRow(y + 1);
          ASSERT_EQ(boxes.firstRow(y), top);
          std::vector<uint8_t> want;
          for (int x = 0; x < s.w; ++x) {
            const int left = static_cast<int>(int64_t{x} * s.srcW / s.w),
                      right = static_cast<int>(int64_t{x + 1} * s.srcW / s.w);
            const uint64_t area = static_cast<uint64_t>(right - left) * (bottom - top);
            for (int c = 0; c < 3; ++c) {
              uint64_t sum = 0;
              for (int sy = top; sy < bottom; ++sy) {
                for (int sx = left; sx < right; ++sx) {
                  sum += rgb[static_cast<size_t>(sy)][static_cast<size_t>(sx * 3 + c)];
                }
              }
              want.push_back(static_cast<uint8_t>((sum + area / 2) / area));
            }
          }
          std::vector<uint8_t> out(rowBytes + 16, 0xA5);
          boxes.row(
              y,
              [&](int sy) {
                EXPECT_TRUE(sy >= top && sy < bottom) << "row " << sy << " read for " << y;
                return src[static_cast<size_t>(sy)].data();
              },
              out.data(), scratch);
          std::vector<uint8_t> got(out.begin(), out.begin() + static_cast<long>(rowBytes));
          if (got != want && ++wrong <= 3) {
            for (size_t i = 0; i < rowBytes; ++i) {
              if (got[i] != want[i]) {
                ADD_FAILURE() << "row " << y << ", pixel " << i / 3 << ", component " << i % 3
                              << ": " << int{got[i]} << ", want " << int{want[i]};
                break;
              }
            }
          }
          EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(rowBytes), out.end()),
                    std::vector<uint8_t>(16, 0xA5))
              << "written past row " << y;
        }
        EXPECT_EQ(wrong, 0) << "rows that differ";
      }
    }
  }
}

}  // namespace
}  // namespace qel::x11
