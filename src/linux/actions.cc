// The action vocabulary the backend and its providers share.
#include <algorithm>
#include <array>
#include <cmath>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/providers.h"

namespace qel::linux_backend {

namespace {

constexpr std::array<std::string_view, 4> kPointerKinds = {"click", "double_click", "drag",
                                                           "scroll"};
// "click" and "double_click" are in both lists, so either check accepts them.
constexpr std::array<std::string_view, 9> kSemanticKinds = {
    "press", "click", "double_click", "check", "uncheck", "select", "focus", "set_value", "type"};

}  // namespace

bool isPointerKind(std::string_view kind) {
  // Matches are exact and case-sensitive.
  return std::find(kPointerKinds.begin(), kPointerKinds.end(), kind) != kPointerKinds.end();
}

bool isSemanticKind(std::string_view kind) {
  return std::find(kSemanticKinds.begin(), kSemanticKinds.end(), kind) != kSemanticKinds.end();
}

Result<int16_t> checkedCoord(std::string_view name, double v) {
  // Written negated so that NaN, which fails every comparison, is rejected too.
  if (!(v >= -32768 && v <= 32767)) {
    return contract::helperError(
        contract::code::kInvalidCoordinateFrame,
        fmt::sprintf("X11 %s coordinate %g exceeds the signed 16-bit protocol range", {name, v}));
  }
  // Truncates toward zero: 12.9 gives 12, and -0.5 gives 0.
  return static_cast<int16_t>(std::trunc(v));
}

int64_t scrollSteps(double delta) {
  double n = std::round(std::fabs(delta));  // halves away from zero
  // NaN, infinity and values of 2^63 or more give 0 rather than an out-of-range cast. The rest are
  // capped at kMaxScrollSteps: 2.5 rounds to 3, -0.4 to 0.
  if (!std::isfinite(n) || n >= 9223372036854775808.0) return 0;
  return std::min(static_cast<int64_t>(n), kMaxScrollSteps);
}

std::vector<std::pair<int16_t, int16_t>> dragPath(int16_t x, int16_t y, int16_t x2, int16_t y2) {
  std::vector<std::pair<int16_t, int16_t>> out;
  for (int j = 1; j <= 8; ++j) {
    // Computed in int, so the product cannot overflow int16. Eight points, the start excluded and
    // the end exact: from 0 to 100 they are 12, 25, 37, 50, 62, 75, 87, 100.
    out.emplace_back(static_cast<int16_t>(x + j * (x2 - x) / 8),
                     static_cast<int16_t>(y + j * (y2 - y) / 8));
  }
  return out;
}

Error requireFrame(const contract::Action& a) {
  // Only presence is checked here, not whether the frame exists.
  if (a.frameID.empty()) {
    return contract::helperError(contract::code::kInvalidCoordinateFrame,
                                 "coordinate action requires frame_id");
  }
  return Error();
}

Error backgroundUnavailable(std::string_view window, std::string_view kind,
                            std::string_view reason) {
  return contract::helperError(
      contract::code::kBackgroundUnavailable,
      fmt::sprintf("window %s drops background %s events: %s; retry with "
                   "delivery:\"foreground\" or use the accessibility actions",
                   {window, kind, reason}));
}

}  // namespace qel::linux_backend
