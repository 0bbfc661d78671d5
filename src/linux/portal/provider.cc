// Screenshots and keyboard actions of a Wayland session, through the portal; pointer actions are
// in pointer.cc.
#include "linux/portal/provider.h"

#include "contract/errors.h"
#include "contract/normalize.h"
#include "foundation/format.h"
#include "foundation/utf8.h"
#include "linux/capture_options.h"
#include "linux/keys.h"
#include "linux/png.h"
#include "linux/png_read.h"
#include "linux/portal/portal.h"

namespace qel::portal {

using namespace contract;  // NOLINT(build/namespaces)

namespace {

// The largest portal screenshot decoded for scaling: two 8K screens side by side.
constexpr uint64_t kMaxPortalPixels = uint64_t{2} * 7680 * 4320;

Error press(const Context& ctx, KeySink& sink, uint32_t keysym) {
  return sink.sendKeySym(ctx, static_cast<int32_t>(keysym), true);
}

// A key down and up again.
Error tap(const Context& ctx, KeySink& sink, uint32_t keysym) {
  if (Error e = press(ctx, sink, keysym)) return remoteInputFailed(e);
  if (Error e = sink.sendKeySym(ctx, static_cast<int32_t>(keysym), false)) {
    // The key is down as far as anyone knows; one more try outside the request's context.
    releaseAll(ctx, sink, {keysym});
    return remoteInputFailed(e);
  }
  return Error();
}

}  // namespace

Error remoteInputFailed(const Error& err) {
  return helperError(code::kInputFailed, fmt::sprintf("RemoteDesktop input: %v", {err}));
}

Error pressAll(const Context& ctx, KeySink& sink, const std::vector<uint32_t>& keysyms) {
  for (size_t i = 0; i < keysyms.size(); ++i) {
    if (Error e = press(ctx, sink, keysyms[i])) {
      releaseAll(ctx, sink, {keysyms.begin(), keysyms.begin() + static_cast<std::ptrdiff_t>(i)});
      return remoteInputFailed(e);
    }
  }
  return Error();
}

void releaseAll(const Context&, KeySink& sink, const std::vector<uint32_t>& keysyms) {
  auto [ctx, cancel] = withTimeout(Context::background(), kReleaseLimit);
  ScopedCancel sc(cancel);
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) {
    (void)sink.sendKeySym(ctx, static_cast<int32_t>(*it), false);
  }
}

Error sendPortalAction(const Context& ctx, KeySink& sink, const Action& a) {
  if (a.kind == "key") {
    Result<keys::KeyChord> chord = keys::parseKeyChord(a.key.empty() ? a.value : a.key);
    if (!chord.ok()) return chord.error();
    if (Error e = pressAll(ctx, sink, chord->modifiers)) return e;
    Error e = tap(ctx, sink, chord->key);
    releaseAll(ctx, sink, chord->modifiers);
    return e;
  }
  const std::string& text = a.text.empty() ? a.value : a.text;
  for (uint32_t cp : utf8::codepoints(text)) {
    std::optional<uint32_t> keysym = keys::xKeysym(cp);
    if (!keysym) {
      return helperError(code::kInputFailed,
                         fmt::sprintf("character %q has no X11 keysym", {utf8::encode(cp)}));
    }
    if (Error e = tap(ctx, sink, *keysym)) return e;
  }
  return Error();
}

Error portalKeys(const Context& ctx, KeySink& sink, const Action& a) {
  std::vector<uint32_t> mods = keys::modifierKeysyms(NormalizeModifiers(a.modifiers));
  if (Error e = pressAll(ctx, sink, mods)) return e;
  Error e = sendPortalAction(ctx, sink, a);
  releaseAll(ctx, sink, mods);
  return e;
}

Provider::~Provider() {
  Close();
}

Result<std::shared_ptr<PortalClient>> Provider::portalClient() {
  std::lock_guard lock(pmu_);
  return portalClientLocked();
}

Result<std::shared_ptr<PortalClient>> Provider::portalClientLocked() {
  if (portal_) return portal_;
  Result<std::shared_ptr<PortalClient>> c = PortalClient::newPortalClient(limits_);
  if (!c.ok()) return c.error();
  portal_ = *c;
  return portal_;
}

Probe Provider::portalProbe(const Context&) {
  std::lock_guard lock(pmu_);
  if (Result<std::shared_ptr<PortalClient>> c = portalClientLocked(); !c.ok()) {
    return Probe{false, false, c.error(), false};
  }
  if (!probed_) {
    probed_ = true;
    std::tie(pShot_, pRemote_) = portal_->interfaces();
    pPointer_ = portal_->pointerAvailable();
    pInputErr_ = portal_->lastInputError();
  }
  return Probe{pShot_, pRemote_, pInputErr_, pInputErr_.is(errPortalDenied()), pPointer_};
}

void Provider::Close() {
  std::shared_ptr<PortalClient> c;
  {
    std::lock_guard lock(pmu_);
    c = std::move(portal_);
    portal_.reset();
  }
  if (c) c->Close();
}

Result<ScreenshotImage> Provider::portalScreenshot(const Context& ctx, const FrameID& frame,
                                                   const Target& target,
                                                   const ScreenshotOptions& options) {
  if (!target.windowID.empty() || target.kind == "window") {
    return helperError(code::kUnsupported,
                       fmt::sprintf("the portal screenshot is display-scoped; window capture "
                                    "needs an X11 session (window %q)",
                                    {target.windowID}));
  }
  if (options.region) {
    return helperError(code::kUnsupported,
                       "the portal screenshot is the whole desktop as the portal writes it; a "
                       "region needs an X11 session");
  }
  Result<std::shared_ptr<PortalClient>> client = portalClient();
  if (!client.ok()) {
    return helperError(code::kCaptureFailed,
                       fmt::sprintf("connect the XDG portal: %v", {client.error()}));
  }
  Result<Bytes> data = (*client)->CaptureScreenshot(ctx);
  if (!data.ok()) {
    if (data.error().is(errPortalUnavailable())) {
      return helperError(code::kUnsupported,
                         "org.freedesktop.portal.Screenshot is unavailable on this desktop; "
                         "capture is reported as a missing capability rather than faked");
    }
    return helperError(code::kCaptureFailed, fmt::sprintf("portal screenshot: %v", {data.error()}));
  }
  Result<png::Header> header = png::ReadHeader(*data);
  if (!header.ok()) {
    return helperError(code::kCaptureFailed,
                       fmt::sprintf("decode the portal screenshot: %v", {header.error()}));
  }
  auto [width, height] = linux_backend::fitWithin(header->width, header->height, options);
  if (width != header->width || height != header->height) {
    // The portal writes the file; the helper decodes it only when it must scale it.
    Result<png::RGBImage> image = png::DecodeRGB(*data, kMaxPortalPixels);
    if (!image.ok()) {
      return helperError(code::kCaptureFailed,
                         fmt::sprintf("decode the portal screenshot: %v", {image.error()}));
    }
    png::RGBImage scaled =
        png::ScaleDown(*image, static_cast<int>(width), static_cast<int>(height));
    image->rgb = {};
    Result<Bytes> encoded = png::EncodeRGB(scaled.rgb.data(), scaled.width, scaled.height);
    if (!encoded.ok()) {
      return helperError(code::kCaptureFailed, "encode PNG: " + encoded.error().text());
    }
    *data = std::move(*encoded);
  }
  ScreenshotImage out;
  out.screenshot.frame = frame;
  out.screenshot.width = width;
  out.screenshot.height = height;
  out.screenshot.sourceWidth = header->width;
  out.screenshot.sourceHeight = header->height;
  out.screenshot.scope = "display";
  out.screenshot.target = "all";
  out.png = std::move(*data);
  return out;
}

Result<ActionResult> Provider::portalInput(const Context& ctx, const Action& a) {
  if (!a.windowID.empty()) {
    return linux_backend::backgroundUnavailable(
        a.windowID, a.kind,
        "Wayland is compositor-focus-only: a non-focused surface cannot be addressed");
  }
  Result<std::shared_ptr<PortalClient>> client = portalClient();
  if (!client.ok()) {
    return helperError(code::kUnsupported,
                       fmt::sprintf("the XDG portal is unreachable: %v", {client.error()}));
  }
  bool keys = a.kind == "key" || a.kind == "type";
  std::vector<PointerEvent> events;
  if (!keys) {
    if (!(*client)->pointerAvailable()) {
      return helperError(
          code::kUnsupported,
          fmt::sprintf("Wayland input is keyboard-only through RemoteDesktop.NotifyKeyboardKeysym: "
                       "%s needs a screencast stream node for absolute pointer positioning; use "
                       "the accessibility actions or an X11 session",
                       {a.kind}));
    }
    if (!linux_backend::isPointerKind(a.kind)) {
      return helperError(code::kUnsupported, fmt::sprintf("action kind %s", {a.kind}));
    }
    // A request that cannot be carried out asks for no consent.
    Result<std::vector<PointerEvent>> e = pointerEvents(a);
    if (!e.ok()) return e.error();
    events = std::move(*e);
  }
  if (Error e = (*client)->ensureInputSession(ctx)) {
    if (e.is(errPortalUnavailable())) {
      return helperError(code::kUnsupported,
                         "org.freedesktop.portal.RemoteDesktop is unavailable on this desktop");
    }
    if (e.is(errPortalDenied())) {
      return helperError(code::kPermissionDenied,
                         "the RemoteDesktop portal request was denied; approve the input "
                         "prompt and retry");
    }
    return helperError(code::kInputFailed,
                       fmt::sprintf("start the RemoteDesktop session: %v", {e}));
  }
  if (keys) {
    if (Error e = portalKeys(ctx, **client, a)) return e;
  } else {
    PointerSession pointer = (*client)->pointerSession();
    if (!pointer.granted) {
      return helperError(code::kUnsupported,
                         "the RemoteDesktop session was started without the pointer device or "
                         "without a monitor stream, so the pointer has nowhere to go; use the "
                         "accessibility actions");
    }
    if (Error e =
            sendPointerEvents(ctx, **client, **client, pointer.streams, events, a.modifiers)) {
      return e;
    }
  }
  ActionResult r;
  r.ok = true;
  r.outcome = kPerformed;
  return r;
}

}  // namespace qel::portal

namespace qel::linux_backend {

std::unique_ptr<Portal> newPortal() {
  return std::make_unique<portal::Provider>();
}

}  // namespace qel::linux_backend
