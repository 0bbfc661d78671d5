// Reading pixels for a capture: GetImage or MIT-SHM through the pixel decoder, with the
// capture's error code on every failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/error.h"
#include "x11/conn.h"
#include "x11/pixels.h"

namespace qel::x11::provider {

// Decodes ZPixmap data; data that is too short is a CAPTURE_FAILED error.
Result<Image> decodeCapture(const PixelDecoder& d, std::string_view data, bool lsbOrder, int width,
                            int height);
Error decodeCaptureInto(const PixelDecoder& d, std::string_view data, bool lsbOrder, int width,
                        int height, const std::function<uint8_t*(int y)>& row);

Result<Image> getImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                             uint16_t height) QEL_REQUIRES(c.mutex());
// GetImage with its decoder, for callers that decode straight into their own buffer.
struct RawImage {
  Reply reply;
  PixelDecoder decoder;
};
Result<RawImage> getRawImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                                   uint16_t height) QEL_REQUIRES(c.mutex());
// Reads the rectangle and encodes it as PNG while the pixels arrive. Where the server can
// share memory with us (MIT-SHM over a local socket) it writes the rows strip by strip into a
// small ring of shared memory, a few strips ahead of the encoding, and no pixel crosses the
// socket; elsewhere, or when it refuses a strip, one GetImage reply is read band by band as
// fast as the server sends it. Each band is converted, filtered and compressed on one of two
// threads (one started here, joined before returning, and this one once the rows are in or
// the ring is full), and its rows' memory is given back, so the converted image is never held
// whole and the server's rows at most once. The ring, or a few megabytes of the reply's
// memory, is kept for the next capture. Errors are CAPTURE_FAILED, as getRawImageLocked and
// the decoder give them, or "encode PNG: %v". With an output size other than the rectangle's
// (0 for either keeps it), the rectangle is scaled down to it with BoxRowDecoder while it is
// converted, so conversion, filtering and compression work on the output's rows only.
Result<Bytes> capturePNGLocked(Conn& c, const Context& ctx, uint32_t drawable, int16_t x, int16_t y,
                               uint16_t width, uint16_t height, uint16_t outWidth = 0,
                               uint16_t outHeight = 0) QEL_REQUIRES(c.mutex());
// Succeeds when the root visual is decodable and a 1 x 1 GetImage of the root succeeds.
Error captureProbeLocked(Conn& c) QEL_REQUIRES(c.mutex());
// The same probe in two halves, so that its request can share a round trip with others: the
// request (or why it could not be made), then its answer.
Result<uint16_t> sendCaptureProbeLocked(Conn& c) QEL_REQUIRES(c.mutex());
Error captureProbeAnswerLocked(Conn& c, const Result<uint16_t>& sent) QEL_REQUIRES(c.mutex());

}  // namespace qel::x11::provider
