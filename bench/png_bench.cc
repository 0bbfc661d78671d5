// PNG encoding of a 1920x1080 desktop frame: the writer with its chosen settings, every filter
// at a range of levels, and libpng with its defaults for comparison. Each reports the output
// size as the counter "png_bytes". The frame is generated here, so the benchmark needs no files.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "linux/png.h"

namespace {

using qel::Bytes;
using qel::png::Filter;
using qel::png::Options;
using qel::png::Rows;

constexpr int kWidth = 1920, kHeight = 1080;

uint8_t* At(std::vector<uint8_t>& px, int x, int y) {
  return px.data() + (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 3;
}

// Windows of anti-aliased monospace text in solid colours over a photo-like wallpaper (smooth
// colour fields and sensor noise); it compresses like Xvfb captures of xterms over a photo.
std::vector<uint8_t> Desktop() {
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 3);
  uint32_t seed = 0x9E3779B9u;
  auto rnd = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  // The wallpaper sums column, row and diagonal waves per channel, tabulated to build fast.
  std::vector<float> col(kWidth * 3), row(kHeight * 3), diag((kWidth + kHeight) * 3);
  for (int c = 0; c < 3; ++c) {
    for (int x = 0; x < kWidth; ++x) {
      col[x * 3 + c] = 60 * std::sin(static_cast<float>(x) * (0.0021f + 0.0007f * c) + c);
    }
    for (int y = 0; y < kHeight; ++y) {
      row[y * 3 + c] = 45 * std::sin(static_cast<float>(y) * (0.0043f - 0.0011f * c) + 2 * c);
    }
    for (int d = 0; d < kWidth + kHeight; ++d) {
      diag[d * 3 + c] = 25 * std::sin(static_cast<float>(d) * (0.011f + 0.003f * c));
    }
  }
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* p = At(px, 0, y);
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) {
        float wave = col[x * 3 + c] + row[y * 3 + c] + diag[(x + y) * 3 + c];
        int v = 120 + static_cast<int>(wave) + static_cast<int>(rnd() % 7) - 3;
        *p++ = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }

  // 96 glyphs of 6 x 11 pixels made of stems, bars and diagonals, with half-covered pixels
  // beside some edges as anti-aliasing leaves them; 0 is background, 1 half, 2 full.
  constexpr int kGw = 6, kGh = 11, kCellW = 8, kCellH = 16;
  std::vector<uint8_t> glyphs(96 * kGw * kGh);
  for (int i = 0; i < 96; ++i) {
    uint8_t* g = glyphs.data() + i * kGw * kGh;
    auto set = [g](int x, int y) { g[y * kGw + x] = 2; };
    int top = rnd() % 3 == 0 ? 0 : 3;  // ascender or x-height
    for (int s = 0, n = 2 + static_cast<int>(rnd() % 3); s < n; ++s) {
      switch (rnd() % 5) {
        case 0:
        case 1: {
          int x = static_cast<int>(rnd() % 3) * 2 + 1;
          for (int y = top; y < kGh - 1; ++y) set(x, y);
          break;
        }
        case 2:
        case 3: {
          int y = top + static_cast<int>(rnd() % 3) * (kGh - 2 - top) / 2;
          for (int x = 1; x < kGw; ++x) set(x, y);
          break;
        }
        default:
          for (int y = top; y < kGh - 1; ++y) set(1 + (y - top) * (kGw - 2) / (kGh - 1 - top), y);
      }
    }
    for (int y = 0; y < kGh; ++y) {
      for (int x = 0; x + 1 < kGw; ++x) {
        if (g[y * kGw + x] == 0 && g[y * kGw + x + 1] == 2 && rnd() % 2) g[y * kGw + x] = 1;
      }
    }
  }

  struct Window {
    int x, y, w, h;
    uint8_t bg[3], fg[3], bar[3];
  };
  const Window windows[] = {
      {40, 40, 900, 760, {0, 0, 0}, {229, 229, 229}, {210, 210, 210}},
      {900, 80, 820, 820, {255, 255, 255}, {0, 0, 0}, {200, 200, 210}},
      {300, 600, 560, 400, {30, 30, 30}, {200, 230, 200}, {60, 60, 70}},
      {1300, 700, 600, 340, {32, 32, 64}, {192, 255, 192}, {90, 90, 120}},
      {120, 880, 700, 160, {250, 246, 227}, {88, 110, 117}, {220, 215, 200}},
  };
  for (const Window& w : windows) {
    for (int y = w.y; y < std::min(w.y + w.h, kHeight); ++y) {
      for (int x = w.x; x < std::min(w.x + w.w, kWidth); ++x) {
        bool border = y == w.y || x == w.x || y == w.y + w.h - 1 || x == w.x + w.w - 1;
        const uint8_t* c = y < w.y + 22 ? w.bar : w.bg;  // a title bar, then the text area
        uint8_t* p = At(px, x, y);
        for (int k = 0; k < 3; ++k) p[k] = border ? 80 : c[k];
      }
    }
    int cols = (w.w - 8) / kCellW, lines = (w.h - 30) / kCellH;
    for (int line = 0; line < lines; ++line) {
      int indent = static_cast<int>(rnd() % 4) * 2, len = static_cast<int>(rnd() % cols);
      for (int cell = indent; cell < len; ++cell) {
        uint32_t ch = rnd() % 128;
        if (ch < 24) continue;  // a space
        const uint8_t* g = glyphs.data() + (ch % 96) * kGw * kGh;
        int x0 = w.x + 5 + cell * kCellW, y0 = w.y + 29 + line * kCellH;
        for (int gy = 0; gy < kGh && y0 + gy < kHeight; ++gy) {
          for (int gx = 0; gx < kGw && x0 + gx < kWidth; ++gx) {
            int cover = g[gy * kGw + gx];
            if (cover == 0) continue;
            uint8_t* p = At(px, x0 + gx, y0 + gy);
            for (int k = 0; k < 3; ++k) {
              p[k] = static_cast<uint8_t>((w.bg[k] * (2 - cover) + w.fg[k] * cover) / 2);
            }
          }
        }
      }
    }
  }
  return px;
}

const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t> frame = Desktop();
  return frame;
}

// Encodes from a filled row buffer, as the screenshot path does; filling it is not timed.
void encodeRows(benchmark::State& state, const Options& opts) {
  const std::vector<uint8_t>& frame = Frame();
  size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rows rows(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(rows.row(y), frame.data() + static_cast<size_t>(y) * kWidth * 3, kWidth * 3);
    }
    state.ResumeTiming();
    auto png = rows.encode(opts);
    if (!png.ok()) {
      state.SkipWithError(png.error().text().c_str());
      return;
    }
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}

void BM_Chosen(benchmark::State& state) {
  encodeRows(state, {});
}
BENCHMARK(BM_Chosen)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The same from a packed RGB buffer, copying into the rows included, to compare with libpng,
// which reads such a buffer.
void BM_EncodeRGB(benchmark::State& state) {
  const std::vector<uint8_t>& frame = Frame();
  size_t size = 0;
  for (auto _ : state) {
    auto png = qel::png::EncodeRGB(frame.data(), kWidth, kHeight);
    if (!png.ok()) {
      state.SkipWithError(png.error().text().c_str());
      return;
    }
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeRGB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Arguments: the filter (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth, 5 per-row choice), igzip's
// level, and the threads.
void BM_FilterLevel(benchmark::State& state) {
  encodeRows(state, {.filter = static_cast<Filter>(state.range(0)),
                     .level = static_cast<int>(state.range(1)),
                     .threads = static_cast<int>(state.range(2))});
}
BENCHMARK(BM_FilterLevel)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3}, {1}})
    ->ArgsProduct({{3}, {1}, {2}})
    ->ArgNames({"filter", "level", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The other deflate back end that was measured: libdeflate over the same frame filtered the
// same way, in one piece on one thread. Argument: libdeflate's level.
void BM_Libdeflate(benchmark::State& state) {
  const std::vector<uint8_t>& frame = Frame();
  size_t n = kWidth * 3, stride = n + 1;
  std::vector<uint8_t> filtered(stride * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* r = frame.data() + y * n;
    uint8_t* o = filtered.data() + y * stride;
    o[0] = 3;  // Average
    for (size_t i = 0; i < n; ++i) {
      int left = i >= 3 ? r[i - 3] : 0, up = y > 0 ? r[i - n] : 0;
      o[1 + i] = static_cast<uint8_t>(r[i] - ((left + up) >> 1));
    }
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, filtered.size()));
  size_t size = 0;
  for (auto _ : state) {
    size = libdeflate_zlib_compress(c, filtered.data(), filtered.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  state.counters["zlib_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Libdeflate)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void appendData(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// libpng with its defaults (zlib level 6, its own filter heuristic). It reports errors by
// longjmp, so nothing here needs unwinding after setjmp; `out` belongs to the caller.
bool libPNGEncode(const std::vector<png_bytep>& rows, Bytes* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendData, nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void BM_LibPng(benchmark::State& state) {
  std::vector<uint8_t> frame = Frame();
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = At(frame, 0, y);
  size_t size = 0;
  for (auto _ : state) {
    Bytes out;
    out.reserve(2 << 20);  // spares libpng the regrowing; it writes 8 kB at a time
    if (!libPNGEncode(rows, &out)) {
      state.SkipWithError("libpng failed");
      return;
    }
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_LibPng)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
