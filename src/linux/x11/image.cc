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

namespace {

Error getImageFailed(const Error& e) {
  return helperError(
      kCaptureFailed,
      "X11 GetImage failed (the root drawable may not be readable under rootless XWayland): " +
          e.text());
}

Result<RawImage> rawImageFrom(const Conn& c, Result<Reply> r) {
  if (!r.ok()) return getImageFailed(r.error());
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
// back: a large reply read into fresh small pages spends as long on page faults as on reading,
// and a reader that falls behind makes the X server move its pending output down again after
// every partial write. Pieces go back to a pool as soon as the bands over them are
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

namespace {

// A capture's bands on their way from the reply to the PNG: the reading thread queues each
// band once its source rows are in, and encoding threads take bands off the queue, convert
// (and scale) their rows, compress them and give back the rows no later band reads.
class BandPipeline {
 public:
  BandPipeline(png::Encoder& enc, const PixelDecoder& d, bool lsbOrder, int width, int height,
               int outWidth, int outHeight)
      : enc_(enc), rows_(d, lsbOrder, width), store_(d.stride(width), height), height_(height) {
    if (outWidth != width || outHeight != height) {
      boxes_.emplace(d, lsbOrder, width, height, outWidth, outHeight);
    }
    q_.encoded.assign(static_cast<size_t>(enc.bands()), false);
  }

  // Reads the whole reply, queueing each band as its rows arrive. This thread only reads until
  // the reply is in, however far the encoding lags: a client that leaves the socket full makes
  // the X server keep the rest of the reply and move it down after every partial write, which
  // costs it more than holding the rows costs us.
  void readAll(Conn& c) QEL_REQUIRES(c.mutex()) {
    Error failed;
    for (int b = 0; b < enc_.bands(); ++b) {
      failed = store_.read(c, sourceRow(enc_.bandBegin(b)), sourceRow(enc_.bandEnd(b)));
      if (failed) break;
      std::lock_guard l(q_.mu);
      q_.ready.push_back(b);
      q_.cv.notify_one();
    }
    if (failed) q_.fail(failed.helperError() ? failed : getImageFailed(failed));
    std::lock_guard l(q_.mu);
    q_.readingDone = true;
    q_.cv.notify_all();
  }

  // Encodes bands until there are none left or the capture has failed.
  void encodeAll(const Context& ctx, png::Encoder::Worker& w) {
    BoxRowDecoder::Scratch scratch;
    for (int b; (b = take()) >= 0;) {
      if (ctx.done()) return q_.fail(ctx.err());
      encodeBand(b, w, scratch);
    }
  }

  const Error& failed() const { return q_.failed; }

 private:
  // The first source row of an output row.
  int sourceRow(int row) const { return boxes_ ? boxes_->firstRow(row) : row; }

  void encodeBand(int b, png::Encoder::Worker& w, BoxRowDecoder::Scratch& scratch) {
    const std::function<const uint8_t*(int)> sourceRowAt = [&](int row) { return store_.row(row); };
    Error e = enc_.encodeBand(
        b,
        [&](int row, uint8_t* out) {
          if (boxes_) {
            boxes_->row(row, sourceRowAt, out, scratch);
          } else {
            rows_.row(store_.row(row), out);
          }
          return out;
        },
        w);
    if (e) return q_.fail(e);
    int keep;
    {
      std::lock_guard l(q_.mu);
      q_.encoded[static_cast<size_t>(b)] = true;
      while (q_.lowest < enc_.bands() && q_.encoded[static_cast<size_t>(q_.lowest)]) ++q_.lowest;
      // The next band to encode also reads the row above it.
      keep = q_.lowest == enc_.bands() ? height_
                                       : sourceRow(std::max(0, enc_.bandBegin(q_.lowest) - 1));
    }
    store_.releaseBefore(keep);
  }

  // Waits for a band to take off the queue; -1 when there will be none.
  int take() {
    std::unique_lock l(q_.mu);
    q_.cv.wait(l, [&] { return q_.stop || !q_.ready.empty() || q_.readingDone; });
    if (q_.stop || q_.ready.empty()) return -1;
    int b = q_.ready.front();
    q_.ready.pop_front();
    return b;
  }

  png::Encoder& enc_;
  RowDecoder rows_;
  std::optional<BoxRowDecoder> boxes_;  // when the output is smaller than the source
  RowStore store_;
  int height_;
  BandQueue q_;
};

// The head of a GetImage reply whose rows are still to be read, and their decoder.
Result<PixelDecoder> startGetImageLocked(Conn& c, uint32_t drawable, int16_t x, int16_t y,
                                         uint16_t width, uint16_t height) QEL_REQUIRES(c.mutex()) {
  Result<uint16_t> seq = c.send(proto::GetImage{drawable, x, y, width, height}.encode());
  if (!seq.ok()) return getImageFailed(seq.error());
  Result<Reply> head = c.readReplyHead(*seq);
  if (!head.ok()) return getImageFailed(head.error());
  proto::GetImageReply info = proto::GetImageReply::parse(*head);
  Result<PixelDecoder> d = pixelDecoderFor(c, info.visual, info.depth);
  if (!d.ok()) return helperError(kCaptureFailed, d.error().text());
  size_t need = d->stride(width) * height, got = c.pendingBody();
  if (got < need) {
    return helperError(
        kCaptureFailed,
        fmt::sprintf("X11 image data is truncated: need %d bytes, got %d", {need, got}));
  }
  return d;
}

Error encodeFailed(const Error& e) {
  if (e.helperError()) return e;
  return helperError(kCaptureFailed, "encode PNG: " + e.text());
}

}  // namespace

Result<Bytes> capturePNGLocked(Conn& c, const Context& ctx, uint32_t drawable, int16_t x, int16_t y,
                               uint16_t width, uint16_t height, uint16_t outWidth,
                               uint16_t outHeight) {
  Result<PixelDecoder> d = startGetImageLocked(c, drawable, x, y, width, height);
  if (!d.ok()) return d.error();
  if (outWidth == 0 || outHeight == 0) {
    outWidth = width;
    outHeight = height;
  }
  png::Encoder enc(outWidth, outHeight);
  if (enc.check()) return encodeFailed(enc.check());
  BandPipeline bands(enc, *d, c.setup().lsbOrder, width, height, outWidth, outHeight);
  std::thread helper;
  try {
    helper = std::thread([&] {
      png::Encoder::Worker w(enc);
      bands.encodeAll(ctx, w);
    });
  } catch (const std::system_error&) {
    // Without a second thread this one does all the work.
  }
  bands.readAll(c);
  png::Encoder::Worker w(enc);
  bands.encodeAll(ctx, w);
  if (helper.joinable()) helper.join();
  if (bands.failed()) return encodeFailed(bands.failed());
  Result<Bytes> png = enc.finish();
  if (!png.ok()) return encodeFailed(png.error());
  return png;
}

}  // namespace qel::x11::provider
