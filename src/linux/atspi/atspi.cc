/*
 * Exposes the AT-SPI accessibility reads as an AccessibilityTree. AtspiTree holds one
 * atspi::Accessibility and forwards each interface call to it unchanged, returning its result as
 * is. newAtspiTree packs the three window callbacks into Accessibility::Hooks in the order
 * listWindows, desktopName, stackedWindows and returns the tree as an owning pointer.
 */
#include "linux/atspi/atspi.h"

#include "linux/atspi/accessibility.h"

namespace qel::linux_backend {

using namespace contract;  // NOLINT(build/namespaces)

namespace {

class AtspiTree final : public AccessibilityTree {
 public:
  explicit AtspiTree(atspi::Accessibility::Hooks hooks) : ax_(std::move(hooks)) {}

  bool available(const Context& ctx) override { return ax_.atspiAvailable(ctx); }
  Result<std::vector<Window>> windows(const Context& ctx) override { return ax_.atspiWindows(ctx); }
  Result<std::vector<Application>> applications(const Context& ctx) override {
    return ax_.atspiApplications(ctx);
  }
  Result<Observation> observe(const Context& ctx, const Target& target,
                              const ObserveOptions& options) override {
    return ax_.Observe(ctx, target, options);
  }
  Result<ElementDetail> element(const Context& ctx, const ElementRef& ref,
                                const ElementQuery& query) override {
    return ax_.Element(ctx, ref, query);
  }
  Result<ElementDetail> elementAt(const Context& ctx, const Target& target, double x,
                                  double y) override {
    return ax_.ElementAt(ctx, target, x, y);
  }
  Result<ElementDetail> focusedElement(const Context& ctx) override {
    return ax_.FocusedElement(ctx);
  }
  Result<ActionResult> perform(const Context& ctx, const ElementRef& ref,
                               const std::string& actionName) override {
    return ax_.Perform(ctx, ref, actionName);
  }
  Result<ActionResult> semanticAct(const Context& ctx, const Action& action) override {
    return ax_.semanticAct(ctx, action);
  }
  // close is passed straight to Accessibility::Close; the wrapper has no state of its own to
  // release.
  void close() override { ax_.Close(); }

 private:
  atspi::Accessibility ax_;
};

}  // namespace

std::unique_ptr<AccessibilityTree> newAtspiTree(
    std::function<Result<std::vector<Window>>(const Context&)> listWindows,
    std::function<std::string()> desktopName,
    std::function<Result<std::vector<Window>>(const Context&)> stackedWindows) {
  // The callbacks are moved into the hooks, so the tree owns them; an empty stackedWindows, the
  // header's default, is passed through as is.
  return std::make_unique<AtspiTree>(atspi::Accessibility::Hooks{
      std::move(listWindows), std::move(desktopName), std::move(stackedWindows)});
}

}  // namespace qel::linux_backend
