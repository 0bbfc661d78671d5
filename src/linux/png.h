// A small PNG writer for screenshots: 8-bit RGB, non-interlaced, compressed with libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/error.h"

namespace qel::png {

// The row filters, valued as PNG's filter type bytes; kAdaptive picks one per row by the
// smallest sum of absolute differences.
enum class Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4, kAdaptive };

// The defaults, Up at level 2, come from measuring 1920x1080 desktops of xterms over a photo
// wallpaper: Xvfb captures with a noisy and a smooth wallpaper, and the benchmark's synthetic
// frame. Output in kB for the three, and CPU ms to encode the synthetic one (best of 11):
//   level         1                  2                  6                  9
//   None     1662/1555/1355  23  1658/1534/1345  25  1630/1496/1304  33  1622/1488/1291  95
//   Sub      1458/1151/ 900  26  1458/1140/ 840  27  1428/1094/ 795  38  1422/1084/ 784  86
//   Up       1452/1158/ 911  26  1446/1129/ 829  28  1424/1100/ 788  37  1420/1097/ 784  84
//   Average  1508/1203/ 948  31  1498/1174/ 882  37  1465/1123/ 834  55  1462/1117/ 831 105
//   Paeth    1450/1145/ 890  48  1448/1133/ 817  54  1424/1094/ 779  62  1421/1091/ 775 113
//   per row  1410/1119/ 876  65  1412/1105/ 802  70  1386/1064/ 765  78  1382/1061/ 761 128
// Up is within 1.5% of Paeth in half the time; a per-row choice saves another 2-3% for 2.5
// times the time. Level 2 is 0.4-9% smaller than 1 for 2 ms more; 6 saves 1.5-5% more for a
// third more time.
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
