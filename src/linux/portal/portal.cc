#include "linux/portal/portal.h"

#include <mutex>

#include "contract/errors.h"
#include "foundation/format.h"

namespace qel::linux_backend {

using namespace contract;  // NOLINT(build/namespaces)

namespace {

const Error& errNoPortal() {
  static const Error e = Error::make("the desktop portal is not available in this helper build");
  return e;
}

class UnbuiltPortal final : public Portal {
 public:
  Probe probe(const Context&) override {
    std::lock_guard lock(pmu_);
    // Without a portal client nothing is cached, so a later build's client is probed afresh.
    return Probe{false, false, errNoPortal()};
  }

  Result<ScreenshotImage> capture(const Context&, const FrameID&, const Target& target,
                                  const ScreenshotOptions&) override {
    if (!target.window_id.empty() || target.kind == "window") {
      return helper_error(code::kUnsupported,
                          fmt::sprintf("the portal screenshot is display-scoped; window capture "
                                       "needs an X11 session (window %q)",
                                       {target.window_id}));
    }
    return helper_error(code::kUnsupported,
                        "org.freedesktop.portal.Screenshot is unavailable on this desktop; "
                        "capture is reported as a missing capability rather than faked");
  }

  Result<ActionResult> inject(const Context&, Delivery, const Action& a) override {
    if (!a.window_id.empty()) {
      return backgroundUnavailable(
          a.window_id, a.kind,
          "Wayland is compositor-focus-only: a non-focused surface cannot be addressed");
    }
    return helper_error(code::kUnsupported,
                        "the XDG portal is unreachable: " + errNoPortal().text());
  }

  void close() override {}

 private:
  std::mutex pmu_;
};

}  // namespace

std::unique_ptr<Portal> newPortal() {
  return std::make_unique<UnbuiltPortal>();
}

}  // namespace qel::linux_backend
