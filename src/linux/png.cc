#include "linux/png.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/format.h"

namespace qel::png {

namespace {

// Bytes per pixel: how far back the Sub, Average and Paeth filters look.
constexpr size_t kBpp = 3;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkOverhead = 12;  // length, type, CRC
constexpr size_t kIhdrSize = 13;
// A zlib header for a 32 kB window with no preset dictionary, FCHECK making it a multiple of 31.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
constexpr size_t kBandBytes = 192 << 10;
// igzip reads a little past the end of its input, and what it finds there can change the
// matches it picks: every band is followed by this many zero bytes, never the leftovers of
// whichever band the thread did before, so that the file is the same however the bands were
// shared out, and those reads stay inside our buffer.
constexpr size_t kReadSlack = 512;
constexpr uint32_t kAdlerBase = 65521;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Writes the length and type in front of the `len` data bytes already at p + 8, and the CRC
// after them; returns the end of the chunk.
uint8_t* finishChunk(uint8_t* p, const char* type, size_t len) {
  put32(p, static_cast<uint32_t>(len));
  std::memcpy(p + 4, type, 4);
  put32(p + 8 + len, crc32_gzip_refl(0, p + 4, len + 4));
  return p + 8 + len + 4;
}

// Each filter reads the unfiltered row `r` and the unfiltered row above, `p`, and writes the
// filtered bytes to `o`; with nothing written in place, the loops vectorise.
void filterSub(const uint8_t* __restrict r, uint8_t* __restrict o, size_t n) {
  for (size_t i = 0; i < std::min(n, kBpp); ++i) o[i] = r[i];
  for (size_t i = kBpp; i < n; ++i) o[i] = static_cast<uint8_t>(r[i] - r[i - kBpp]);
}

void filterUp(const uint8_t* __restrict r, const uint8_t* __restrict p, uint8_t* __restrict o,
              size_t n) {
  for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(r[i] - p[i]);
}

void filterAverage(const uint8_t* __restrict r, const uint8_t* __restrict p, uint8_t* __restrict o,
                   size_t n) {
  for (size_t i = 0; i < std::min(n, kBpp); ++i) o[i] = static_cast<uint8_t>(r[i] - (p[i] >> 1));
  for (size_t i = kBpp; i < n; ++i) {
    o[i] = static_cast<uint8_t>(r[i] - ((r[i - kBpp] + p[i]) >> 1));
  }
}

uint8_t paeth(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Branch-free in 16-bit lanes so that it vectorises; the same choice as paeth() above.
void filterPaeth(const uint8_t* __restrict r, const uint8_t* __restrict p, uint8_t* __restrict o,
                 size_t n) {
  for (size_t i = 0; i < std::min(n, kBpp); ++i) o[i] = static_cast<uint8_t>(r[i] - p[i]);
  for (size_t i = kBpp; i < n; ++i) {
    int16_t a = r[i - kBpp], b = p[i], c = p[i - kBpp];
    int16_t pa = static_cast<int16_t>(b - c), pb = static_cast<int16_t>(a - c);
    int16_t pc = static_cast<int16_t>(pa + pb);
    pa = static_cast<int16_t>(pa < 0 ? -pa : pa);
    pb = static_cast<int16_t>(pb < 0 ? -pb : pb);
    pc = static_cast<int16_t>(pc < 0 ? -pc : pc);
    int16_t bc = pb <= pc ? b : c;
    int16_t pred = pa <= pb && pa <= pc ? a : bc;
    o[i] = static_cast<uint8_t>(r[i] - static_cast<uint8_t>(pred));
  }
}

// The usual heuristic: the filter whose output, read as signed bytes, sums smallest in
// magnitude. Each candidate's cost is computed without writing, then the winner is applied.
uint8_t chooseFilter(const uint8_t* r, const uint8_t* prev, size_t n) {
  auto mag = [](int v) { return static_cast<uint32_t>(std::abs(static_cast<int8_t>(v))); };
  uint64_t cost[5] = {};
  for (size_t i = 0; i < n; ++i) {
    int a = i >= kBpp ? r[i - kBpp] : 0, b = prev[i], c = i >= kBpp ? prev[i - kBpp] : 0;
    cost[0] += mag(r[i]);
    cost[1] += mag(r[i] - a);
    cost[2] += mag(r[i] - b);
    cost[3] += mag(r[i] - ((a + b) >> 1));
    cost[4] += mag(r[i] - paeth(a, b, c));
  }
  return static_cast<uint8_t>(std::min_element(cost, cost + 5) - cost);
}

// Writes the filter type byte and the filtered row to `out`.
void filterInto(const uint8_t* row, const uint8_t* prev, uint8_t* out, size_t n, Filter f) {
  uint8_t type = f == Filter::kAdaptive ? chooseFilter(row, prev, n) : static_cast<uint8_t>(f);
  out[0] = type;
  uint8_t* o = out + 1;
  switch (type) {
    case 1:
      filterSub(row, o, n);
      break;
    case 2:
      filterUp(row, prev, o, n);
      break;
    case 3:
      filterAverage(row, prev, o, n);
      break;
    case 4:
      filterPaeth(row, prev, o, n);
      break;
    default:
      std::memcpy(o, row, n);
      break;
  }
}

size_t levelBufSize(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return 0;
  }
}

// Room for the compressed form of `n` bytes in the worst case: stored blocks of at most
// 65535 bytes with 5 bytes of header each, a block header and the aligning empty block.
size_t deflateBound(size_t n) {
  return n + (n / 65535 + 2) * 5 + ISAL_DEF_MAX_HDR_SIZE + 16;
}

}  // namespace

void filterRow(const uint8_t* row, const uint8_t* prev, uint8_t* out, size_t n, Filter f) {
  filterInto(row, prev, out, n, f);
}

uint32_t adler32Combine(uint32_t a, uint32_t b, uint64_t bLen) {
  // A's sums carry on over B's bytes: the low sum adds B's, the high sum adds B's plus
  // bLen times A's low sum (B's own high sum counted its bytes from 1 instead of A's).
  uint64_t rem = bLen % kAdlerBase;
  uint64_t a1 = a & 0xFFFF, a2 = a >> 16, b1 = b & 0xFFFF, b2 = b >> 16;
  uint64_t s1 = (a1 + b1 + kAdlerBase - 1) % kAdlerBase;
  uint64_t s2 = (a2 + b2 + rem * a1 + kAdlerBase - rem) % kAdlerBase;
  return static_cast<uint32_t>(s2 << 16 | s1);
}

struct Encoder::Band {
  std::unique_ptr<uint8_t[]> out;
  size_t len = 0;
  uint32_t adler = 1;
  uint64_t raw = 0;  // filtered bytes in, for the Adler-32 combination
  bool done = false;
};

Encoder::Encoder(int width, int height, const Options& opts)
    : width_(width),
      height_(height),
      stride_(width > 0 ? 1 + static_cast<size_t>(width) * kBpp : 0),
      opts_(opts) {
  if (width_ < 1 || height_ < 1) {
    check_ = fmt::errorf("png: image of %dx%d pixels", {width_, height_});
  } else if (opts.level < 0 || opts.level > 3) {
    check_ = fmt::errorf("png: compression level %d unavailable", {opts.level});
  } else if (opts.maxChunk < 1 || opts.maxChunk > 0x7FFFFFFF) {
    check_ = fmt::errorf("png: IDAT chunk limit of %d bytes", {opts.maxChunk});
  } else if (opts.bandRows < 0) {
    check_ = fmt::errorf("png: bands of %d rows", {opts.bandRows});
  }
  if (check_) return;
  bandRows_ = opts.bandRows > 0 ? opts.bandRows
                                : static_cast<int>(std::max<size_t>(1, kBandBytes / stride_));
  bandRows_ = std::min(bandRows_, height_);
  int n = (height_ + bandRows_ - 1) / bandRows_;
  bands_.reserve(static_cast<size_t>(n));
  for (int b = 0; b < n; ++b) bands_.push_back(std::make_unique<Band>());
}

Encoder::~Encoder() = default;

int Encoder::bandEnd(int b) const {
  return std::min(height_, (b + 1) * bandRows_);
}

Encoder::Worker::Worker(const Encoder& enc)
    : levelBuf_(levelBufSize(enc.opts_.level)),
      filtered_(enc.stride_ * static_cast<size_t>(enc.bandRows_) + kReadSlack),
      rgb_((enc.stride_ - 1) * 3),
      outCap_(deflateBound(enc.stride_ * static_cast<size_t>(enc.bandRows_))),
      out_(std::make_unique_for_overwrite<uint8_t[]>(outCap_)) {}

Encoder::Worker::~Worker() = default;

Error Encoder::encodeBand(int b, const RowSource& rows, Worker& w) {
  if (check_) return check_;
  if (b < 0 || b >= bands()) return fmt::errorf("png: no band %d", {b});
  Band& band = *bands_[static_cast<size_t>(b)];
  int y0 = bandBegin(b), y1 = bandEnd(b);
  size_t n = stride_ - 1;
  if (w.filtered_.size() < stride_ * static_cast<size_t>(y1 - y0) + kReadSlack) {
    return Error::make("png: worker of another encoder");
  }

  // Two row buffers take turns for sources that convert into scratch; the third part of
  // rgb_ is the zero row above the image.
  uint8_t* scratch[2] = {w.rgb_.data(), w.rgb_.data() + n};
  uint8_t* zeros = w.rgb_.data() + 2 * n;
  std::memset(zeros, 0, n);
  const uint8_t* prev = zeros;
  int turn = 0;
  if (y0 > 0 && opts_.filter != Filter::kNone && opts_.filter != Filter::kSub) {
    prev = rows(y0 - 1, scratch[turn]);
    turn ^= 1;
  }
  uint8_t* out = w.filtered_.data();
  for (int y = y0; y < y1; ++y, out += stride_) {
    const uint8_t* row = rows(y, scratch[turn]);
    turn ^= 1;
    filterInto(row, prev, out, n, opts_.filter);
    prev = row;
  }

  size_t len = stride_ * static_cast<size_t>(y1 - y0);
  std::memset(w.filtered_.data() + len, 0, kReadSlack);
  isal_zstream z{};
  isal_deflate_stateless_init(&z);
  z.level = static_cast<uint32_t>(opts_.level);
  z.level_buf = w.levelBuf_.empty() ? nullptr : w.levelBuf_.data();
  z.level_buf_size = static_cast<uint32_t>(w.levelBuf_.size());
  z.gzip_flag = IGZIP_DEFLATE;
  bool last = y1 == height_;
  // Every band but the last ends on a byte boundary without the final-block bit, so the next
  // band's blocks can follow it directly.
  z.end_of_stream = last ? 1 : 0;
  z.flush = last ? NO_FLUSH : FULL_FLUSH;
  z.next_in = w.filtered_.data();
  z.avail_in = static_cast<uint32_t>(len);
  // The worst case goes to the worker's own buffer and only what the band needs is kept: a
  // worst-case buffer per band would leave the parts the allocator hands out touched
  // differently on every capture, and the resident heap growing towards the sum of the bounds.
  z.next_out = w.out_.get();
  z.avail_out = static_cast<uint32_t>(w.outCap_);
  int rc = isal_deflate_stateless(&z);
  if (rc != COMP_OK || z.avail_in != 0) {
    return fmt::errorf("png: compression failed (igzip %d)", {rc});
  }
  band.out = std::make_unique_for_overwrite<uint8_t[]>(z.total_out);
  std::memcpy(band.out.get(), w.out_.get(), z.total_out);
  band.len = z.total_out;
  band.adler = isal_adler32(1, w.filtered_.data(), len);
  band.raw = len;
  band.done = true;
  return Error();
}

Result<Bytes> Encoder::finish() {
  if (check_) return check_;
  size_t zlen = sizeof kZlibHeader + 4;
  uint32_t adler = 1;
  for (const auto& band : bands_) {
    if (!band->done) return Error::make("png: a band was not encoded");
    zlen += band->len;
    adler = adler32Combine(adler, band->adler, band->raw);
  }

  // A stream over the chunk limit is spread over several IDATs; the stream is written in
  // pieces (header, bands, checksum) and split wherever the limit falls.
  size_t chunks = (zlen + opts_.maxChunk - 1) / opts_.maxChunk;
  Bytes out(sizeof kSignature + kChunkOverhead + kIhdrSize + chunks * kChunkOverhead + zlen +
            kChunkOverhead);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  uint8_t* p = out.data() + sizeof kSignature;
  put32(p + 8, static_cast<uint32_t>(width_));
  put32(p + 12, static_cast<uint32_t>(height_));
  // Depth 8, colour type 2 (RGB), deflate, the one filter method, no interlacing.
  const uint8_t rest[5] = {8, 2, 0, 0, 0};
  std::memcpy(p + 16, rest, sizeof rest);
  p = finishChunk(p, "IHDR", kIhdrSize);

  uint8_t trailer[4];
  put32(trailer, adler);
  size_t inChunk = 0;  // data bytes written into the current IDAT
  auto append = [&](const uint8_t* data, size_t len) {
    while (len > 0) {
      size_t take = std::min(len, opts_.maxChunk - inChunk);
      std::memcpy(p + 8 + inChunk, data, take);
      inChunk += take;
      data += take;
      len -= take;
      if (inChunk == opts_.maxChunk) {
        p = finishChunk(p, "IDAT", inChunk);
        inChunk = 0;
      }
    }
  };
  append(kZlibHeader, sizeof kZlibHeader);
  for (auto& band : bands_) {
    append(band->out.get(), band->len);
    band->out.reset();
  }
  append(trailer, sizeof trailer);
  if (inChunk > 0) p = finishChunk(p, "IDAT", inChunk);
  finishChunk(p, "IEND", 0);
  bands_.clear();
  check_ = Error::make("png: image already encoded");
  return out;
}

Result<Bytes> Encode(int width, int height, const RowSource& rows, const Options& opts,
                     const Context& ctx) {
  Encoder enc(width, height, opts);
  if (enc.check()) return enc.check();
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  Error failed[2];
  // Takes bands in turn until none is left, the context ends or another thread failed.
  auto work = [&](Error& err) {
    Encoder::Worker w(enc);
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      if (ctx.done()) {
        err = ctx.err();
        stop = true;
        return;
      }
      int b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= enc.bands()) return;
      if (Error e = enc.encodeBand(b, rows, w)) {
        err = e;
        stop = true;
        return;
      }
    }
  };
  std::thread helper;
  if (opts.threads > 1 && enc.bands() > 1) {
    try {
      helper = std::thread(work, std::ref(failed[1]));
    } catch (const std::system_error&) {
      // Without a second thread the caller's does all the work.
    }
  }
  work(failed[0]);
  if (helper.joinable()) helper.join();
  for (const Error& e : failed) {
    if (e) return e;
  }
  return enc.finish();
}

Rows::Rows(int width, int height)
    : width_(width),
      height_(height),
      stride_(width > 0 ? static_cast<size_t>(width) * kBpp : 0),
      buf_(width > 0 && height > 0 ? stride_ * static_cast<size_t>(height) : 0) {}

Result<Bytes> Rows::encode(const Options& opts, const Context& ctx) {
  if (width_ < 1 || height_ < 1) {
    return fmt::errorf("png: image of %dx%d pixels", {width_, height_});
  }
  if (encoded_) return Error::make("png: image already encoded");
  encoded_ = true;
  Result<Bytes> png = Encode(
      width_, height_,
      [this](int y, uint8_t*) { return buf_.data() + static_cast<size_t>(y) * stride_; }, opts,
      ctx);
  buf_ = {};
  return png;
}

Result<Bytes> EncodeRGB(const uint8_t* rgb, int width, int height, const Options& opts) {
  size_t n = width > 0 ? static_cast<size_t>(width) * kBpp : 0;
  return Encode(
      width, height, [rgb, n](int y, uint8_t*) { return rgb + static_cast<size_t>(y) * n; }, opts);
}

}  // namespace qel::png
