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
  caps.display_server = session_.DisplayServer;
  std::shared_ptr<x11::Conn> conn = x11();
  if (session_.SessionType == "headless" || (!conn && !wayland())) {
    caps.backend = "unsupported";
    caps.capture_permission = caps.input_permission = caps.ax_permission = kUnavailable;
    return caps;
  }
  caps.ax = caps.accessibility = caps.semantic_actions = atspi_->available(ctx);
  caps.ax_permission = grantedWord(caps.ax);
  if (wayland()) {
    Portal::Probe p = portal_->probe(ctx);
    caps.backend = "wayland";
    caps.capture = caps.screen_capture = p.screenshot;
    caps.input = caps.keyboard = p.remote;
    caps.delivery_modes = DeliveryModeNames({kBackground});
    caps.capture_permission = portalWord(p.screenshot);
    caps.input_permission = portalInputWord(p);
  } else {
    X11Provider::Probes p = x11_.probes(ctx, *conn);
    caps.backend = "x11";
    caps.capture = caps.window_capture = caps.screen_capture = !p.capture;
    caps.input = caps.keyboard = caps.pointer = caps.scroll = caps.drag = p.xtest;
    caps.clipboard_read = caps.clipboard_write = !p.clipboard;
    caps.background_window_input = caps.background_input = true;
    caps.delivery_modes = DeliveryModeNames({kBackground, kForeground});
    caps.capture_permission = grantedWord(!p.capture);
    caps.input_permission = grantedWord(p.xtest);
  }
  if (Result<List<Display>> d = Displays(ctx); d.ok() && *d) {
    caps.display_count = static_cast<int64_t>((*d)->size());
  }
  return caps;
}

Result<Permissions> LinuxBackend::GetPermissions(const Context& ctx) {
  Permissions p;
  p.clipboard_read = p.clipboard_write = kUnavailable;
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
    p.screen_capture = portalWord(probe.screenshot);
    p.input_control = portalInputWord(probe);
    if (!probe.screenshot)
      p.detail += " Wayland: org.freedesktop.portal.Screenshot is unavailable.";
    p.detail += " Wayland: capture and input are granted through XDG portal prompts on first use.";
  } else if (conn) {
    X11Provider::Probes probe = x11_.probes(ctx, *conn);
    if (probe.capture) {
      p.screen_capture = kUnavailable;
      p.detail += " X11 capture is unavailable on this display.";
    } else {
      p.screen_capture = kGranted;
    }
    if (!probe.xtest) {
      p.input_control = kUnavailable;
      p.detail += " XTEST is not available on this X server; input injection is disabled.";
    } else {
      p.input_control = kGranted;
    }
    if (probe.clipboard) {
      p.detail += " The X server does not answer selection requests; the clipboard is disabled.";
    } else {
      p.clipboard_read = p.clipboard_write = kGranted;
    }
  } else {
    p.screen_capture = p.input_control = kUnavailable;
    std::string why = x11Why();
    p.detail = why.empty() ? "no display server detected (DISPLAY and WAYLAND_DISPLAY are unset)."
                           : "the X server is unreachable: " + why;
  }
  return p;
}

}  // namespace qel::linux_backend
