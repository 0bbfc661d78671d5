#include "linux/x11/image.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/png.h"

namespace qel::x11 {

using contract::helperError;
using contract::code::kCaptureFailed;

Result<Image> decodeCapture(const PixelDecoder& d, std::string_view data, bool lsbOrder, int width,
                            int height) {
  Result<Image> img = d.decode(data, lsbOrder, width, height);
  if (!img.ok()) return helperError(kCaptureFailed, img.error().text());
  return img;
}

Error decodeCaptureInto(const PixelDecoder& d, std::string_view data, bool lsbOrder, int width,
                        int height, const std::function<uint8_t*(int y)>& row) {
  if (Error e = d.decodeInto(data, lsbOrder, width, height, row)) {
    return helperError(kCaptureFailed, e.text());
  }
  return Error();
}

Result<PixelDecoder> pixelDecoderLocked(const Conn& c, uint32_t visual, uint8_t depth) {
  return pixelDecoderFor(c, visual, depth);
}

namespace {

Result<RawImage> rawImageFrom(const Conn& c, Result<Reply> r) {
  if (!r.ok()) {
    return helperError(
        kCaptureFailed,
        "X11 GetImage failed (the root drawable may not be readable under rootless XWayland): " +
            r.error().text());
  }
  proto::GetImageReply head = proto::GetImageReply::parse(*r);
  Result<PixelDecoder> d = pixelDecoderFor(c, head.visual, head.depth);
  if (!d.ok()) return helperError(kCaptureFailed, d.error().text());
  return RawImage{std::move(*r), *d};
}

}  // namespace

Result<RawImage> getRawImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                                   uint16_t height) {
  return rawImageFrom(c, c.request(proto::GetImage{drawable, x, y, width, height}.encode()));
}

Result<Image> getImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                             uint16_t height) {
  Result<RawImage> raw = getRawImageLocked(c, drawable, x, y, width, height);
  if (!raw.ok()) return raw.error();
  return decodeCapture(raw->decoder, raw->reply.body(), c.setup().lsbOrder, width, height);
}

Result<uint16_t> sendCaptureProbeLocked(Conn& c) {
  if (Result<PixelDecoder> d = pixelDecoderFor(c, c.setup().rootVisual, c.setup().rootDepth);
      !d.ok()) {
    return d.error();
  }
  Result<uint16_t> seq = c.send(proto::GetImage{c.setup().root, 0, 0, 1, 1}.encode());
  if (!seq.ok()) return rawImageFrom(c, seq.error()).error();
  return seq;
}

Error captureProbeAnswerLocked(Conn& c, const Result<uint16_t>& sent) {
  if (!sent.ok()) return sent.error();
  Result<RawImage> raw = rawImageFrom(c, c.readReply(*sent));
  if (!raw.ok()) return raw.error();
  return decodeCapture(raw->decoder, raw->reply.body(), c.setup().lsbOrder, 1, 1).error();
}

Error captureProbeLocked(Conn& c) {
  return captureProbeAnswerLocked(c, sendCaptureProbeLocked(c));
}

}  // namespace qel::x11

namespace qel::x11 {

namespace {

// The hand-over between the thread that reads the reply and the threads that encode bands.
struct BandQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> ready;
  bool readingDone = false;
  bool stop = false;
  Error failed;

  void fail(Error e) {
    std::lock_guard l(mu);
    if (!failed) failed = std::move(e);
    stop = true;
    cv.notify_all();
  }
};

}  // namespace

Result<Bytes> capturePNGLocked(Conn& c, const Context& ctx, uint32_t drawable, int16_t x, int16_t y,
                               uint16_t width, uint16_t height) {
  auto getImageFailed = [](const Error& e) {
    return helperError(
        kCaptureFailed,
        "X11 GetImage failed (the root drawable may not be readable under rootless XWayland): " +
            e.text());
  };
  Result<uint16_t> seq = c.send(proto::GetImage{drawable, x, y, width, height}.encode());
  if (!seq.ok()) return getImageFailed(seq.error());
  Result<Reply> head = c.readReplyHead(*seq);
  if (!head.ok()) return getImageFailed(head.error());
  proto::GetImageReply info = proto::GetImageReply::parse(*head);
  Result<PixelDecoder> d = pixelDecoderFor(c, info.visual, info.depth);
  if (!d.ok()) return helperError(kCaptureFailed, d.error().text());
  size_t stride = d->stride(width), need = stride * height, got = c.pendingBody();
  if (got < need) {
    return helperError(
        kCaptureFailed,
        fmt::sprintf("X11 image data is truncated: need %d bytes, got %d", {need, got}));
  }
  png::Encoder enc(width, height);
  if (enc.check()) return helperError(kCaptureFailed, "encode PNG: " + enc.check().text());

  // Each band's rows arrive in a buffer of their own, after a copy of the row above the band
  // (the filters look at it), and the buffer is freed once the band is compressed.
  RowDecoder rows(*d, c.setup().lsbOrder, width);
  std::vector<std::unique_ptr<uint8_t[]>> raw(static_cast<size_t>(enc.bands()));
  BandQueue q;
  auto encodeBand = [&](int b, png::Encoder::Worker& w) {
    int y0 = enc.bandBegin(b);
    const uint8_t* base = raw[static_cast<size_t>(b)].get();
    Error e = enc.encodeBand(
        b,
        [&](int row, uint8_t* scratch) {
          rows.row(base + static_cast<size_t>(row - y0 + 1) * stride, scratch);
          return scratch;
        },
        w);
    raw[static_cast<size_t>(b)].reset();
    if (e) q.fail(e);
  };
  // Waits for a band to take off the queue; -1 when there will be none.
  auto take = [&] {
    std::unique_lock l(q.mu);
    q.cv.wait(l, [&] { return q.stop || !q.ready.empty() || q.readingDone; });
    if (q.stop || q.ready.empty()) return -1;
    int b = q.ready.front();
    q.ready.pop_front();
    return b;
  };
  auto encodeAll = [&](png::Encoder::Worker& w) {
    for (int b; (b = take()) >= 0;) {
      if (ctx.done()) return q.fail(ctx.err());
      encodeBand(b, w);
    }
  };

  std::thread helper;
  try {
    helper = std::thread([&] {
      png::Encoder::Worker w(enc);
      encodeAll(w);
    });
  } catch (const std::system_error&) {
    // Without a second thread this one does all the work.
  }
  auto carry = std::make_unique_for_overwrite<uint8_t[]>(stride);
  Error readFailed;
  // This thread only reads until the whole reply is in, however far the encoding lags: while
  // a client leaves the socket full, the X server keeps the rest of the reply in its own
  // buffer and moves it down after every partial write, which on a 4K screen cost Xvfb about
  // as much processor time as the whole encoding costs us. The raw bands waiting meanwhile are
  // at most the reply, and each is freed as soon as it is compressed.
  for (int b = 0; b < enc.bands() && !readFailed; ++b) {
    size_t n = static_cast<size_t>(enc.bandEnd(b) - enc.bandBegin(b));
    auto buf = std::make_unique_for_overwrite<uint8_t[]>((n + 1) * stride);
    if (b > 0) std::memcpy(buf.get(), carry.get(), stride);
    readFailed = c.readBody(reinterpret_cast<char*>(buf.get() + stride), n * stride);
    if (readFailed) break;
    std::memcpy(carry.get(), buf.get() + n * stride, stride);
    raw[static_cast<size_t>(b)] = std::move(buf);
    std::lock_guard l(q.mu);
    q.ready.push_back(b);
    q.cv.notify_one();
  }
  if (readFailed) q.fail(getImageFailed(readFailed));
  {
    std::lock_guard l(q.mu);
    q.readingDone = true;
    q.cv.notify_all();
  }
  png::Encoder::Worker w(enc);
  encodeAll(w);
  if (helper.joinable()) helper.join();
  if (q.failed) {
    if (q.failed.helperError()) return q.failed;
    return helperError(kCaptureFailed, "encode PNG: " + q.failed.text());
  }
  Result<Bytes> png = enc.finish();
  if (!png.ok()) return helperError(kCaptureFailed, "encode PNG: " + png.error().text());
  return png;
}

}  // namespace qel::x11
