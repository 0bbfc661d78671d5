// The box filter that scales screenshots down, on one thread: a whole frame of 32-bit BGRX
// ZPixmap rows, as a desktop at 3840x2160 or 1920x1080 sends them, to the size that is sent on.
// The source frame is larger than the caches, as a real capture is. Plain conversion to RGB at
// the source size is the yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "x11/pixels.h"

namespace {

using qel::x11::BoxRowDecoder;
using qel::x11::PixelDecoder;
using qel::x11::RowDecoder;

PixelDecoder Bgrx() {
  PixelDecoder d;
  d.red = qel::x11::newX11Component("red", 0xFF0000).value();
  d.green = qel::x11::newX11Component("green", 0x00FF00).value();
  d.blue = qel::x11::newX11Component("blue", 0x0000FF).value();
  d.bytesPerPixel = 4;
  d.scanlinePad = 32;
  return d;
}

std::vector<uint8_t> Frame(size_t bytes) {
  std::vector<uint8_t> px(bytes);
  uint32_t seed = 0x9E3779B9u;
  for (uint8_t& v : px) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    v = static_cast<uint8_t>(seed);
  }
  return px;
}

void BM_BoxFilter(benchmark::State& state) {
  const int srcW = static_cast<int>(state.range(0)), srcH = static_cast<int>(state.range(1));
  const int w = static_cast<int>(state.range(2)), h = static_cast<int>(state.range(3));
  PixelDecoder d = Bgrx();
  size_t stride = d.stride(srcW);
  std::vector<uint8_t> src = Frame(stride * static_cast<size_t>(srcH));
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  BoxRowDecoder boxes(d, true, srcW, srcH, w, h);
  BoxRowDecoder::Scratch scratch;
  const std::function<const uint8_t*(int)> rowAt = [&](int y) {
    return src.data() + stride * static_cast<size_t>(y);
  };
  for (auto _ : state) {
    for (int y = 0; y < h; ++y) {
      boxes.row(y, rowAt, out.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3,
                scratch);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BoxFilter)
    ->Args({3840, 2160, 1568, 882})
    ->Args({1920, 1080, 1568, 882})
    ->Unit(benchmark::kMillisecond);

void BM_ConvertOnly(benchmark::State& state) {
  const int srcW = static_cast<int>(state.range(0)), srcH = static_cast<int>(state.range(1));
  PixelDecoder d = Bgrx();
  size_t stride = d.stride(srcW);
  std::vector<uint8_t> src = Frame(stride * static_cast<size_t>(srcH));
  std::vector<uint8_t> out(static_cast<size_t>(srcW) * static_cast<size_t>(srcH) * 3);
  RowDecoder rows(d, true, srcW);
  for (auto _ : state) {
    for (int y = 0; y < srcH; ++y) {
      rows.row(src.data() + stride * static_cast<size_t>(y),
               out.data() + static_cast<size_t>(y) * static_cast<size_t>(srcW) * 3);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertOnly)->Args({3840, 2160})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
