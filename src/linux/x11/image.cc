#include "linux/x11/image.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/png.h"

namespace qel::x11::provider {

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

}  // namespace qel::x11::provider

namespace qel::x11::provider {

namespace {

// The reply's rows live in 2 MiB pieces, each its own aligned mapping that a huge page can
// back. A fresh 4K reply in small pages costs the reader about 8000 page faults, as long as
// reading it, and a reader that falls behind makes the X server move its pending output down
// again after every partial write. Pieces go back to a pool as soon as the bands over them are
// compressed, for the rest of the reply and for the next capture, which then reads into memory
// that is already there.
constexpr size_t kPiece = size_t{2} << 20;
// What the pool keeps between captures: at most half a capture's pieces, and at most this many.
// The rest of a reply maps fresh pieces, which huge pages make cheap. Whatever is kept is held
// beside the PNG and its base64 at the end of the next capture, so it adds to that peak.
constexpr size_t kKeptPieces = 8;

class PiecePool {
 public:
  // A piece from the pool or a new mapping that a huge page backs; or, when not `huge`, a new
  // mapping in small pages, for an image that needs only a few of them. nullptr with errno set
  // when there is no memory.
  uint8_t* take(bool huge) {
    constexpr int kProt = PROT_READ | PROT_WRITE, kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (!huge) {
      void* m = ::mmap(nullptr, kPiece, kProt, kFlags, -1, 0);
      return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
    }
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        uint8_t* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    // Twice the size, to cut an aligned piece out of it.
    void* m = ::mmap(nullptr, 2 * kPiece, kProt, kFlags, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto at = reinterpret_cast<uintptr_t>(m);
    size_t head = (kPiece - at % kPiece) % kPiece;
    auto* p = static_cast<uint8_t*>(m) + head;
    if (head > 0) ::munmap(m, head);
    ::munmap(p + kPiece, kPiece - head);
    // Without huge pages the piece still works, in small pages.
    (void)::madvise(p, kPiece, MADV_HUGEPAGE);
    return p;
  }
  // Kept for reuse while the pool has room, else given back to the system at once.
  void give(uint8_t* p, size_t keep) {
    {
      std::lock_guard l(mu_);
      if (free_.size() < keep) {
        free_.push_back(p);
        return;
      }
    }
    ::munmap(p, kPiece);
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t*> free_;
};

PiecePool& piecePool() {
  static auto* pool = new PiecePool;  // never destroyed: captures may run while the process exits
  return *pool;
}

// One capture's rows. The reading thread makes pieces present in row order; the encoding
// threads read rows of pieces made present before their band was queued.
class RowStore {
 public:
  RowStore(size_t stride, int rows)
      : stride_(stride),
        perPiece_(static_cast<int>(kPiece / stride)),
        pieces_(static_cast<size_t>((rows + perPiece_ - 1) / perPiece_), nullptr),
        keep_(std::min(kKeptPieces, pieces_.size() / 2)),
        huge_(pieces_.size() > 1) {}
  ~RowStore() {
    for (size_t k = released_.load(); k < pieces_.size(); ++k) {
      if (pieces_[k] != nullptr) piecePool().give(pieces_[k], keep_);
    }
  }
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  uint8_t* row(int y) const {
    return pieces_[static_cast<size_t>(y / perPiece_)] +
           stride_ * static_cast<size_t>(y % perPiece_);
  }
  // Reads rows [y0, y1) from the reply, piece by piece.
  Error read(Conn& c, int y0, int y1) QEL_REQUIRES(c.mutex()) {
    while (y0 < y1) {
      auto k = static_cast<size_t>(y0 / perPiece_);
      int end = std::min(y1, static_cast<int>(k + 1) * perPiece_);
      if (pieces_[k] == nullptr && (pieces_[k] = piecePool().take(huge_)) == nullptr) {
        return helperError(kCaptureFailed, "no memory for the image's rows: " +
                                               std::generic_category().message(errno));
      }
      size_t n = stride_ * static_cast<size_t>(end - y0);
      if (Error e = c.readBody(reinterpret_cast<char*>(row(y0)), n)) return e;
      y0 = end;
    }
    return Error();
  }
  // No row before `y` is read again: the pieces wholly before it go back to the pool.
  void releaseBefore(int y) {
    size_t to = static_cast<size_t>(y / perPiece_);
    size_t from = released_.load();
    while (from < to && !released_.compare_exchange_weak(from, to)) {
    }
    for (size_t k = from; k < to; ++k) piecePool().give(pieces_[k], keep_);
  }

 private:
  size_t stride_;
  int perPiece_;
  std::vector<uint8_t*> pieces_;
  size_t keep_;  // how many pieces the pool may hold after this capture gives them back
  // An image of one piece (a window, say) takes the few small pages it needs, never a whole
  // huge page, and leaves the pool alone.
  bool huge_;
  std::atomic<size_t> released_{0};
};

// The hand-over between the thread that reads the reply and the threads that encode bands.
struct BandQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> ready;
  bool readingDone = false;
  bool stop = false;
  Error failed;
  std::vector<bool> encoded;
  int lowest = 0;  // the first band not yet encoded

  void fail(Error e) {
    std::lock_guard l(mu);
    if (!failed) failed = std::move(e);
    stop = true;
    cv.notify_all();
  }
};

}  // namespace

Result<Bytes> capturePNGLocked(Conn& c, const Context& ctx, uint32_t drawable, int16_t x, int16_t y,
                               uint16_t width, uint16_t height, uint16_t outWidth,
                               uint16_t outHeight) {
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
  if (outWidth == 0 || outHeight == 0) {
    outWidth = width;
    outHeight = height;
  }
  bool scaled = outWidth != width || outHeight != height;
  png::Encoder enc(outWidth, outHeight);
  if (enc.check()) return helperError(kCaptureFailed, "encode PNG: " + enc.check().text());
  RowStore store(stride, height);

  // Bands are of the PNG's rows; a scaled image reads each band's boxes of source rows.
  RowDecoder rows(*d, c.setup().lsbOrder, width);
  std::optional<BoxRowDecoder> boxes;
  if (scaled) boxes.emplace(*d, c.setup().lsbOrder, width, height, outWidth, outHeight);
  auto sourceRow = [&](int row) { return boxes ? boxes->firstRow(row) : row; };
  const std::function<const uint8_t*(int)> sourceRowAt = [&](int row) { return store.row(row); };
  BandQueue q;
  q.encoded.assign(static_cast<size_t>(enc.bands()), false);
  auto encodeBand = [&](int b, png::Encoder::Worker& w, BoxRowDecoder::Scratch& scratch) {
    Error e = enc.encodeBand(
        b,
        [&](int row, uint8_t* out) {
          if (boxes) {
            boxes->row(row, sourceRowAt, out, scratch);
          } else {
            rows.row(store.row(row), out);
          }
          return out;
        },
        w);
    if (e) return q.fail(e);
    int keep;
    {
      std::lock_guard l(q.mu);
      q.encoded[static_cast<size_t>(b)] = true;
      while (q.lowest < enc.bands() && q.encoded[static_cast<size_t>(q.lowest)]) ++q.lowest;
      // The next band to encode also reads the row above it.
      keep = q.lowest == enc.bands() ? height : sourceRow(std::max(0, enc.bandBegin(q.lowest) - 1));
    }
    store.releaseBefore(keep);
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
    BoxRowDecoder::Scratch scratch;
    for (int b; (b = take()) >= 0;) {
      if (ctx.done()) return q.fail(ctx.err());
      encodeBand(b, w, scratch);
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
  Error readFailed;
  // This thread only reads until the whole reply is in, however far the encoding lags: while
  // a client leaves the socket full, the X server keeps the rest of the reply in its own
  // buffer and moves it down after every partial write, which on a 4K screen cost Xvfb about
  // as much processor time as the whole encoding costs us. The rows waiting meanwhile are at
  // most the reply, and go back in pieces as soon as they are compressed.
  for (int b = 0; b < enc.bands() && !readFailed; ++b) {
    readFailed = store.read(c, sourceRow(enc.bandBegin(b)), sourceRow(enc.bandEnd(b)));
    if (readFailed) break;
    std::lock_guard l(q.mu);
    q.ready.push_back(b);
    q.cv.notify_one();
  }
  if (readFailed) q.fail(readFailed.helperError() ? readFailed : getImageFailed(readFailed));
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

}  // namespace qel::x11::provider
