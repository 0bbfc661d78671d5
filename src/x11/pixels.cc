#include "x11/pixels.h"

#include <algorithm>
#include <bit>

#include "foundation/format.h"

namespace qel::x11 {

Result<Component> newX11Component(std::string_view name, uint32_t mask) {
  if (mask == 0) return fmt::errorf("X11 TrueColor %s mask is zero", {name});
  Component c;
  c.mask = mask;
  c.shift = std::countr_zero(mask);
  c.max = mask >> c.shift;
  if ((c.max & (c.max + 1)) != 0) {
    return fmt::errorf("X11 TrueColor %s mask 0x%x is not contiguous", {name, mask});
  }
  return c;
}

Result<PixelDecoder> pixelDecoderFor(const Conn& c, uint32_t visual, uint8_t depth) {
  auto v = c.visuals.find(visual);
  if (v == c.visuals.end()) {
    return fmt::errorf("X11 setup does not describe visual 0x%x (depth %d)", {visual, depth});
  }
  if (v->second.cls != 4 && v->second.cls != 5) {
    return fmt::errorf("X11 visual 0x%x is not TrueColor; capture would be undecodable", {visual});
  }
  auto f = c.formats.find(depth);
  if (f == c.formats.end()) {
    return fmt::errorf("X11 server advertises no pixmap format for depth %d", {depth});
  }
  PixelDecoder d;
  Result<Component> r = newX11Component("red", v->second.redMask);
  if (!r.ok()) return r.error();
  Result<Component> g = newX11Component("green", v->second.greenMask);
  if (!g.ok()) return g.error();
  Result<Component> b = newX11Component("blue", v->second.blueMask);
  if (!b.ok()) return b.error();
  d.red = *r;
  d.green = *g;
  d.blue = *b;
  d.bytesPerPixel = f->second.bitsPerPixel / 8;
  if (d.bytesPerPixel != 3 && d.bytesPerPixel != 4) {
    return fmt::errorf("X11 pixel size of %d bits is unsupported", {f->second.bitsPerPixel});
  }
  d.scanlinePad = f->second.scanlinePad;
  return d;
}

namespace {

// A lookup table per component turns the shift, mask and rounding into one load per pixel.
struct Scale {
  std::vector<uint8_t> table;
  explicit Scale(const Component& c) : table(static_cast<size_t>(c.max) + 1) {
    for (uint32_t v = 0; v <= c.max; ++v) {
      table[v] = static_cast<uint8_t>((uint64_t{v} * 255 + c.max / 2) / c.max);
    }
  }
};

}  // namespace

Error PixelDecoder::decodeInto(std::string_view data, bool lsbOrder, int width, int height,
                               const std::function<uint8_t*(int y)>& rowAt) const {
  size_t pad = static_cast<size_t>(std::max(scanlinePad, 8));
  size_t bpp = static_cast<size_t>(bytesPerPixel);
  size_t bits = static_cast<size_t>(width) * bpp * 8;
  size_t stride = pad * ((bits + pad - 1) / pad) / 8;
  size_t need = stride * static_cast<size_t>(height);
  if (data.size() < need) {
    return fmt::errorf("X11 image data is truncated: need %d bytes, got %d", {need, data.size()});
  }
  // Masks wider than 16 bits would make the tables huge; those fall back to arithmetic.
  bool tables = red.max <= 0xFFFF && green.max <= 0xFFFF && blue.max <= 0xFFFF;
  Scale rs(tables ? red : Component{1, 0, 1}), gs(tables ? green : Component{1, 0, 1}),
      bs(tables ? blue : Component{1, 0, 1});
  auto scale = [](const Component& c, uint32_t px) {
    return static_cast<uint8_t>((uint64_t{(px & c.mask) >> c.shift} * 255 + c.max / 2) / c.max);
  };
  const auto* src = reinterpret_cast<const uint8_t*>(data.data());
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = src + static_cast<size_t>(y) * stride;
    uint8_t* out = rowAt(y);
    if (tables && bpp == 4 && lsbOrder) {
      // The common case (24-bit colour in 32-bit little-endian pixels), kept free of branches.
      for (int x = 0; x < width; ++x, in += 4) {
        uint32_t px =
            uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
        *out++ = rs.table[(px & red.mask) >> red.shift];
        *out++ = gs.table[(px & green.mask) >> green.shift];
        *out++ = bs.table[(px & blue.mask) >> blue.shift];
      }
      continue;
    }
    for (int x = 0; x < width; ++x, in += bpp) {
      uint32_t px = 0;
      if (lsbOrder) {
        for (size_t k = bpp; k-- > 0;) px = px << 8 | in[k];
      } else {
        for (size_t k = 0; k < bpp; ++k) px = px << 8 | in[k];
      }
      if (tables) {
        *out++ = rs.table[(px & red.mask) >> red.shift];
        *out++ = gs.table[(px & green.mask) >> green.shift];
        *out++ = bs.table[(px & blue.mask) >> blue.shift];
      } else {
        *out++ = scale(red, px);
        *out++ = scale(green, px);
        *out++ = scale(blue, px);
      }
    }
  }
  return Error();
}

Result<Image> PixelDecoder::decode(std::string_view data, bool lsbOrder, int width,
                                   int height) const {
  Image img;
  img.width = width;
  img.height = height;
  img.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  size_t row_bytes = static_cast<size_t>(width) * 3;
  if (Error e = decodeInto(data, lsbOrder, width, height, [&](int y) {
        return img.rgb.data() + row_bytes * static_cast<size_t>(y);
      })) {
    return e;
  }
  return img;
}

}  // namespace qel::x11
