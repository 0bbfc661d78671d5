// The capabilities and permissions reports, recomputed on every call from the providers' probes.
// The permission gate asks for both at once; each probe then runs once for the two.
#include <optional>

#include "contract/errors.h"
#include "contract/normalize.h"
#include "linux/router.h"

namespace qel::linux_backend {

using x11::provider::X11Provider;

using namespace contract;  // NOLINT(build/namespaces)

namespace {

std::string grantedWord(bool works) {
  return std::string(works ? kGranted : kUnavailable);
}
std::string portalWord(bool exists) {
  return std::string(exists ? kPromptOrGranted : kUnavailable);
}
std::string portalInputWord(const Portal::Probe& p) {
  if (p.inputDenied) return std::string(kDenied);
  return std::string(p.remote ? kPromptOrGranted : kUnavailable);
}

}  // namespace

// What the reports are computed from, each probe run on first use and then kept for the
// reports made from it.
class LinuxBackend::Probed {
 public:
  Probed(LinuxBackend& b, const Context& ctx) : b_(b), ctx_(ctx), conn_(b.x11()) {}

  const std::shared_ptr<x11::Conn>& conn() const { return conn_; }
  bool atspi() {
    if (!atspi_) atspi_ = b_.atspi_->available(ctx_);
    return *atspi_;
  }
  const Portal::Probe& portal() {
    if (!portal_) portal_ = b_.portal_->probe(ctx_);
    return *portal_;
  }
  // Only with a connection.
  const X11Provider::Probes& x11() {
    if (!x11_) x11_ = b_.x11_.probes(ctx_, *conn_);
    return *x11_;
  }

 private:
  LinuxBackend& b_;
  const Context& ctx_;
  std::shared_ptr<x11::Conn> conn_;
  std::optional<bool> atspi_;
  std::optional<Portal::Probe> portal_;
  std::optional<X11Provider::Probes> x11_;
};

Result<Capabilities> LinuxBackend::GetCapabilities(const Context& ctx) {
  Probed probed(*this, ctx);
  return capabilities(ctx, probed, DisplayCount::kCount);
}

Result<Permissions> LinuxBackend::GetPermissions(const Context& ctx) {
  Probed probed(*this, ctx);
  return permissions(probed);
}

Result<Reports> LinuxBackend::GetReports(const Context& ctx) {
  Probed probed(*this, ctx);
  // The display query is the costliest probe on X11 (three round trips, one of them a RANDR
  // poll), and no gate reads its count.
  Capabilities caps = capabilities(ctx, probed, DisplayCount::kSkip);
  return Reports{std::move(caps), permissions(probed)};
}

Capabilities LinuxBackend::capabilities(const Context& ctx, Probed& probed, DisplayCount count) {
  Capabilities caps;
  caps.desktop = desktopName();
  caps.displayServer = session_.DisplayServer;
  const std::shared_ptr<x11::Conn>& conn = probed.conn();
  if (session_.SessionType == "headless" || (!conn && !wayland())) {
    caps.backend = "unsupported";
    caps.capturePermission = caps.inputPermission = caps.axPermission = kUnavailable;
    return caps;
  }
  caps.ax = caps.accessibility = caps.semanticActions = probed.atspi();
  caps.axPermission = grantedWord(caps.ax);
  if (wayland()) {
    const Portal::Probe& p = probed.portal();
    caps.backend = "wayland";
    caps.capture = caps.screenCapture = p.screenshot;
    caps.input = caps.keyboard = p.remote;
    caps.pointer = caps.scroll = caps.drag = p.pointer;
    caps.deliveryModes = DeliveryModeNames({kBackground});
    caps.capturePermission = portalWord(p.screenshot);
    caps.inputPermission = portalInputWord(p);
  } else {
    const X11Provider::Probes& p = probed.x11();
    caps.backend = "x11";
    caps.capture = caps.windowCapture = caps.screenCapture = !p.capture;
    caps.input = caps.keyboard = caps.pointer = caps.scroll = caps.drag = p.xtest;
    caps.clipboardRead = caps.clipboardWrite = !p.clipboard;
    caps.backgroundWindowInput = caps.backgroundInput = true;
    caps.deliveryModes = DeliveryModeNames({kBackground, kForeground});
    caps.capturePermission = grantedWord(!p.capture);
    caps.inputPermission = grantedWord(p.xtest);
  }
  if (count == DisplayCount::kSkip) return caps;
  if (Result<List<Display>> d = Displays(ctx); d.ok() && *d) {
    caps.displayCount = static_cast<int64_t>((*d)->size());
  }
  return caps;
}

Permissions LinuxBackend::permissions(Probed& probed) {
  Permissions p;
  p.clipboardRead = p.clipboardWrite = kUnavailable;
  if (probed.atspi()) {
    p.accessibility = kGranted;
  } else {
    p.accessibility = kUnavailable;
    p.detail =
        "AT-SPI accessibility bus unavailable; install at-spi2-core and enable accessibility "
        "(org.a11y.Status.IsEnabled).";
  }
  if (wayland()) {
    const Portal::Probe& probe = probed.portal();
    p.screenCapture = portalWord(probe.screenshot);
    p.inputControl = portalInputWord(probe);
    if (!probe.screenshot)
      p.detail += " Wayland: org.freedesktop.portal.Screenshot is unavailable.";
    p.detail += " Wayland: capture and input are granted through XDG portal prompts on first use.";
  } else if (probed.conn()) {
    const X11Provider::Probes& probe = probed.x11();
    if (probe.capture) {
      p.screenCapture = kUnavailable;
      p.detail += " X11 capture is unavailable on this display.";
    } else {
      p.screenCapture = kGranted;
    }
    if (!probe.xtest) {
      p.inputControl = kUnavailable;
      p.detail += " XTEST is not available on this X server; input injection is disabled.";
    } else {
      p.inputControl = kGranted;
    }
    if (probe.clipboard) {
      p.detail += " The X server does not answer selection requests; the clipboard is disabled.";
    } else {
      p.clipboardRead = p.clipboardWrite = kGranted;
    }
  } else {
    p.screenCapture = p.inputControl = kUnavailable;
    std::string why = x11Why();
    p.detail = why.empty() ? "no display server detected (DISPLAY and WAYLAND_DISPLAY are unset)."
                           : "the X server is unreachable: " + why;
  }
  return p;
}

}  // namespace qel::linux_backend
