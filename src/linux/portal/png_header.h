// The size of a PNG image from its header alone: the portal's screenshot file is passed on as
// the portal wrote it, so nothing more of it is decoded.
#pragma once

#include <cstdint>

#include "foundation/crypto.h"
#include "foundation/error.h"

namespace qel::portal {

struct PngHeader {
  uint32_t width = 0, height = 0;
};

// Checks the signature and a well-formed header chunk (length, type, checksum, a size of at
// least one pixel, a valid bit depth and colour type) and gives the size.
Result<PngHeader> readPNGHeader(const Bytes& file);

}  // namespace qel::portal
