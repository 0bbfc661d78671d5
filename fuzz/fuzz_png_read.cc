// The reader of the portal's PNG files. Chunk checksums are set right before each run, so that
// the inputs reach the image data instead of stopping at the first checksum.
#include <isa-l/crc.h>

#include <algorithm>
#include <cstdint>

#include "linux/png_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel::Bytes file(data, data + size);
  for (size_t p = 8; p + 12 <= file.size();) {
    size_t len =
        size_t{file[p]} << 24 | size_t{file[p + 1]} << 16 | size_t{file[p + 2]} << 8 | file[p + 3];
    if (len > file.size() - p - 12) break;
    uint32_t crc = crc32_gzip_refl(0, &file[p + 4], len + 4);
    for (int i = 0; i < 4; ++i) file[p + 8 + len + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    p += 12 + len;
  }
  auto img = qel::png::DecodeRGB(file, 1 << 16);
  if (img.ok()) {
    (void)qel::png::ScaleDown(*img, std::max(1, img->width / 3), std::max(1, img->height / 2));
  }
  return 0;
}
