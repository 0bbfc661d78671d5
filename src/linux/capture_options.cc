/*
 * Checks and applies a screenshot's region and size limits. checkCaptureOptions looks only at the
 * request's own numbers; captureArea then tests the region against the bounds of the target being
 * captured; fitWithin picks the output size from the limits.
 */
#include "linux/capture_options.h"

#include <algorithm>
#include <cmath>

#include "contract/errors.h"
#include "foundation/format.h"

namespace qel::linux_backend {

using contract::Bounds;
using contract::helperError;
using contract::code::kInvalidTarget;

Error checkCaptureOptions(const contract::ScreenshotOptions& options) {
  for (auto [name, v] :
       {std::pair{"max_width", options.maxWidth}, std::pair{"max_height", options.maxHeight}}) {
    // Zero means no limit, so only negative values are refused.
    if (v < 0) {
      return helperError(kInvalidTarget,
                         fmt::sprintf("%s %d is negative; give the largest size in pixels, or "
                                      "leave it out for the captured size",
                                      {name, v}));
    }
  }
  if (!options.region) return Error();
  const Bounds& r = *options.region;
  for (double v : {r.x, r.y, r.w, r.h}) {
    // NaN and infinity fail isfinite, and trunc catches fractions: 10.5 truncates to 10 and fails.
    if (!std::isfinite(v) || std::trunc(v) != v) {
      return helperError(
          kInvalidTarget,
          fmt::sprintf("region %gx%g at (%g, %g) is not in whole pixels", {r.w, r.h, r.x, r.y}));
    }
  }
  if (r.w < 1 || r.h < 1) {
    return helperError(kInvalidTarget,
                       fmt::sprintf("region %gx%g has no area; give a width and a height of at "
                                    "least 1 pixel",
                                    {r.w, r.h}));
  }
  return Error();
}

Result<Bounds> captureArea(const contract::ScreenshotOptions& options, const Bounds& target,
                           std::string_view what) {
  if (!options.region) return target;
  const Bounds& r = *options.region;
  // Edges may touch: a region equal to the target passes.
  if (r.x < target.x || r.y < target.y || r.x + r.w > target.x + target.w ||
      r.y + r.h > target.y + target.h) {
    return helperError(
        kInvalidTarget,
        fmt::sprintf("region %gx%g at (%g, %g) is not inside %s, %gx%g at (%g, %g)",
                     {r.w, r.h, r.x, r.y, what, target.w, target.h, target.x, target.y}));
  }
  return r;
}

std::pair<int64_t, int64_t> fitWithin(int64_t width, int64_t height,
                                      const contract::ScreenshotOptions& options) {
  int64_t maxW = options.maxWidth, maxH = options.maxHeight;
  // Each limit counts only when it is positive and smaller than the size.
  bool wide = maxW > 0 && width > maxW, tall = maxH > 0 && height > maxH;
  if (!wide && !tall) return {width, height};
  // The tighter limit sets the scale; both limits are then below the sizes, so the products
  // stay small.
  if (wide && (!tall || maxW * height <= maxH * width)) {
    return {maxW, std::max<int64_t>(1, (2 * height * maxW + width) / (2 * width))};
  }
  // For a thin area the scaled width can round to 0, so it is held at 1.
  return {std::max<int64_t>(1, (2 * width * maxH + height) / (2 * height)), maxH};
}

}  // namespace qel::linux_backend
