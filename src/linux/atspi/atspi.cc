#include "linux/atspi/atspi.h"

#include "contract/errors.h"

namespace qel::linux_backend {

using namespace contract;  // NOLINT(build/namespaces)

namespace {

// Not in this build: reported as unavailable, never assumed to work.
constexpr std::string_view kNoBus = "the accessibility bus is not available in this helper build";

// Operations whose mechanism is not in this build yet are refused; nothing is guessed.
Error notYet(std::string_view operation) {
  return helper_error(code::kUnsupported,
                      std::string(operation) + " is not available in this helper build");
}

class UnbuiltAtspiTree final : public AccessibilityTree {
 public:
  bool available(const Context&) override { return false; }
  Result<std::vector<Window>> windows(const Context&) override {
    return Error::make(std::string(kNoBus));
  }
  Result<std::vector<Application>> applications(const Context&) override {
    return Error::make(std::string(kNoBus));
  }
  Result<Observation> observe(const Context&, const Target&, const ObserveOptions&) override {
    return notYet("observe");
  }
  Result<ElementDetail> element(const Context&, const ElementRef&, const ElementQuery&) override {
    return notYet("element");
  }
  Result<ElementDetail> elementAt(const Context&, const Target&, double, double) override {
    return notYet("element_at");
  }
  Result<ElementDetail> focusedElement(const Context&) override {
    return notYet("focused_element");
  }
  Result<ActionResult> perform(const Context&, const ElementRef&, const std::string&) override {
    return notYet("perform");
  }
  Result<ActionResult> semanticAct(const Context&, const Action&) override {
    return helper_error(code::kAXUnsupported,
                        "AT-SPI accessibility bus unavailable: " + std::string(kNoBus) +
                            "; install at-spi2-core and enable accessibility");
  }
  void close() override {}
};

}  // namespace

std::unique_ptr<AccessibilityTree> newAtspiTree() {
  return std::make_unique<UnbuiltAtspiTree>();
}

}  // namespace qel::linux_backend
