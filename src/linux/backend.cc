/*
 * Builds the Linux backend from the environment: session type, desktop and container flags come
 * from environment variables and one file check, and outside a headless session one shared X11
 * connection is opened at construction, with the reason kept when that fails. The shared
 * connection lives under xmu_, and the clipboard client, dialed on first use on its own
 * connection, lives under cmu_. Each is taken out of its slot under its lock and closed outside
 * it. Close empties both slots and the destructor runs it, so afterwards x11() returns nullptr;
 * element, observation and action requests answer kUnsupported.
 */
#include "linux/backend.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "contract/errors.h"
#include "linux/linux_backend.h"

namespace qel::linux_backend {

using namespace contract;  // NOLINT(build/namespaces)

namespace {

// An unset variable and one set to an empty value both come back as "", so callers treat them
// alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Each byte goes through unsigned char first, so bytes above 0x7F never reach tolower as negative
// values, which lie outside the range it is defined for.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Operations whose mechanism is not in this build yet are refused; nothing is guessed.
Error not_yet(std::string_view operation) {
  return helper_error(code::kUnsupported,
                      std::string(operation) + " is not available in this helper build");
}

}  // namespace

// For "ubuntu:GNOME" this gives "ubuntu"; with no ':' find returns npos and substr keeps the whole
// value, and a variable set to "" also gives "unknown".
std::string desktopName() {
  std::string d = env("XDG_CURRENT_DESKTOP");
  if (d.empty()) return "unknown";
  return lower(d.substr(0, d.find(':')));
}

// The Wayland test runs first, so a session with both WAYLAND_DISPLAY and DISPLAY set is reported
// as wayland; DisplayServer always equals SessionType.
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

LinuxBackend::LinuxBackend() : LinuxBackend(portal::PortalClient::Limits{}) {}

LinuxBackend::LinuxBackend(const portal::PortalClient::Limits& portal_limits)
    : display_(env("DISPLAY")), session_(probeSession()), portal_(portal_limits) {
  // A headless session never dials, so x11why_ stays empty; a wayland session without DISPLAY also
  // records no reason.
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

// Extension setup gets at most 5 seconds under the connection's own lock; on failure the
// connection is closed and never published, and only a working one reaches conn_.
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

// Swapping under xmu_ means a concurrent x11() caller gets either the old shared pointer, which
// stays alive until released, or nullptr; a second Close finds the slot empty.
Error LinuxBackend::Close(const Context&) {
  std::shared_ptr<x11::Conn> conn;
  {
    std::lock_guard lock(xmu_);
    conn.swap(conn_);
  }
  // Shut down first so a request still in flight on another thread fails instead of waiting.
  if (conn) conn->close();
  portal_.Close();
  dropClipboard();
  return Error();
}

// The first caller dials while holding cmu_, so concurrent callers wait and then share that one
// client; a failed dial, bounded at 10 seconds, leaves clip_ empty so the next call dials again.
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

// Only the closed-clipboard error discards the client so the next request redials; any other error
// keeps it.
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
  // The reported length is the byte count of the text, not a count of characters.
  int64_t length = static_cast<int64_t>(text->size());
  return ClipboardResult{std::move(*text), false, length};
}

Result<ElementDetail> LinuxBackend::GetElement(const Context&, const ElementRef&,
                                               const ElementQuery&) {
  return not_yet("element");
}
Result<ElementDetail> LinuxBackend::ElementAt(const Context&, const Target&, double, double) {
  return not_yet("element_at");
}
Result<ElementDetail> LinuxBackend::FocusedElement(const Context&) {
  return not_yet("focused_element");
}
Result<Observation> LinuxBackend::Observe(const Context&, const Target&, const ObserveOptions&) {
  return not_yet("observe");
}
Result<ActionResult> LinuxBackend::Perform(const Context&, const ElementRef&, const std::string&) {
  return not_yet("perform");
}

std::unique_ptr<contract::Backend> New() {
  return std::make_unique<LinuxBackend>();
}

}  // namespace qel::linux_backend
