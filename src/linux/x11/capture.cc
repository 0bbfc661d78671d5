// X11 screenshots: display and window capture with one GetImage each.
#include <cmath>
#include <optional>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/capture_options.h"
#include "linux/listings.h"
#include "linux/png.h"
#include "linux/x11/displays.h"
#include "linux/x11/image.h"
#include "linux/x11/provider.h"
#include "linux/x11/windows.h"

namespace qel::x11::provider {

using namespace contract;  // NOLINT(build/namespaces)
using linux_backend::captureArea;
using linux_backend::fitWithin;

namespace {

// The record's sizes for a captured area and its image.
void setSizes(Screenshot& s, int64_t width, int64_t height, std::pair<int64_t, int64_t> image) {
  s.sourceWidth = width;
  s.sourceHeight = height;
  s.width = image.first;
  s.height = image.second;
}

Result<ScreenshotImage> displayScreenshot(x11::Conn& c, const Context& ctx, const FrameID& frame,
                                          const Target& target, const ScreenshotOptions& options) {
  x11::Lock lock(c, ctx);
  Bounds b{0, 0, double(c.setup().rootWidth), double(c.setup().rootHeight)};
  std::string chosen = "all";
  if (!target.displayID.empty()) {
    bool found = false;
    Result<std::vector<Display>> displays = x11::provider::displaysLocked(c);
    if (!displays.ok()) return displays.error();
    for (const Display& d : *displays) {
      if (d.id == target.displayID || d.name == target.displayID) {
        b = d.bounds;
        chosen = d.id;
        found = true;
        break;
      }
    }
    if (!found) {
      return helperError(
          code::kInvalidTarget,
          fmt::sprintf("display %q is unknown; use displays to list them", {target.displayID}));
    }
  }
  for (auto [name, v] : {std::pair{"x", b.x}, std::pair{"y", b.y}}) {
    if (!(v >= -32768 && v <= 32767)) {
      return helperError(
          code::kInvalidCoordinateFrame,
          fmt::sprintf("X11 %s coordinate %g exceeds the signed 16-bit protocol range", {name, v}));
    }
  }
  double w = std::trunc(b.w), h = std::trunc(b.h);
  if (!(w >= 1 && w <= 65535 && h >= 1 && h <= 65535)) {
    return helperError(
        code::kCaptureFailed,
        fmt::sprintf("display bounds %gx%g are outside the X11 protocol range", {b.w, b.h}));
  }
  // A region, inside the display, lies in the same 16-bit ranges.
  Result<Bounds> area =
      captureArea(options, Bounds{std::trunc(b.x), std::trunc(b.y), w, h},
                  target.displayID.empty() ? std::string("the screen")
                                           : fmt::sprintf("display %q", {target.displayID}));
  if (!area.ok()) return area.error();
  auto x = static_cast<int16_t>(area->x), y = static_cast<int16_t>(area->y);
  auto width = static_cast<uint16_t>(area->w), height = static_cast<uint16_t>(area->h);
  std::pair<int64_t, int64_t> image = fitWithin(width, height, options);
  Result<Bytes> png = x11::provider::capturePNGLocked(c, ctx, c.setup().root, x, y, width, height,
                                                      static_cast<uint16_t>(image.first),
                                                      static_cast<uint16_t>(image.second));
  if (!png.ok()) return png.error();
  Screenshot s;
  s.frame = frame;
  setSizes(s, width, height, image);
  s.scope = "display";
  s.target = chosen;
  if (x != 0 || y != 0 || options.region) {
    s.bounds = Bounds{double(x), double(y), double(width), double(height)};
  }
  return ScreenshotImage{std::move(s), std::move(*png)};
}

Result<ScreenshotImage> windowScreenshot(x11::Conn& c, const Context& ctx, const FrameID& frame,
                                         const Target& target, const ScreenshotOptions& options) {
  x11::Lock lock(c, ctx);
  uint32_t window = 0;
  if (!target.windowID.empty()) {
    std::optional<uint32_t> id = x11::provider::parseX11WindowID(target.windowID);
    if (!id) {
      return helperError(code::kInvalidTarget,
                         fmt::sprintf("%q is not an X11 window id", {target.windowID}));
    }
    window = *id;
  } else if (!target.appName.empty() || !target.title.empty()) {
    Result<std::vector<x11::provider::WindowInfo>> list = x11::provider::x11WindowsLocked(c);
    if (!list.ok()) return list.error();
    std::vector<Window> windows;
    for (const x11::provider::WindowInfo& w : *list) windows.push_back(x11::provider::toWindow(w));
    std::vector<Window> match =
        linux_backend::filterWindows(windows, target.appName, target.title, false);
    if (match.empty()) {
      return helperError(code::kWindowNotFound, fmt::sprintf("no window matches app %q title %q",
                                                             {target.appName, target.title}));
    }
    window = *x11::provider::parseX11WindowID(match.front().id);
  } else {
    Result<uint32_t> active = x11::provider::activeWindowLocked(c);
    if (!active.ok()) return active.error();
    window = *active;
    if (window == 0) {
      Result<uint32_t> focus = x11::unlessRefused(c.inputFocusLocked(), uint32_t{0});
      if (!focus.ok()) return focus.error();
      if (*focus != 0) {
        Result<uint32_t> top = x11::provider::toplevelLocked(c, *focus);
        if (!top.ok()) return top.error();
        window = *top;
      }
    }
    if (window == 0) {
      return helperError(code::kWindowNotFound,
                         "focused window could not be identified; use windows and pass an "
                         "explicit window_id");
    }
  }
  std::string id = x11::provider::windowIDText(window);
  Result<x11::WindowAttributes> attrs = c.windowAttributesLocked(window);
  if (!attrs.ok()) {
    return helperError(code::kWindowNotFound,
                       fmt::sprintf("window %s is gone: %v", {id, attrs.error()}));
  }
  Result<std::pair<uint16_t, uint16_t>> geo = c.geometryLocked(window);
  if (!geo.ok()) {
    return helperError(code::kCaptureFailed,
                       fmt::sprintf("window %s geometry: %v", {id, geo.error()}));
  }
  if (attrs->cls == 2) {
    return helperError(code::kCaptureFailed,
                       fmt::sprintf("window %s is input-only and has no pixels", {id}));
  }
  if (attrs->mapState != 2) {
    return helperError(code::kCaptureFailed,
                       fmt::sprintf("window %s is not viewable; bring it to the foreground or "
                                    "capture the display",
                                    {id}));
  }
  Result<std::pair<int16_t, int16_t>> origin = c.translateLocked(window, c.setup().root, 0, 0);
  if (!origin.ok()) {
    return helperError(code::kCaptureFailed,
                       fmt::sprintf("window %s origin: %v", {id, origin.error()}));
  }
  auto [width, height] = *geo;
  if (width == 0 || height == 0) {
    return helperError(code::kCaptureFailed,
                       fmt::sprintf("window %s has no pixels (%dx%d)", {id, width, height}));
  }
  Bounds whole{double(origin->first), double(origin->second), double(width), double(height)};
  // A region must also be on the screen, whose pixels are the only ones a window has for sure.
  Result<Bounds> area = captureArea(options, whole, "window " + id);
  if (area.ok() && options.region) {
    area = captureArea(options, {0, 0, double(c.setup().rootWidth), double(c.setup().rootHeight)},
                       "the screen");
  }
  if (!area.ok()) return area.error();
  // The window's own coordinates of the area, inside its 16-bit size.
  auto x = static_cast<int16_t>(area->x - whole.x), y = static_cast<int16_t>(area->y - whole.y);
  width = static_cast<uint16_t>(area->w);
  height = static_cast<uint16_t>(area->h);
  std::pair<int64_t, int64_t> image = fitWithin(width, height, options);
  Result<Bytes> png = x11::provider::capturePNGLocked(c, ctx, window, x, y, width, height,
                                                      static_cast<uint16_t>(image.first),
                                                      static_cast<uint16_t>(image.second));
  if (!png.ok()) return png.error();
  Screenshot s;
  s.windowID = id;
  s.frame = frame;
  setSizes(s, width, height, image);
  s.scope = "window";
  s.target = id;
  s.bounds = *area;
  return ScreenshotImage{std::move(s), std::move(*png)};
}

}  // namespace

Result<ScreenshotImage> X11Provider::capture(const Context& ctx, const FrameID& frame,
                                             const Target& target,
                                             const ScreenshotOptions& options) {
  std::shared_ptr<x11::Conn> conn = x11();
  if (!conn) {
    return helperError(code::kUnsupported,
                       "no display server is available: set DISPLAY (X11) or run under a "
                       "Wayland portal session");
  }
  bool window = options.scope != "display" && target.kind != "display" &&
                (!target.windowID.empty() || !target.kind.empty() || !options.scope.empty());
  return window ? windowScreenshot(*conn, ctx, frame, target, options)
                : displayScreenshot(*conn, ctx, frame, target, options);
}

}  // namespace qel::x11::provider
