// The capabilities and permissions reports, recomputed on every call from the providers' probes.
#include "contract/errors.h"
#include "contract/normalize.h"
#include "linux/linux_backend.h"

namespace qel::linux_backend {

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

Result<Capabilities> LinuxBackend::GetCapabilities(const Context& ctx) {
  Capabilities caps;
  caps.desktop = desktopName();
  caps.displayServer = session_.DisplayServer;
  std::shared_ptr<x11::Conn> conn = x11();
  if (session_.SessionType == "headless" || (!conn && !wayland())) {
    caps.backend = "unsupported";
    caps.capturePermission = caps.inputPermission = caps.axPermission = kUnavailable;
    return caps;
  }
  caps.ax = caps.accessibility = caps.semanticActions = atspi_->available(ctx);
  caps.axPermission = grantedWord(caps.ax);
  if (wayland()) {
    Portal::Probe p = portal_->probe(ctx);
    caps.backend = "wayland";
    caps.capture = caps.screenCapture = p.screenshot;
    caps.input = caps.keyboard = p.remote;
    caps.deliveryModes = DeliveryModeNames({kBackground});
    caps.capturePermission = portalWord(p.screenshot);
    caps.inputPermission = portalInputWord(p);
  } else {
    X11Provider::Probes p = x11_.probes(ctx, *conn);
    caps.backend = "x11";
    caps.capture = caps.windowCapture = caps.screenCapture = !p.capture;
    caps.input = caps.keyboard = caps.pointer = caps.scroll = caps.drag = p.xtest;
    caps.clipboardRead = caps.clipboardWrite = !p.clipboard;
    caps.backgroundWindowInput = caps.backgroundInput = true;
    caps.deliveryModes = DeliveryModeNames({kBackground, kForeground});
    caps.capturePermission = grantedWord(!p.capture);
    caps.inputPermission = grantedWord(p.xtest);
  }
  if (Result<List<Display>> d = Displays(ctx); d.ok() && *d) {
    caps.displayCount = static_cast<int64_t>((*d)->size());
  }
  return caps;
}

Result<Permissions> LinuxBackend::GetPermissions(const Context& ctx) {
  Permissions p;
  p.clipboardRead = p.clipboardWrite = kUnavailable;
  if (atspi_->available(ctx)) {
    p.accessibility = kGranted;
  } else {
    p.accessibility = kUnavailable;
    p.detail =
        "AT-SPI accessibility bus unavailable; install at-spi2-core and enable accessibility "
        "(org.a11y.Status.IsEnabled).";
  }
  std::shared_ptr<x11::Conn> conn = x11();
  if (wayland()) {
    Portal::Probe probe = portal_->probe(ctx);
    p.screenCapture = portalWord(probe.screenshot);
    p.inputControl = portalInputWord(probe);
    if (!probe.screenshot)
      p.detail += " Wayland: org.freedesktop.portal.Screenshot is unavailable.";
    p.detail += " Wayland: capture and input are granted through XDG portal prompts on first use.";
  } else if (conn) {
    X11Provider::Probes probe = x11_.probes(ctx, *conn);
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
