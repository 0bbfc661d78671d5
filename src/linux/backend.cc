#include "linux/backend.h"

#include <string>

#include "contract/errors.h"

namespace qel::linux_backend {

namespace {

using namespace contract;  // NOLINT(build/namespaces)

// Every desktop operation is refused until its mechanism exists; nothing is guessed.
Error not_yet(std::string_view operation) {
  return helper_error(code::kUnsupported,
                      std::string(operation) + " is not available in this helper build");
}

class Backend final : public contract::Backend {
 public:
  Result<ActionResult> Act(const Context&, const Action&) override { return not_yet("act"); }
  Result<List<Application>> Applications(const Context&) override { return not_yet("apps"); }
  Result<Capabilities> GetCapabilities(const Context&) override { return not_yet("capabilities"); }
  Result<ClipboardResult> Clipboard(const Context&, const ClipboardRequest&) override {
    return not_yet("clipboard");
  }
  Error Close(const Context&) override { return Error(); }
  Result<List<Display>> Displays(const Context&) override { return not_yet("displays"); }
  Result<ElementDetail> GetElement(const Context&, const ElementRef&,
                                   const ElementQuery&) override {
    return not_yet("element");
  }
  Result<ElementDetail> ElementAt(const Context&, const Target&, double, double) override {
    return not_yet("element_at");
  }
  Result<ElementDetail> FocusedElement(const Context&) override {
    return not_yet("focused_element");
  }
  Result<Observation> Observe(const Context&, const Target&, const ObserveOptions&) override {
    return not_yet("observe");
  }
  Result<ActionResult> Perform(const Context&, const ElementRef&, const std::string&) override {
    return not_yet("perform");
  }
  Result<Permissions> GetPermissions(const Context&) override { return not_yet("permissions"); }
  Result<ScreenshotImage> TakeScreenshot(const Context&, const Target&,
                                         const ScreenshotOptions&) override {
    return not_yet("screenshot");
  }
  Result<List<Window>> Windows(const Context&, const WindowQuery&) override {
    return not_yet("windows");
  }
};

}  // namespace

std::unique_ptr<contract::Backend> New() {
  return std::make_unique<Backend>();
}

}  // namespace qel::linux_backend
