// The routing of the fourteen operations; every rule that picks a provider is here.
#include "linux/router.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "contract/errors.h"
#include "contract/normalize.h"
#include "foundation/format.h"
#include "foundation/utf8.h"
#include "linux/atspi/atspi.h"
#include "linux/capture_options.h"
#include "linux/listings.h"
#include "linux/portal/portal.h"

namespace qel::linux_backend {

using namespace contract;  // NOLINT(build/namespaces)

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Error noDisplayServer() {
  return helperError(code::kUnsupported,
                     "no display server is available: set DISPLAY (X11) or run under a Wayland "
                     "portal session");
}

}  // namespace

std::string desktopName() {
  std::string d = env("XDG_CURRENT_DESKTOP");
  if (d.empty()) return "unknown";
  return utf8::asciiLower(d.substr(0, d.find(':')));
}

SessionInfo probeSession() {
  SessionInfo s;
  s.Desktop = desktopName();
  struct stat st;
  s.IsContainer = ::stat("/.dockerenv", &st) == 0 || !env("container").empty();
  std::string t = utf8::asciiLower(env("XDG_SESSION_TYPE"));
  if (t == "wayland" || !env("WAYLAND_DISPLAY").empty()) {
    s.SessionType = "wayland";
  } else if (t == "x11" || !env("DISPLAY").empty()) {
    s.SessionType = "x11";
  } else {
    s.SessionType = "headless";
  }
  s.DisplayServer = s.SessionType;
  return s;
}

LinuxBackend::LinuxBackend()
    : display_(env("DISPLAY")),
      session_(probeSession()),
      x11_(display_),
      atspi_(newAtspiTree(
          [this](const Context& ctx) -> Result<std::vector<Window>> {
            Result<List<Window>> w = Windows(ctx, WindowQuery{});
            if (!w.ok()) return w.error();
            return w->value_or(std::vector<Window>{});
          },
          [] { return desktopName(); },
          [this](const Context& ctx) -> Result<std::vector<Window>> {
            // Only an X11 desktop tells how its windows are stacked.
            if (x11() == nullptr || wayland()) return Error::make("no X11 stacking order");
            return x11_.stackedWindows(ctx);
          })),
      portal_(newPortal()) {
  if (session_.SessionType == "headless") return;
  // A Wayland session with DISPLAY set gets the connection too: its X clients are listed.
  if (!display_.empty()) {
    x11_.connectX11();
  } else if (session_.SessionType == "x11") {
    x11_.setUnavailable("DISPLAY is not set");
  }
}

LinuxBackend::~LinuxBackend() {
  Close(Context::background());
}

Error LinuxBackend::Close(const Context&) {
  // The shared X11 connection first, the clipboard service's last.
  x11_.closeConnection();
  atspi_->close();
  portal_->close();
  x11_.closeClipboard();
  return Error();
}

// ---- desktop ----

Result<List<Window>> LinuxBackend::Windows(const Context& ctx, const WindowQuery& q) {
  auto answer = [&](const std::vector<Window>& all) -> Result<List<Window>> {
    return List<Window>(filterWindows(all, q.app, q.title, q.focused));
  };
  bool hasX11 = x11() != nullptr;
  // X11 answers first outside Wayland, even with an empty list; the accessibility tree next,
  // when it lists something; then the X clients of a Wayland session's compatibility server.
  if (hasX11 && !wayland()) {
    if (Result<std::vector<Window>> w = x11_.windows(ctx); w.ok()) return answer(*w);
  }
  if (Result<std::vector<Window>> w = atspi_->windows(ctx); w.ok() && !w->empty()) {
    return answer(*w);
  }
  if (hasX11) {
    if (Result<std::vector<Window>> w = x11_.windows(ctx); w.ok()) return answer(*w);
  }
  return helperError(code::kUnsupported,
                     "window listing needs X11 (EWMH) or a working AT-SPI accessibility bus");
}

Result<List<Application>> LinuxBackend::Applications(const Context& ctx) {
  if (Result<std::vector<Application>> a = atspi_->applications(ctx); a.ok() && !a->empty()) {
    return List<Application>(std::move(*a));
  }
  return List<Application>(procApplications());
}

Result<List<Display>> LinuxBackend::Displays(const Context& ctx) {
  Result<std::vector<Display>> displays = x11_.displays(ctx);
  if (!displays.ok()) return displays.error();
  return List<Display>(std::move(*displays));
}

Result<ScreenshotImage> LinuxBackend::TakeScreenshot(const Context& ctx, const Target& target,
                                                     const ScreenshotOptions& options) {
  if (Error e = checkCaptureOptions(options)) return e;
  FrameID frame = fmt::sprintf("f%d", {Time::now().nanos});
  if (wayland()) return portal_->capture(ctx, frame, target, options);
  if (!x11()) return noDisplayServer();
  return x11_.capture(ctx, frame, target, options);
}

// ---- input ----

Result<ActionResult> LinuxBackend::Act(const Context& ctx, const Action& a) {
  Delivery delivery =
      NormalizeDelivery(a.delivery) == kForeground ? Delivery::kForeground : Delivery::kBackground;
  if (!a.ref.empty() && isSemanticKind(a.kind)) return atspi_->semanticAct(ctx, a);
  if (isPointerKind(a.kind)) {
    if (Error e = requireFrame(a)) return e;
  }
  // On Wayland the portal carries input even when an X11 connection exists.
  if (wayland()) return portal_->inject(ctx, delivery, a);
  if (x11()) return x11_.inject(ctx, delivery, a);
  return noDisplayServer();
}

Result<ClipboardResult> LinuxBackend::Clipboard(const Context& ctx, const ClipboardRequest& req) {
  if (wayland()) {
    return helperError(code::kUnsupported,
                       "the Wayland clipboard needs an xdg-desktop-portal data-control session; "
                       "run an X11 session or use the accessibility text surface");
  }
  return x11_.clipboard(ctx, req);
}

// ---- accessibility ----

Result<ElementDetail> LinuxBackend::GetElement(const Context& ctx, const ElementRef& ref,
                                               const ElementQuery& query) {
  return atspi_->element(ctx, ref, query);
}
Result<ElementDetail> LinuxBackend::ElementAt(const Context& ctx, const Target& target, double x,
                                              double y) {
  return atspi_->elementAt(ctx, target, x, y);
}
Result<ElementDetail> LinuxBackend::FocusedElement(const Context& ctx) {
  return atspi_->focusedElement(ctx);
}
Result<Observation> LinuxBackend::Observe(const Context& ctx, const Target& target,
                                          const ObserveOptions& options) {
  return atspi_->observe(ctx, target, options);
}
Result<ActionResult> LinuxBackend::Perform(const Context& ctx, const ElementRef& ref,
                                           const std::string& actionName) {
  return atspi_->perform(ctx, ref, actionName);
}

std::unique_ptr<contract::Backend> New() {
  return std::make_unique<LinuxBackend>();
}

}  // namespace qel::linux_backend
