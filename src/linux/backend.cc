#include "linux/backend.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "contract/errors.h"
#include "linux/linux_backend.h"

namespace qel::linux_backend {

using namespace contract;  // NOLINT(build/namespaces)

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string desktopName() {
  std::string d = env("XDG_CURRENT_DESKTOP");
  if (d.empty()) return "unknown";
  return lower(d.substr(0, d.find(':')));
}

SessionInfo probeSession() {
  SessionInfo s;
  s.Desktop = desktopName();
  struct stat st;
  s.IsContainer = ::stat("/.dockerenv", &st) == 0 || !env("container").empty();
  std::string t = lower(env("XDG_SESSION_TYPE"));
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

LinuxBackend::LinuxBackend() : display_(env("DISPLAY")), session_(probeSession()) {
  ax_ = std::make_unique<atspi::Accessibility>(
      atspi::Accessibility::Hooks{[this](const Context& ctx) -> Result<std::vector<Window>> {
                                    Result<List<Window>> w = Windows(ctx, WindowQuery{});
                                    if (!w.ok()) return w.error();
                                    return w->value_or(std::vector<Window>{});
                                  },
                                  [] { return desktopName(); }});
  if (session_.SessionType == "headless") return;
  if (!display_.empty()) {
    if (Error e = connectX11()) x11why_ = e.text();
  } else if (session_.SessionType == "x11") {
    x11why_ = "DISPLAY is not set";
  }
}

LinuxBackend::~LinuxBackend() {
  Close(Context::background());
}

Error LinuxBackend::connectX11() {
  Result<std::unique_ptr<x11::Conn>> c = x11::dialX11(display_);
  if (!c.ok()) return c.error();
  std::shared_ptr<x11::Conn> conn = std::move(*c);
  auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(5));
  ScopedCancel end(cancel);
  Error err;
  {
    x11::Lock lock(*conn, ctx);
    err = conn->initExtensionsLocked();
  }
  if (err) {
    conn->close();
    return err;
  }
  std::lock_guard lock(xmu_);
  conn_ = std::move(conn);
  return Error();
}

std::shared_ptr<x11::Conn> LinuxBackend::x11() {
  std::lock_guard lock(xmu_);
  return conn_;
}

std::string LinuxBackend::x11Why() {
  std::lock_guard lock(xmu_);
  return x11why_;
}

Error LinuxBackend::Close(const Context&) {
  std::shared_ptr<x11::Conn> conn;
  {
    std::lock_guard lock(xmu_);
    conn.swap(conn_);
  }
  // Shut down first so a request still in flight on another thread fails instead of waiting.
  if (conn) conn->close();
  ax_->Close();
  dropClipboard();
  return Error();
}

Result<std::shared_ptr<x11::Clipboard>> LinuxBackend::clipboardClient() {
  std::lock_guard lock(cmu_);
  if (clip_) return clip_;
  auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(10));
  ScopedCancel end(cancel);
  Result<std::unique_ptr<x11::Conn>> conn = x11::dialX11(display_, ctx);
  if (!conn.ok()) return conn.error();
  Result<std::unique_ptr<x11::Clipboard>> clip = x11::Clipboard::New(std::move(*conn));
  if (!clip.ok()) return clip.error();
  clip_ = std::move(*clip);
  return clip_;
}

void LinuxBackend::dropClipboard() {
  std::shared_ptr<x11::Clipboard> clip;
  {
    std::lock_guard lock(cmu_);
    clip.swap(clip_);
  }
  if (clip) clip->Close();
}

void LinuxBackend::resetClipboardOnTransport(const Error& err) {
  if (err.is(x11::errClipboardClosed())) dropClipboard();
}

Result<ClipboardResult> LinuxBackend::Clipboard(const Context& ctx, const ClipboardRequest& req) {
  if (session_.SessionType == "wayland") {
    return helper_error(code::kUnsupported,
                        "the Wayland clipboard needs an xdg-desktop-portal data-control session; "
                        "run an X11 session or use the accessibility text surface");
  }
  Result<std::shared_ptr<x11::Clipboard>> clip = clipboardClient();
  if (!clip.ok()) {
    return helper_error(code::kUnsupported,
                        "the X11 clipboard is unavailable: " + clip.error().text());
  }
  if (req.write) {
    if (Error e = (*clip)->Set(ctx, req.text)) {
      resetClipboardOnTransport(e);
      return e;
    }
    return ClipboardResult{};
  }
  Result<std::string> text = (*clip)->Get(ctx);
  if (!text.ok()) {
    resetClipboardOnTransport(text.error());
    return text.error();
  }
  int64_t length = static_cast<int64_t>(text->size());
  return ClipboardResult{std::move(*text), false, length};
}

Result<ElementDetail> LinuxBackend::GetElement(const Context& ctx, const ElementRef& ref,
                                               const ElementQuery& query) {
  return ax_->Element(ctx, ref, query);
}
Result<ElementDetail> LinuxBackend::ElementAt(const Context& ctx, const Target& target, double x,
                                              double y) {
  return ax_->ElementAt(ctx, target, x, y);
}
Result<ElementDetail> LinuxBackend::FocusedElement(const Context& ctx) {
  return ax_->FocusedElement(ctx);
}
Result<Observation> LinuxBackend::Observe(const Context& ctx, const Target& target,
                                          const ObserveOptions& options) {
  return ax_->Observe(ctx, target, options);
}
Result<ActionResult> LinuxBackend::Perform(const Context& ctx, const ElementRef& ref,
                                           const std::string& action_name) {
  return ax_->Perform(ctx, ref, action_name);
}

std::unique_ptr<contract::Backend> New() {
  return std::make_unique<LinuxBackend>();
}

}  // namespace qel::linux_backend
