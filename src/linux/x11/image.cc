#include "linux/x11/image.h"

#include "contract/errors.h"

namespace qel::x11 {

using contract::helper_error;
using contract::code::kCaptureFailed;

Result<Image> decodeCapture(const PixelDecoder& d, std::string_view data, bool lsbOrder, int width,
                            int height) {
  Result<Image> img = d.decode(data, lsbOrder, width, height);
  if (!img.ok()) return helper_error(kCaptureFailed, img.error().text());
  return img;
}

Error decodeCaptureInto(const PixelDecoder& d, std::string_view data, bool lsbOrder, int width,
                        int height, const std::function<uint8_t*(int y)>& row) {
  if (Error e = d.decodeInto(data, lsbOrder, width, height, row)) {
    return helper_error(kCaptureFailed, e.text());
  }
  return Error();
}

Result<PixelDecoder> pixelDecoderLocked(const Conn& c, uint32_t visual, uint8_t depth) {
  return pixelDecoderFor(c, visual, depth);
}

Result<RawImage> getRawImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                                   uint16_t height) {
  Result<Reply> r = c.request(proto::GetImage{drawable, x, y, width, height}.encode());
  if (!r.ok()) {
    return helper_error(
        kCaptureFailed,
        "X11 GetImage failed (the root drawable may not be readable under rootless XWayland): " +
            r.error().text());
  }
  proto::GetImageReply head = proto::GetImageReply::parse(*r);
  Result<PixelDecoder> d = pixelDecoderFor(c, head.visual, head.depth);
  if (!d.ok()) return helper_error(kCaptureFailed, d.error().text());
  return RawImage{std::move(*r), *d};
}

Result<Image> getImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                             uint16_t height) {
  Result<RawImage> raw = getRawImageLocked(c, drawable, x, y, width, height);
  if (!raw.ok()) return raw.error();
  return decodeCapture(raw->decoder, raw->reply.body(), c.lsbOrder, width, height);
}

Error captureProbeLocked(Conn& c) {
  if (Result<PixelDecoder> d = pixelDecoderFor(c, c.rootVisual, c.rootDepth); !d.ok()) {
    return d.error();
  }
  return getImageLocked(c, c.root, 0, 0, 1, 1).error();
}

}  // namespace qel::x11
