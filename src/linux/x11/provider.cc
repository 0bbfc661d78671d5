// The X11 provider's connections, listings, probes and clipboard.
#include "linux/x11/provider.h"

#include "contract/errors.h"
#include "linux/x11/displays.h"
#include "linux/x11/image.h"
#include "linux/x11/windows.h"

namespace qel::x11::provider {

using namespace contract;  // NOLINT(build/namespaces)

X11Provider::X11Provider(std::string display) : display_(std::move(display)) {}

X11Provider::~X11Provider() {
  closeConnection();
  closeClipboard();
}

void X11Provider::connectX11() {
  Result<std::unique_ptr<x11::Conn>> c = x11::dialX11(display_);
  Error err = c.error();
  std::shared_ptr<x11::Conn> conn;
  if (c.ok()) {
    conn = std::move(*c);
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(5));
    ScopedCancel end(cancel);
    {
      x11::Lock lock(*conn, ctx);
      err = conn->initExtensionsLocked();
    }
    if (err) conn->close();
  }
  std::lock_guard lock(xmu_);
  if (err) {
    x11why_ = err.text();
  } else {
    conn_ = std::move(conn);
  }
}

void X11Provider::setUnavailable(std::string why) {
  std::lock_guard lock(xmu_);
  x11why_ = std::move(why);
}

std::shared_ptr<x11::Conn> X11Provider::x11() {
  std::lock_guard lock(xmu_);
  return conn_;
}

std::string X11Provider::x11Why() {
  std::lock_guard lock(xmu_);
  return x11why_;
}

void X11Provider::closeConnection() {
  std::shared_ptr<x11::Conn> conn;
  {
    std::lock_guard lock(xmu_);
    conn.swap(conn_);
  }
  if (!conn) return;
  // Input in flight ends first, so that what it pressed is released before the socket goes (a
  // shut-down has already ended its request, and the releases are bounded on their own); an
  // exchange that does not end soon, with a server that stopped answering, is cut off instead.
  constexpr auto kFinishWait = std::chrono::seconds(3);
  if (conn->mutex().tryLockFor(kFinishWait)) {
    conn->settleLocked();
    conn->mutex().unlock();
  }
  conn->close();
}

Result<std::vector<Window>> X11Provider::windows(const Context& ctx) {
  std::shared_ptr<x11::Conn> conn = x11();
  if (!conn) return Error::make("no X11 connection");
  x11::Lock lock(*conn, ctx);
  Result<std::vector<x11::provider::WindowInfo>> list = x11::provider::x11WindowsLocked(*conn);
  if (!list.ok()) return list.error();
  std::vector<Window> out;
  for (const x11::provider::WindowInfo& w : *list) out.push_back(x11::provider::toWindow(w));
  return out;
}

Result<std::vector<Window>> X11Provider::stackedWindows(const Context& ctx) {
  std::shared_ptr<x11::Conn> conn = x11();
  if (!conn) return Error::make("no X11 connection");
  x11::Lock lock(*conn, ctx);
  Result<std::vector<x11::provider::WindowInfo>> list =
      x11::provider::x11WindowsLocked(*conn, true);
  if (!list.ok()) return list.error();
  std::vector<Window> out;
  for (const x11::provider::WindowInfo& w : *list) out.push_back(x11::provider::toWindow(w));
  return out;
}

Result<std::vector<Display>> X11Provider::displays(const Context& ctx) {
  std::shared_ptr<x11::Conn> conn = x11();
  if (!conn) return std::vector<Display>{};
  x11::Lock lock(*conn, ctx);
  return x11::provider::displaysLocked(*conn);
}

X11Provider::Probes X11Provider::probes(const Context& ctx, x11::Conn& c) {
  x11::Lock lock(c, ctx);
  Probes p;
  // Both probes' requests go out before either answer is read: one round trip for the two.
  // The clipboard's goes first, since finding its atom may take a round trip of its own, which
  // must not pass over an answer still to be read; answers are read in the order sent.
  Result<uint16_t> clipboard = x11::provider::sendClipboardProbeLocked(c);
  Result<uint16_t> capture = x11::provider::sendCaptureProbeLocked(c);
  Error clipboardFailed = x11::provider::clipboardProbeAnswerLocked(c, clipboard);
  p.capture = x11::provider::captureProbeAnswerLocked(c, capture);
  p.xtest = c.extensionsLocked().xtestOpcode != 0;
  p.clipboard = std::move(clipboardFailed);
  return p;
}

// ---- clipboard ----

Result<std::shared_ptr<x11::provider::Clipboard>> X11Provider::clipboardClient() {
  std::lock_guard lock(cmu_);
  if (clip_) return clip_;
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
  ScopedCancel end(cancel);
  Result<std::unique_ptr<x11::Conn>> conn = x11::dialX11(display_, ctx);
  if (!conn.ok()) return conn.error();
  Result<std::unique_ptr<x11::provider::Clipboard>> clip =
      x11::provider::Clipboard::New(std::move(*conn));
  if (!clip.ok()) return clip.error();
  clip_ = std::move(*clip);
  return clip_;
}

void X11Provider::dropClipboard() {
  std::shared_ptr<x11::provider::Clipboard> clip;
  {
    std::lock_guard lock(cmu_);
    clip.swap(clip_);
  }
  if (clip) clip->Close();
}

void X11Provider::resetClipboardOnTransport(const Error& err) {
  if (err.is(x11::provider::errClipboardClosed())) dropClipboard();
}

Result<ClipboardResult> X11Provider::clipboard(const Context& ctx, const ClipboardRequest& req) {
  Result<std::shared_ptr<x11::provider::Clipboard>> clip = clipboardClient();
  if (!clip.ok()) {
    return helperError(code::kUnsupported,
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

}  // namespace qel::x11::provider
