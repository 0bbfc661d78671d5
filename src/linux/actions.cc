// The action vocabulary the backend and its providers share.
#include <algorithm>
#include <array>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/providers.h"

namespace qel::linux_backend {

namespace {

constexpr std::array<std::string_view, 4> kPointerKinds = {"click", "double_click", "drag",
                                                           "scroll"};
constexpr std::array<std::string_view, 9> kSemanticKinds = {
    "press", "click", "double_click", "check", "uncheck", "select", "focus", "set_value", "type"};

}  // namespace

bool isPointerKind(std::string_view kind) {
  return std::find(kPointerKinds.begin(), kPointerKinds.end(), kind) != kPointerKinds.end();
}

bool isSemanticKind(std::string_view kind) {
  return std::find(kSemanticKinds.begin(), kSemanticKinds.end(), kind) != kSemanticKinds.end();
}

Error requireFrame(const contract::Action& a) {
  if (a.frame_id.empty()) {
    return contract::helper_error(contract::code::kInvalidCoordinateFrame,
                                  "coordinate action requires frame_id");
  }
  return Error();
}

Error backgroundUnavailable(std::string_view window, std::string_view kind,
                            std::string_view reason) {
  return contract::helper_error(
      contract::code::kBackgroundUnavailable,
      fmt::sprintf("window %s drops background %s events: %s; retry with "
                   "delivery:\"foreground\" or use the accessibility actions",
                   {window, kind, reason}));
}

}  // namespace qel::linux_backend
