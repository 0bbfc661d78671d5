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

// One capture's rows, in one of two places. Read from a GetImage reply, they live in pieces
// of our own memory that the reading thread makes present in row order. Written by the server
// into a shared segment, they live in a ring of strips of `stripRows` rows, strip j in slot
// j % slots, and a slot takes a new strip once no band reads the old one's rows. Either way
// the encoding threads read rows of strips or pieces made present before their band was
// queued.
class RowStore {
 public:
  RowStore(size_t stride, int rows)
      : stride_(stride),
        perPiece_(static_cast<int>(kPiece / stride)),
        pieces_(static_cast<size_t>((rows + perPiece_ - 1) / perPiece_), nullptr),
        keep_(std::min(kKeptPieces, pieces_.size() / 2)),
        huge_(pieces_.size() > 1) {}
  RowStore(size_t stride, uint8_t* ring, int stripRows, int slots)
      : stride_(stride), perPiece_(stripRows), ring_(ring), slots_(slots) {}
  ~RowStore() {
    for (size_t k = released_.load(); k < pieces_.size(); ++k) {
      if (pieces_[k] != nullptr) piecePool().give(pieces_[k], keep_);
    }
  }
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  uint8_t* row(int y) const {
    size_t piece = static_cast<size_t>(y / perPiece_),
           at = stride_ * static_cast<size_t>(y % perPiece_);
    if (ring_ != nullptr) return ring_ + slotOffset(static_cast<int>(piece)) + at;
    return pieces_[piece] + at;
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
  // No row before `y` is read again: the pieces wholly before it go back to the pool, and the
  // ring's slots that held them may take new strips.
  void releaseBefore(int y) {
    size_t to = static_cast<size_t>(y / perPiece_);
    size_t from = released_.load();
    while (from < to && !released_.compare_exchange_weak(from, to)) {
    }
    if (ring_ != nullptr) return;
    for (size_t k = from; k < to; ++k) piecePool().give(pieces_[k], keep_);
  }

  // ---- the ring ----
  bool ring() const { return ring_ != nullptr; }
  int stripRows() const { return perPiece_; }
  // Whether strip j's slot is free: the strip it held before is released, or there was none.
  bool slotFree(int j) const { return j < slots_ || released_.load() >= size_t(j - slots_ + 1); }
  size_t slotOffset(int j) const {
    return stride_ * static_cast<size_t>(perPiece_) * static_cast<size_t>(j % slots_);
  }

 private:
  size_t stride_;
  int perPiece_;  // rows of a piece, or of a strip of the ring
  std::vector<uint8_t*> pieces_;
  size_t keep_ = 0;  // how many pieces the pool may hold after this capture gives them back
  // An image of one piece (a window, say) takes the few small pages it needs, never a whole
  // huge page, and leaves the pool alone.
  bool huge_ = false;
  uint8_t* ring_ = nullptr;
  int slots_ = 0;
  std::atomic<size_t> released_{0};  // pieces or strips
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

// Strips of about this size: few enough requests, and the server's copy of one overlaps the
// encoding of the bands before it.
constexpr size_t kStripBytes = size_t{512} << 10;
// A ring larger than this (a band whose box spans most of a large screen, for a tiny image)
// is not worth its memory; such captures cross the socket.
constexpr size_t kMaxRingBytes = size_t{32} << 20;

// Where the rows of a shared-memory capture go: strips of `stripRows`, `slots` of them.
struct RingLayout {
  int stripRows = 0, slots = 0;
  size_t bytes(size_t stride) const { return stride * size_t(stripRows) * size_t(slots); }
};

// The server writes rows of at most four bytes a pixel padded to 32 bits, so the ring is laid
// out before the reply says the pixels' format.
size_t strideBound(int width) {
  return size_t(width) * 4;
}

}  // namespace

namespace {

// A capture's bands on their way from the server to the PNG: the reading thread queues each
// band once its source rows are in, and encoding threads take bands off the queue, convert
// (and scale) their rows, compress them and give back the rows no later band reads.
class BandPipeline {
 public:
  // Rows read from the GetImage reply.
  BandPipeline(png::Encoder& enc, const PixelDecoder& d, bool lsbOrder, int width, int height,
               int outWidth, int outHeight)
      : enc_(enc), rows_(d, lsbOrder, width), store_(d.stride(width), height), height_(height) {
    init(d, lsbOrder, width, outWidth, outHeight);
  }
  // Rows the server writes into a ring in `ring`.
  BandPipeline(png::Encoder& enc, const PixelDecoder& d, bool lsbOrder, int width, int height,
               int outWidth, int outHeight, uint8_t* ring, RingLayout layout)
      : enc_(enc),
        rows_(d, lsbOrder, width),
        store_(d.stride(width), ring, layout.stripRows, layout.slots),
        height_(height) {
    init(d, lsbOrder, width, outWidth, outHeight);
  }

  // The ring a capture of `height` rows scaled to `outHeight` needs: room for the rows of the
  // band being encoded, the row above it, and strips the server fills meanwhile.
  static RingLayout ringFor(const png::Encoder& enc, int height, int outHeight, size_t stride) {
    auto source = [&](int row) { return int(int64_t{row} * height / std::max(outHeight, 1)); };
    int span = 0;
    for (int b = 0; b < enc.bands(); ++b) {
      span = std::max(span, source(enc.bandEnd(b)) - source(std::max(0, enc.bandBegin(b) - 1)));
    }
    int strip = std::max(1, std::min(height, int(kStripBytes / std::max<size_t>(stride, 1))));
    // Room for the rows of two bands at once, one for each encoding thread, and two strips
    // more that the server fills meanwhile. Less than one band's rows and the one above in
    // slots - 1 strips could stall for good: the strip after them must always find a slot
    // once the bands before theirs are encoded.
    return {strip, std::max(3, (2 * span + strip - 1) / strip + 2)};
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
      queue(b);
    }
    if (failed) q_.fail(failed.helperError() ? failed : getImageFailed(failed));
    doneReading();
  }

  // Has the server write the rows strip by strip into the ring, as far ahead as the ring has
  // room, queueing each band once its rows are in; strip 0 was asked for as `first`. When
  // every slot holds rows that bands still need, this thread encodes one itself rather than
  // wait. An error (the server's, or the transport's) stops the capture and is returned.
  Error readShared(Conn& c, const Context& ctx, const SharedSegment& seg, uint32_t drawable,
                   int16_t x, int16_t y, uint16_t width, png::Encoder::Worker& w)
      QEL_REQUIRES(c.mutex()) {
    int strip = store_.stripRows(), strips = (height_ + strip - 1) / strip;
    std::deque<uint16_t> flight;
    int requested = 1, arrived = 1, queued = 0;
    auto queueArrived = [&] {
      int in = std::min(height_, arrived * strip);
      for (; queued < enc_.bands() && sourceRow(enc_.bandEnd(queued)) <= in; ++queued) {
        queue(queued);
      }
    };
    queueArrived();
    Error failed;
    BoxRowDecoder::Scratch scratch;
    while (!failed && arrived < strips) {
      while (requested < strips && store_.slotFree(requested)) {
        int top = requested * strip, rows = std::min(strip, height_ - top);
        Result<uint16_t> seq = c.send(
            proto::ShmGetImage{c.shmOpcodeLocked(), drawable, x, int16_t(y + top), width,
                               uint16_t(rows), seg.id, uint32_t(store_.slotOffset(requested))}
                .encode());
        if (!seq.ok()) {
          failed = seq.error();
          break;
        }
        flight.push_back(*seq);
        ++requested;
      }
      if (failed) break;
      if (flight.empty()) {
        if (!encodeOneOrWait(ctx, requested, w, scratch)) break;
        continue;
      }
      Result<Reply> r = c.readReply(flight.front());
      flight.pop_front();
      if (!r.ok()) {
        failed = r.error();
        break;
      }
      ++arrived;
      queueArrived();
    }
    if (failed) q_.fail(failed.helperError() ? failed : getImageFailed(failed));
    doneReading();
    return failed;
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
  void init(const PixelDecoder& d, bool lsbOrder, int width, int outWidth, int outHeight) {
    if (outWidth != width || outHeight != height_) {
      boxes_.emplace(d, lsbOrder, width, height_, outWidth, outHeight);
    }
    q_.encoded.assign(static_cast<size_t>(enc_.bands()), false);
  }

  // The first source row of an output row.
  int sourceRow(int row) const { return boxes_ ? boxes_->firstRow(row) : row; }

  void queue(int b) {
    std::lock_guard l(q_.mu);
    q_.ready.push_back(b);
    q_.cv.notify_one();
  }
  void doneReading() {
    std::lock_guard l(q_.mu);
    q_.readingDone = true;
    q_.cv.notify_all();
  }

  // With the ring full: encodes a queued band, or waits until a band another thread encodes
  // frees strip `next`'s slot. False once the capture has stopped.
  bool encodeOneOrWait(const Context& ctx, int next, png::Encoder::Worker& w,
                       BoxRowDecoder::Scratch& scratch) {
    int b = -1;
    {
      std::unique_lock l(q_.mu);
      q_.cv.wait(l, [&] { return q_.stop || !q_.ready.empty() || store_.slotFree(next); });
      if (q_.stop) return false;
      if (store_.slotFree(next)) return true;
      b = q_.ready.front();
      q_.ready.pop_front();
    }
    if (ctx.done()) {
      q_.fail(ctx.err());
      return false;
    }
    encodeBand(b, w, scratch);
    return true;
  }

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
    if (store_.ring()) {
      // The reader may be waiting for the slot; taking the lock orders the release before its
      // next look.
      { std::lock_guard l(q_.mu); }
      q_.cv.notify_all();
    }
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

// Runs the pipeline's encoding on this thread and one more, `read` feeding it on this one
// first.
Result<Bytes> runPipeline(const Context& ctx, png::Encoder& enc, BandPipeline& bands,
                          const std::function<void(png::Encoder::Worker&)>& read) {
  std::thread helper;
  try {
    helper = std::thread([&] {
      png::Encoder::Worker w(enc);
      bands.encodeAll(ctx, w);
    });
  } catch (const std::system_error&) {
    // Without a second thread this one does all the work.
  }
  png::Encoder::Worker w(enc);
  read(w);
  bands.encodeAll(ctx, w);
  if (helper.joinable()) helper.join();
  if (bands.failed()) return encodeFailed(bands.failed());
  Result<Bytes> png = enc.finish();
  if (!png.ok()) return encodeFailed(png.error());
  return png;
}

// The capture through MIT-SHM, or nullopt when it cannot be made so and the rows must cross
// the socket: no usable segment, a ring too large, or a request the server refused (GetImage
// then gives the refusal its usual text).
std::optional<Result<Bytes>> captureSharedLocked(Conn& c, const Context& ctx, png::Encoder& enc,
                                                 uint32_t drawable, int16_t x, int16_t y,
                                                 uint16_t width, uint16_t height)
    QEL_REQUIRES(c.mutex()) {
  RingLayout ring = BandPipeline::ringFor(enc, height, enc.height(), strideBound(width));
  size_t ringBytes = ring.bytes(strideBound(width));
  if (ringBytes > kMaxRingBytes) return std::nullopt;
  Result<const SharedSegment*> seg = c.sharedSegmentLocked(ringBytes);
  if (!seg.ok()) return Result<Bytes>(getImageFailed(seg.error()));
  if (*seg == nullptr) return std::nullopt;
  // Strip 0 first, alone: its reply says the pixels' format, and so where the others go.
  Result<uint16_t> first = c.send(proto::ShmGetImage{c.shmOpcodeLocked(), drawable, x, y, width,
                                                     uint16_t(ring.stripRows), (*seg)->id, 0}
                                      .encode());
  if (!first.ok()) return Result<Bytes>(getImageFailed(first.error()));
  Result<Reply> head = c.readReply(*first);
  if (!head.ok()) {
    if (serverRefused(head.error())) return std::nullopt;
    return Result<Bytes>(getImageFailed(head.error()));
  }
  proto::ShmGetImageReply info = proto::ShmGetImageReply::parse(*head);
  Result<PixelDecoder> d = pixelDecoderFor(c, info.visual, info.depth);
  if (!d.ok()) return Result<Bytes>(helperError(kCaptureFailed, d.error().text()));
  size_t stride = d->stride(width);
  size_t need = stride * size_t(ring.stripRows);  // strips never outgrow the capture
  if (stride > strideBound(width) || info.size < need) {
    return Result<Bytes>(helperError(
        kCaptureFailed,
        fmt::sprintf("X11 image data is truncated: need %d bytes, got %d", {need, info.size})));
  }
  // Strip 0's rows sit at offset 0 in either layout; the rest follow the true stride.
  BandPipeline bands(enc, *d, c.setup().lsbOrder, width, height, enc.width(), enc.height(),
                     (*seg)->data, ring);
  bool refused = false;
  Result<Bytes> png =
      runPipeline(ctx, enc, bands, [&](png::Encoder::Worker& w) QEL_REQUIRES(c.mutex()) {
        Error e = bands.readShared(c, ctx, **seg, drawable, x, y, width, w);
        refused = e && serverRefused(e);
      });
  if (refused) return std::nullopt;
  return png;
}

}  // namespace

Result<Bytes> capturePNGLocked(Conn& c, const Context& ctx, uint32_t drawable, int16_t x, int16_t y,
                               uint16_t width, uint16_t height, uint16_t outWidth,
                               uint16_t outHeight) {
  if (outWidth == 0 || outHeight == 0) {
    outWidth = width;
    outHeight = height;
  }
  {
    png::Encoder enc(outWidth, outHeight);
    if (enc.check()) return encodeFailed(enc.check());
    if (std::optional<Result<Bytes>> png =
            captureSharedLocked(c, ctx, enc, drawable, x, y, width, height)) {
      return std::move(*png);
    }
  }
  Result<PixelDecoder> d = startGetImageLocked(c, drawable, x, y, width, height);
  if (!d.ok()) return d.error();
  png::Encoder enc(outWidth, outHeight);
  BandPipeline bands(enc, *d, c.setup().lsbOrder, width, height, outWidth, outHeight);
  return runPipeline(ctx, enc, bands,
                     [&](png::Encoder::Worker&) QEL_REQUIRES(c.mutex()) { bands.readAll(c); });
}

}  // namespace qel::x11::provider
