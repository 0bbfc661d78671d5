// The records that cross the launch transport and the private socket, each declaring its JSON
// keys once, in wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/codec.h"

namespace qel::contract {

// AuthProof hashes this first, as the decimal text std::to_string gives ("3"). A proof made under
// any other version therefore never matches.
inline constexpr int kProtocolVersion = 3;

// ---- string vocabularies ----

using ElementRef = std::string;
using DeliveryMode = std::string;
using FrameID = std::string;
using CoordinateSpace = std::string;
using Outcome = std::string;
using DesktopStateID = std::string;
using PermissionState = std::string;
using RiskLevel = std::string;

// NormalizeDelivery maps every text other than exactly this one to kBackground, "Foreground" with
// a capital included. SupportsDelivery also compares byte for byte.
inline constexpr std::string_view kForeground = "foreground";
inline constexpr std::string_view kBackground = "background";
inline constexpr std::string_view kPerformed = "performed";
inline constexpr std::string_view kNotPerformed = "not_performed";
inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kPromptOrGranted = "prompt-or-granted";
inline constexpr std::string_view kNotDetermined = "not_determined";

// ---- launch ----

struct LaunchBootstrap {
  // These three fields have the types AuthProof takes as its key, session and generation.
  Bytes secret;
  std::string sessionID;
  uint64_t generation = 0;

  static constexpr auto fields() {
    return std::tuple{field("secret", &LaunchBootstrap::secret),
                      field("session_id", &LaunchBootstrap::sessionID),
                      field("generation", &LaunchBootstrap::generation)};
  }
};

// ---- envelope ----

struct Request {
  // Declared as int64_t, while kProtocolVersion is an int.
  int64_t version = 0;
  std::string requestID;
  std::string sessionID;
  uint64_t generation = 0;
  std::string method;
  Raw params;

  // session_id, generation and params carry kOmitEmpty; version, request_id and method do not.
  static constexpr auto fields() {
    return std::tuple{field("version", &Request::version),
                      field("request_id", &Request::requestID),
                      field("session_id", &Request::sessionID, kOmitEmpty),
                      field("generation", &Request::generation, kOmitEmpty),
                      field("method", &Request::method),
                      field("params", &Request::params, kOmitEmpty)};
  }
};

// A reply is matched to its Request by request_id. error holds the HelperError form that toWire
// produces.
struct Response {
  std::string requestID;
  Raw result;
  std::optional<HelperError> error;

  static constexpr auto fields() {
    return std::tuple{field("request_id", &Response::requestID),
                      field("result", &Response::result, kOmitEmpty),
                      field("error", &Response::error, kOmitEmpty)};
  }
};

struct AuthAnswer {
  std::string nonce;
  std::string proof;

  static constexpr auto fields() {
    return std::tuple{field("nonce", &AuthAnswer::nonce), field("proof", &AuthAnswer::proof)};
  }
};

// ---- grants ----

struct ApprovalGrant {
  // SignApprovalGrant hashes every field here except proof, in exactly this declared order.
  // Changing any field, or reordering them, changes the proof the grant must carry.
  std::string approvalID;
  std::string sessionID;
  uint64_t generation = 0;
  std::string toolCallID;
  // Value-initialised to zero bytes. ApprovalArgumentsDigest produces a value of this type from an
  // arguments text.
  ArgsHash argsHash{};
  RiskLevel risk;
  // A zero Time is signed as "0001-01-01T00:00:00Z"; any other time is signed as RFC 3339 UTC.
  Time expiresAt;
  // The grant's own proof bytes are not part of what SignApprovalGrant hashes.
  Bytes proof;

  static constexpr auto fields() {
    return std::tuple{field("approval_id", &ApprovalGrant::approvalID),
                      field("session_id", &ApprovalGrant::sessionID),
                      field("generation", &ApprovalGrant::generation),
                      field("tool_call_id", &ApprovalGrant::toolCallID),
                      field("args_hash", &ApprovalGrant::argsHash),
                      field("risk", &ApprovalGrant::risk),
                      field("expires_at", &ApprovalGrant::expiresAt),
                      field("proof", &ApprovalGrant::proof)};
  }
};

// ---- queries and options ----

struct Bounds {
  // All four values start at zero.
  double x = 0, y = 0, w = 0, h = 0;

  static constexpr auto fields() {
    return std::tuple{field("x", &Bounds::x), field("y", &Bounds::y), field("w", &Bounds::w),
                      field("h", &Bounds::h)};
  }
  // The defaulted comparison tests all four doubles exactly, so a width of 0.1+0.2 does not equal
  // one of 0.3.
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Only kind carries no kOmitEmpty. The window and display can be named by text (window_id,
// display_id) or by the number display, which defaults to 0.
struct Target {
  std::string kind;
  std::string appName;
  std::string title;
  std::string windowID;
  std::string displayID;
  int64_t display = 0;

  static constexpr auto fields() {
    return std::tuple{field("kind", &Target::kind),
                      field("app_name", &Target::appName, kOmitEmpty),
                      field("title", &Target::title, kOmitEmpty),
                      field("window_id", &Target::windowID, kOmitEmpty),
                      field("display_id", &Target::displayID, kOmitEmpty),
                      field("display", &Target::display, kOmitEmpty)};
  }
};

// Every key carries kOmitEmpty. A default-built query has empty app and title and focused set to
// false.
struct WindowQuery {
  std::string app;
  std::string title;
  bool focused = false;

  static constexpr auto fields() {
    return std::tuple{field("app", &WindowQuery::app, kOmitEmpty),
                      field("title", &WindowQuery::title, kOmitEmpty),
                      field("focused", &WindowQuery::focused, kOmitEmpty)};
  }
};

// Both limits default to 0 and, like every key here, carry kOmitEmpty.
struct ObserveOptions {
  int64_t maxNodes = 0;
  int64_t maxDepth = 0;
  bool spill = false;
  // Extensions: leave out what is not showing on screen (with everything under it), and give
  // each element its extents in screen coordinates.
  bool visibleOnly = false;
  bool bounds = false;

  static constexpr auto fields() {
    return std::tuple{field("max_nodes", &ObserveOptions::maxNodes, kOmitEmpty),
                      field("max_depth", &ObserveOptions::maxDepth, kOmitEmpty),
                      field("spill", &ObserveOptions::spill, kOmitEmpty),
                      field("visible_only", &ObserveOptions::visibleOnly, kOmitEmpty),
                      field("bounds", &ObserveOptions::bounds, kOmitEmpty)};
  }
};

struct ElementQuery {
  bool attributes = false;
  bool children = false;
  bool parent = false;

  static constexpr auto fields() {
    return std::tuple{field("attributes", &ElementQuery::attributes, kOmitEmpty),
                      field("children", &ElementQuery::children, kOmitEmpty),
                      field("parent", &ElementQuery::parent, kOmitEmpty)};
  }
};

// Without max_width, max_height and region the capture is the whole target at its own size.
// region is in root-window coordinates; the size limits scale the captured area down, keeping its
// aspect ratio, never up.
struct ScreenshotOptions {
  std::string scope;
  // Example of the rule above: a 2000×1000 area with max_width 500 comes out at 500×250. With
  // max_width 4000 it stays at 2000×1000.
  int64_t maxWidth = 0;
  int64_t maxHeight = 0;
  std::optional<Bounds> region;

  static constexpr auto fields() {
    return std::tuple{field("scope", &ScreenshotOptions::scope, kOmitEmpty),
                      field("max_width", &ScreenshotOptions::maxWidth, kOmitEmpty),
                      field("max_height", &ScreenshotOptions::maxHeight, kOmitEmpty),
                      field("region", &ScreenshotOptions::region, kOmitEmpty)};
  }
};

// write defaults to false. AuthorizedClipboard pairs this request with its arguments and grant.
struct ClipboardRequest {
  std::string text;
  bool write = false;
  bool sensitive = false;

  static constexpr auto fields() {
    return std::tuple{field("text", &ClipboardRequest::text, kOmitEmpty),
                      field("write", &ClipboardRequest::write, kOmitEmpty),
                      field("sensitive", &ClipboardRequest::sensitive, kOmitEmpty)};
  }
};

// delivery, button and modifiers are the loosely spelled fields that NormalizeDelivery,
// NormalizeButton and NormalizeModifiers map to fixed names. Only kind is written without
// kOmitEmpty.
struct Action {
  std::string kind;
  ElementRef ref;
  std::string value;
  std::string key;
  std::string text;
  DeliveryMode delivery;
  std::string button;
  // NormalizeModifiers keeps order and duplicates, so {"cmd","command"} becomes two "cmd" entries.
  std::vector<std::string> modifiers;
  FrameID frameID;
  CoordinateSpace coordinateSpace;
  std::string windowID;
  // Optional, unlike the coordinates below, which are plain doubles that default to 0.
  std::optional<Bounds> frameBounds;
  // All four values start at zero. A caller therefore cannot tell an unset coordinate from an
  // explicit 0 by value alone.
  double x = 0, y = 0, x2 = 0, y2 = 0;
  double deltaX = 0, deltaY = 0;

  static constexpr auto fields() {
    return std::tuple{field("kind", &Action::kind),
                      field("ref", &Action::ref, kOmitEmpty),
                      field("value", &Action::value, kOmitEmpty),
                      field("key", &Action::key, kOmitEmpty),
                      field("text", &Action::text, kOmitEmpty),
                      field("delivery", &Action::delivery, kOmitEmpty),
                      field("button", &Action::button, kOmitEmpty),
                      field("modifiers", &Action::modifiers, kOmitEmpty),
                      field("frame_id", &Action::frameID, kOmitEmpty),
                      field("coordinate_space", &Action::coordinateSpace, kOmitEmpty),
                      field("window_id", &Action::windowID, kOmitEmpty),
                      field("frame_bounds", &Action::frameBounds, kOmitEmpty),
                      field("x", &Action::x, kOmitEmpty),
                      field("y", &Action::y, kOmitEmpty),
                      field("x2", &Action::x2, kOmitEmpty),
                      field("y2", &Action::y2, kOmitEmpty),
                      field("delta_x", &Action::deltaX, kOmitEmpty),
                      field("delta_y", &Action::deltaY, kOmitEmpty)};
  }
};

// Bundles an action with its arguments and the grant that approves it. ApprovalArgumentsDigest
// turns an arguments text into the ArgsHash type a grant's argsHash holds.
struct AuthorizedAction {
  Action action;
  Raw arguments;
  ApprovalGrant grant;

  static constexpr auto fields() {
    return std::tuple{field("action", &AuthorizedAction::action),
                      field("arguments", &AuthorizedAction::arguments),
                      field("grant", &AuthorizedAction::grant)};
  }
};

// The clipboard counterpart of AuthorizedAction, with the same arguments and grant pair.
struct AuthorizedClipboard {
  ClipboardRequest request;
  Raw arguments;
  ApprovalGrant grant;

  static constexpr auto fields() {
    return std::tuple{field("request", &AuthorizedClipboard::request),
                      field("arguments", &AuthorizedClipboard::arguments),
                      field("grant", &AuthorizedClipboard::grant)};
  }
};

// ---- results ----

struct Display {
  // scale defaults to 0. id and bounds carry no kOmitEmpty.
  std::string id;
  std::string name;
  Bounds bounds;
  bool primary = false;
  double scale = 0;

  static constexpr auto fields() {
    return std::tuple{field("id", &Display::id), field("name", &Display::name, kOmitEmpty),
                      field("bounds", &Display::bounds),
                      field("primary", &Display::primary, kOmitEmpty),
                      field("scale", &Display::scale, kOmitEmpty)};
  }
};

// id, app and title carry no kOmitEmpty; focused and the optional bounds do.
struct Window {
  std::string id;
  std::string app;
  std::string title;
  bool focused = false;
  std::optional<Bounds> bounds;

  static constexpr auto fields() {
    return std::tuple{field("id", &Window::id), field("app", &Window::app),
                      field("title", &Window::title),
                      field("focused", &Window::focused, kOmitEmpty),
                      field("bounds", &Window::bounds, kOmitEmpty)};
  }
};

// pid defaults to 0 and carries kOmitEmpty, as owner does.
struct Application {
  std::string name;
  int64_t pid = 0;
  std::string owner;

  static constexpr auto fields() {
    return std::tuple{field("name", &Application::name),
                      field("pid", &Application::pid, kOmitEmpty),
                      field("owner", &Application::owner, kOmitEmpty)};
  }
};

// frame, width, height and scope carry no kOmitEmpty. The source sizes, window_id, artifact,
// target and bounds do.
struct Screenshot {
  std::string windowID;
  FrameID frame;
  int64_t width = 0, height = 0;
  int64_t sourceWidth = 0, sourceHeight = 0;
  std::string scope;
  std::string artifact;
  std::string target;
  std::optional<Bounds> bounds;

  static constexpr auto fields() {
    return std::tuple{field("window_id", &Screenshot::windowID, kOmitEmpty),
                      field("frame", &Screenshot::frame),
                      field("width", &Screenshot::width),
                      field("height", &Screenshot::height),
                      field("source_width", &Screenshot::sourceWidth, kOmitEmpty),
                      field("source_height", &Screenshot::sourceHeight, kOmitEmpty),
                      field("scope", &Screenshot::scope),
                      field("artifact", &Screenshot::artifact, kOmitEmpty),
                      field("target", &Screenshot::target, kOmitEmpty),
                      field("bounds", &Screenshot::bounds, kOmitEmpty)};
  }
};

// The result of the screenshot method: the PNG in base64 and the record describing it.
struct ScreenshotResult {
  // base64 grows the PNG by a third: 300 bytes become 400 characters.
  std::string pngB64;
  Screenshot screenshot;
  static constexpr auto fields() {
    return std::tuple{field("png_b64", &ScreenshotResult::pngB64),
                      field("screenshot", &ScreenshotResult::screenshot)};
  }
};

// ref, role and name carry no kOmitEmpty. The optional bounds is declared and keyed first.
struct Element {
  std::optional<Bounds> bounds;
  ElementRef ref;
  std::string role;
  std::string name;
  std::string value;
  std::string checked;
  std::vector<std::string> actions;
  // protected_ has a trailing underscore because protected is a C++ keyword. Its wire key is plain
  // "protected".
  bool enabled = false, editable = false, selected = false, focused = false, protected_ = false;

  static constexpr auto fields() {
    return std::tuple{field("bounds", &Element::bounds, kOmitEmpty),
                      field("ref", &Element::ref),
                      field("role", &Element::role),
                      field("name", &Element::name),
                      field("value", &Element::value, kOmitEmpty),
                      field("checked", &Element::checked, kOmitEmpty),
                      field("actions", &Element::actions, kOmitEmpty),
                      field("enabled", &Element::enabled, kOmitEmpty),
                      field("editable", &Element::editable, kOmitEmpty),
                      field("selected", &Element::selected, kOmitEmpty),
                      field("focused", &Element::focused, kOmitEmpty),
                      field("protected", &Element::protected_, kOmitEmpty)};
  }
};

// embed puts the Element's own keys into this record next to the detail keys. That is how the two
// "actions" keys collide, as the note on actions says.
struct ElementDetail {
  Element element;
  std::string nativeRole;
  std::string description;
  std::optional<Bounds> fixedBounds;
  // Each attribute is a list of strings.
  std::vector<std::vector<std::string>> attributes;
  std::vector<std::string> actions;  // the one written and read; element.actions is shadowed
  std::vector<Element> children;
  std::optional<Element> parent;
  // childCount defaults to 0.
  int64_t childCount = 0;

  static constexpr auto fields() {
    return std::tuple{embed(&ElementDetail::element),
                      field("native_role", &ElementDetail::nativeRole, kOmitEmpty),
                      field("description", &ElementDetail::description, kOmitEmpty),
                      field("fixed_bounds", &ElementDetail::fixedBounds, kOmitEmpty),
                      field("attributes", &ElementDetail::attributes, kOmitEmpty),
                      field("actions", &ElementDetail::actions, kOmitEmpty),
                      field("children", &ElementDetail::children, kOmitEmpty),
                      field("parent", &ElementDetail::parent, kOmitEmpty),
                      field("child_count", &ElementDetail::childCount, kOmitEmpty)};
  }
};

// state, platform and elements carry no kOmitEmpty. fullRef is written under the key
// "full_artifact".
struct Observation {
  DesktopStateID state;
  std::string platform;
  std::string focusedApp;
  std::string window;
  // A List<Element>, unlike the std::vector used for children in ElementDetail.
  List<Element> elements;
  bool truncated = false;
  std::string fullRef;

  static constexpr auto fields() {
    return std::tuple{field("state", &Observation::state),
                      field("platform", &Observation::platform),
                      field("focused_app", &Observation::focusedApp, kOmitEmpty),
                      field("window", &Observation::window, kOmitEmpty),
                      field("elements", &Observation::elements),
                      field("truncated", &Observation::truncated, kOmitEmpty),
                      field("full_artifact", &Observation::fullRef, kOmitEmpty)};
  }
};

// Three lists of strings plus three flags. Like Observation, fullRef travels as "full_artifact".
struct StateDiff {
  std::vector<std::string> added, removed, changed;
  bool focusChanged = false, windowChanged = false, truncated = false;
  std::string fullRef;

  static constexpr auto fields() {
    return std::tuple{field("added", &StateDiff::added, kOmitEmpty),
                      field("removed", &StateDiff::removed, kOmitEmpty),
                      field("changed", &StateDiff::changed, kOmitEmpty),
                      field("focus_changed", &StateDiff::focusChanged, kOmitEmpty),
                      field("window_changed", &StateDiff::windowChanged, kOmitEmpty),
                      field("truncated", &StateDiff::truncated, kOmitEmpty),
                      field("full_artifact", &StateDiff::fullRef, kOmitEmpty)};
  }
};

// outcome, ok and verified carry no kOmitEmpty. error is plain text here, not a HelperError.
struct ActionResult {
  // An optional Action record, keyed "pointer".
  std::optional<Action> pointer;
  std::optional<StateDiff> diff;
  Outcome outcome;
  DesktopStateID stateBefore, stateAfter;
  std::string error;
  bool ok = false;
  bool verified = false;
  bool focusChanged = false;

  static constexpr auto fields() {
    return std::tuple{field("pointer", &ActionResult::pointer, kOmitEmpty),
                      field("diff", &ActionResult::diff, kOmitEmpty),
                      field("outcome", &ActionResult::outcome),
                      field("state_before", &ActionResult::stateBefore, kOmitEmpty),
                      field("state_after", &ActionResult::stateAfter, kOmitEmpty),
                      field("error", &ActionResult::error, kOmitEmpty),
                      field("ok", &ActionResult::ok),
                      field("verified", &ActionResult::verified),
                      field("focus_changed", &ActionResult::focusChanged, kOmitEmpty)};
  }
};

// All three keys carry kOmitEmpty; redacted and length default to false and 0.
struct ClipboardResult {
  std::string text;
  bool redacted = false;
  int64_t length = 0;

  static constexpr auto fields() {
    return std::tuple{field("text", &ClipboardResult::text, kOmitEmpty),
                      field("redacted", &ClipboardResult::redacted, kOmitEmpty),
                      field("length", &ClipboardResult::length, kOmitEmpty)};
  }
};

// Holds more than twenty capability flags and texts. Only the three permission texts,
// display_server, delivery_modes and desktop carry kOmitEmpty.
struct Capabilities {
  std::string backend;
  std::string displayServer;
  bool capture = false;
  bool input = false;
  bool ax = false;
  bool backgroundWindowInput = false;
  // DeliveryModeNames({kForeground, kBackground}) yields {"foreground", "background"}.
  // SupportsDelivery then looks for an exact match here.
  std::vector<std::string> deliveryModes;
  std::string capturePermission;
  std::string inputPermission;
  std::string axPermission;
  int64_t displayCount = 0;
  bool accessibility = false;
  bool windowCapture = false;
  bool screenCapture = false;
  bool semanticActions = false;
  bool keyboard = false;
  bool pointer = false;
  bool scroll = false;
  bool drag = false;
  bool clipboardRead = false;
  bool clipboardWrite = false;
  bool backgroundInput = false;
  bool visionFallback = false;
  std::string desktop;

  // Is `mode` one of deliveryModes (exact comparison)?
  bool SupportsDelivery(std::string_view mode) const;

  // The alias C only shortens the member pointers below.
  static constexpr auto fields() {
    using C = Capabilities;
    return std::tuple{field("backend", &C::backend),
                      field("display_server", &C::displayServer, kOmitEmpty),
                      field("capture", &C::capture),
                      field("input", &C::input),
                      field("ax", &C::ax),
                      field("background_window_input", &C::backgroundWindowInput),
                      field("delivery_modes", &C::deliveryModes, kOmitEmpty),
                      field("capture_permission", &C::capturePermission, kOmitEmpty),
                      field("input_permission", &C::inputPermission, kOmitEmpty),
                      field("ax_permission", &C::axPermission, kOmitEmpty),
                      field("display_count", &C::displayCount),
                      field("accessibility", &C::accessibility),
                      field("window_capture", &C::windowCapture),
                      field("screen_capture", &C::screenCapture),
                      field("semantic_actions", &C::semanticActions),
                      field("keyboard", &C::keyboard),
                      field("pointer", &C::pointer),
                      field("scroll", &C::scroll),
                      field("drag", &C::drag),
                      field("clipboard_read", &C::clipboardRead),
                      field("clipboard_write", &C::clipboardWrite),
                      field("background_input", &C::backgroundInput),
                      field("vision_fallback", &C::visionFallback),
                      field("desktop", &C::desktop, kOmitEmpty)};
  }
};

// Five permission texts plus detail. Only accessibility and screen_capture carry no kOmitEmpty.
struct Permissions {
  PermissionState accessibility;
  PermissionState screenCapture;
  PermissionState inputControl;
  PermissionState clipboardRead;
  PermissionState clipboardWrite;
  std::string detail;

  static constexpr auto fields() {
    using P = Permissions;
    return std::tuple{field("accessibility", &P::accessibility),
                      field("screen_capture", &P::screenCapture),
                      field("input_control", &P::inputControl, kOmitEmpty),
                      field("clipboard_read", &P::clipboardRead, kOmitEmpty),
                      field("clipboard_write", &P::clipboardWrite, kOmitEmpty),
                      field("detail", &P::detail, kOmitEmpty)};
  }
};

}  // namespace qel::contract
