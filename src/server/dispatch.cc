// The methods the parent may call, the permission gate in front of them, and the one-shot
// approval grants of the methods that change the desktop.
#include "contract/errors.h"
#include "contract/proof.h"
#include "foundation/canonical.h"
#include "server/server.h"

namespace qel::server {

namespace {

using namespace contract;  // NOLINT(build/namespaces): the records are this file's vocabulary

// Wraps the backend's list in a named field, so the apps reply is an object with an applications
// member rather than a bare array; WindowsResult and DisplaysResult do the same.
struct ApplicationsResult {
  List<Application> applications;
  static constexpr auto fields() {
    return std::tuple{field("applications", &ApplicationsResult::applications)};
  }
};

struct WindowsResult {
  List<Window> windows;
  static constexpr auto fields() { return std::tuple{field("windows", &WindowsResult::windows)}; }
};

struct DisplaysResult {
  List<Display> displays;
  static constexpr auto fields() {
    return std::tuple{field("displays", &DisplaysResult::displays)};
  }
};

// Decoded from the element request's params; both fields go to Backend::GetElement unchanged.
struct ElementParams {
  ElementRef ref;
  ElementQuery query;
  static constexpr auto fields() {
    return std::tuple{field("ref", &ElementParams::ref), field("query", &ElementParams::query)};
  }
};

struct ElementAtParams {
  Target target;
  double x = 0, y = 0;
  static constexpr auto fields() {
    return std::tuple{field("target", &ElementAtParams::target), field("x", &ElementAtParams::x),
                      field("y", &ElementAtParams::y)};
  }
};

struct ObserveParams {
  Target target;
  ObserveOptions options;
  static constexpr auto fields() {
    return std::tuple{field("target", &ObserveParams::target),
                      field("options", &ObserveParams::options)};
  }
};

struct ScreenshotParams {
  Target target;
  ScreenshotOptions options;
  static constexpr auto fields() {
    return std::tuple{field("target", &ScreenshotParams::target),
                      field("options", &ScreenshotParams::options)};
  }
};

// Turns a backend result into a Reply. A backend failure becomes the call's error and is answered
// as a helper error. An encoding failure is stored in the Reply's second field instead, which
// handleConnection treats as fatal: it drops the connection without replying.
template <class T>
Result<Reply> encoded(Result<T> r) {
  if (!r.ok()) return r.error();
  Result<std::string> json = encode(*r);
  if (!json.ok()) return Reply{{}, json.error(), {}};
  return Reply{std::move(*json), Error(), {}};
}

// A result that may be megabytes, written while it is encoded.
Result<Reply> inPieces(Result<JSONPieces> pieces) {
  // A failure to build the pieces counts as an encoding failure, as in encoded, not as a helper
  // error.
  if (!pieces.ok()) return Reply{{}, pieces.error(), {}};
  return Reply{{}, Error(), std::move(*pieces)};
}

// wrap turns the backend value into a result record before encoding, for example a List<Window>
// into WindowsResult.
template <class T, class F>
Result<Reply> encodedAs(Result<T> r, F wrap) {
  if (!r.ok()) return r.error();
  return encoded(Result(wrap(std::move(*r))));
}

// One permission gate: the name requirePermission is called with, a test of whether the backend's
// capabilities offer the feature at all, and a pointer to the Permissions member that holds its
// state.
struct Gate {
  std::string_view name;
  bool (*supported)(const Capabilities&);
  PermissionState Permissions::*state;
};

// input passes if any of keyboard, pointer or semantic actions is supported, and capture if either
// screen or window capture is; a name not in this table is reported as unsupported.
constexpr Gate kGates[] = {
    {"input", [](const Capabilities& c) { return c.keyboard || c.pointer || c.semanticActions; },
     &Permissions::inputControl},
    {"capture", [](const Capabilities& c) { return c.screenCapture || c.windowCapture; },
     &Permissions::screenCapture},
    {"accessibility", [](const Capabilities& c) { return c.accessibility; },
     &Permissions::accessibility},
    {"clipboard_read", [](const Capabilities& c) { return c.clipboardRead; },
     &Permissions::clipboardRead},
    {"clipboard_write", [](const Capabilities& c) { return c.clipboardWrite; },
     &Permissions::clipboardWrite},
};

}  // namespace

// Asks the backend for fresh reports on every call. Checks run in this order: an unknown gate, a
// missing capability or an unavailable state give kUnsupported, then denied, then not determined;
// any other state passes.
Error Server::requirePermission(const Context& ctx, std::string_view name) {
  Result<Reports> reports = backend_->GetReports(ctx);
  if (!reports.ok()) return reports.error();
  const Capabilities& caps = reports->capabilities;
  const Permissions& perms = reports->permissions;
  const Gate* gate = nullptr;
  for (const Gate& g : kGates) {
    if (g.name == name) gate = &g;
  }
  std::string who(name);
  // state is dereferenced only after the next condition's short-circuit has ruled out a null gate.
  const PermissionState* state = gate != nullptr ? &(perms.*(gate->state)) : nullptr;
  if (gate == nullptr || !gate->supported(caps) || *state == kUnavailable) {
    return helperError(code::kUnsupported, who + " is unsupported");
  }
  if (*state == kDenied) return helperError(code::kPermissionDenied, who + " permission denied");
  if (*state == kNotDetermined) {
    return helperError(code::kPermissionNotDetermined, who + " permission not determined");
  }
  return Error();
}

namespace {

// The first check a grant fails, in the order they are made, or nullptr when it passes them all.
// Only the log names it: the reply stays the same whichever check failed.
const char* failedGrantCheck(const ApprovalGrant& grant, const Raw& arguments,
                             const std::string& sessionID, uint64_t generation, const Bytes& secret,
                             const Time& now) {
  // Cheap field checks come before the digest and the signature. The expiry test uses the caller's
  // clock, and a grant that expires exactly now still passes.
  if (grant.approvalID.empty()) return "approval_id";
  if (grant.toolCallID.empty()) return "tool_call_id";
  if (grant.sessionID != sessionID) return "session";
  if (grant.generation != generation) return "generation";
  if (!IsRiskLevel(grant.risk)) return "risk";
  if (grant.expiresAt < now) return "expired";
  // Ties the grant to the arguments this request carries, by comparing argsHash with their digest.
  if (grant.argsHash != ApprovalArgumentsDigest(arguments.text)) return "hash";
  Digest want = SignApprovalGrant(secret, grant);
  // Compared in constant time, so the time taken does not depend on how many leading bytes match.
  if (!constantTimeEqual(grant.proof.data(), grant.proof.size(), want.data(), want.size())) {
    return "signature";
  }
  return nullptr;
}

}  // namespace

Error Server::validateGrant(const Raw& arguments, const ApprovalGrant& grant) {
  // All field and signature checks come before the approval ID is recorded, so an invalid grant
  // never uses up an ID.
  if (const char* check =
          failedGrantCheck(grant, arguments, sessionID_, generation_, secret_, now_())) {
    logger_->warn("computer_helper_grant_refused",
                  {{"check", check}, {"approval_id", grant.approvalID}});
    return helperError(code::kApprovalInvalid, "approval grant validation failed");
  }
  std::lock_guard lock(mu_);
  // A grant can be used once: its approval ID is recorded under mu_ on first use, and
  // ConfigureBootstrap clears these records along with the nonces.
  if (!consumedGrants_.insert(grant.approvalID).second) {
    logger_->warn("computer_helper_grant_refused",
                  {{"check", "replay"}, {"approval_id", grant.approvalID}});
    return helperError(code::kApprovalReplay, "approval grant already consumed");
  }
  return Error();
}

// Maps a method name to a backend call. Listing methods need no permission, accessibility and
// capture methods pass requirePermission first, and methods that change the desktop also need a
// valid approval grant. Errors returned here are sent back as helper errors, and the connection
// carries on.
Result<Reply> Server::dispatch(const Context& ctx, const Request& req) {
  const std::string& m = req.method;
  Backend& b = *backend_;
  if (m == "capabilities") return encoded(b.GetCapabilities(ctx));
  if (m == "permissions") return encoded(b.GetPermissions(ctx));
  if (m == "apps") {
    return encodedAs(b.Applications(ctx), [](auto l) { return ApplicationsResult{std::move(l)}; });
  }
  if (m == "windows") {
    // Malformed params end the call with the decode error before the backend is asked.
    Result<WindowQuery> q = decode<WindowQuery>(req.params);
    if (!q.ok()) return q.error();
    return encodedAs(b.Windows(ctx, *q), [](auto l) { return WindowsResult{std::move(l)}; });
  }
  if (m == "displays") {
    return encodedAs(b.Displays(ctx), [](auto l) { return DisplaysResult{std::move(l)}; });
  }
  if (m == "element") {
    if (Error e = requirePermission(ctx, "accessibility")) return e;
    Result<ElementParams> p = decode<ElementParams>(req.params);
    if (!p.ok()) return p.error();
    return encoded(b.GetElement(ctx, p->ref, p->query));
  }
  if (m == "element_at") {
    if (Error e = requirePermission(ctx, "accessibility")) return e;
    Result<ElementAtParams> p = decode<ElementAtParams>(req.params);
    if (!p.ok()) return p.error();
    return encoded(b.ElementAt(ctx, p->target, p->x, p->y));
  }
  if (m == "focused_element") {
    if (Error e = requirePermission(ctx, "accessibility")) return e;
    return encoded(b.FocusedElement(ctx));
  }
  if (m == "observe") {
    if (Error e = requirePermission(ctx, "accessibility")) return e;
    Result<ObserveParams> p = decode<ObserveParams>(req.params);
    if (!p.ok()) return p.error();
    return encoded(b.Observe(ctx, p->target, p->options));
  }
  if (m == "screenshot") {
    if (Error e = requirePermission(ctx, "capture")) return e;
    Result<ScreenshotParams> p = decode<ScreenshotParams>(req.params);
    if (!p.ok()) return p.error();
    Result<ScreenshotImage> img = b.TakeScreenshot(ctx, p->target, p->options);
    if (!img.ok()) return img.error();
    // The base64 is written while it is encoded, and the PNG let go once it is all sent.
    return inPieces(screenshotResultPieces(std::make_shared<const Bytes>(std::move(img->png)),
                                           img->screenshot));
  }
  if (m == "perform") {
    if (Error e = requirePermission(ctx, "accessibility")) return e;
    Result<AuthorizedAction> p = decode<AuthorizedAction>(req.params);
    if (!p.ok()) return p.error();
    // Here the permission is checked before the grant, so a denied accessibility permission leaves
    // the grant unspent.
    if (Error e = validateGrant(p->arguments, p->grant)) return e;
    // This check comes after validateGrant, so a request that lacks a ref or a kind still uses up
    // its grant.
    if (p->action.kind.empty() || p->action.ref.empty()) {
      return helperError(code::kInvalidTarget,
                         "perform requires an element ref and a named accessibility action");
    }
    return encoded(b.Perform(ctx, p->action.ref, p->action.value));
  }
  if (m == "act") {
    Result<AuthorizedAction> p = decode<AuthorizedAction>(req.params);
    if (!p.ok()) return p.error();
    // Unlike perform, the grant is validated and consumed before the input permission is checked,
    // so a refused permission still uses it up.
    if (Error e = validateGrant(p->arguments, p->grant)) return e;
    if (Error e = requirePermission(ctx, "input")) return e;
    return encoded(b.Act(ctx, p->action));
  }
  if (m == "clipboard") {
    Result<AuthorizedClipboard> p = decode<AuthorizedClipboard>(req.params);
    if (!p.ok()) return p.error();
    // Only writes need a grant; reads go straight to the clipboard_read permission check.
    if (p->request.write) {
      if (Error e = validateGrant(p->arguments, p->grant)) return e;
    }
    if (Error e = requirePermission(ctx, p->request.write ? "clipboard_write" : "clipboard_read")) {
      return e;
    }
    Result<ClipboardResult> r = b.Clipboard(ctx, p->request);
    if (!r.ok()) return r.error();
    // As with the screenshot, the result is handed over in a shared pointer and written out in
    // pieces rather than as one encoded string.
    return inPieces(clipboardResultPieces(std::make_shared<const ClipboardResult>(std::move(*r))));
  }
  // Any method not listed above, the handshake's auth methods included, is refused as unsupported.
  return helperError(code::kUnsupported, "method " + m + " is not whitelisted");
}

}  // namespace qel::server
