// What a screenshot's options ask besides its target: a region of it, and a largest size that
// the image is scaled down to fit.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "contract/records.h"
#include "foundation/error.h"

namespace qel::linux_backend {

// INVALID_TARGET when a size limit is negative, or the region has no area or is not in whole
// pixels. Says nothing of where the region lies, which only the capture knows.
Error checkCaptureOptions(const contract::ScreenshotOptions& options);

// The rectangle to capture, in root coordinates: the options' region, which must lie wholly
// inside `target` (INVALID_TARGET otherwise; `what` names the target in the message), or the
// target itself when there is no region.
Result<contract::Bounds> captureArea(const contract::ScreenshotOptions& options,
                                     const contract::Bounds& target, std::string_view what);

// The image's size for a captured area of width x height: the same when it fits the limits
// (0 is no limit), else scaled down to fit both, keeping the aspect ratio, rounded to the
// nearest pixel and at least 1.
std::pair<int64_t, int64_t> fitWithin(int64_t width, int64_t height,
                                      const contract::ScreenshotOptions& options);

}  // namespace qel::linux_backend
