// The records that cross the launch transport and the private socket, each declaring its JSON
// keys once, in wire order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/codec.h"

namespace qel::contract {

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
  Bytes secret;
  std::string session_id;
  uint64_t generation = 0;

  static constexpr auto fields() {
    return std::tuple{field("secret", &LaunchBootstrap::secret),
                      field("session_id", &LaunchBootstrap::session_id),
                      field("generation", &LaunchBootstrap::generation)};
  }
};

// ---- envelope ----

struct Request {
  int64_t version = 0;
  std::string request_id;
  std::string session_id;
  uint64_t generation = 0;
  std::string method;
  Raw params;

  static constexpr auto fields() {
    return std::tuple{field("version", &Request::version),
                      field("request_id", &Request::request_id),
                      field("session_id", &Request::session_id, kOmitEmpty),
                      field("generation", &Request::generation, kOmitEmpty),
                      field("method", &Request::method),
                      field("params", &Request::params, kOmitEmpty)};
  }
};

struct Response {
  std::string request_id;
  Raw result;
  std::optional<HelperError> error;

  static constexpr auto fields() {
    return std::tuple{field("request_id", &Response::request_id),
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
  std::string approval_id;
  std::string session_id;
  uint64_t generation = 0;
  std::string tool_call_id;
  ArgsHash args_hash{};
  RiskLevel risk;
  Time expires_at;
  Bytes proof;

  static constexpr auto fields() {
    return std::tuple{field("approval_id", &ApprovalGrant::approval_id),
                      field("session_id", &ApprovalGrant::session_id),
                      field("generation", &ApprovalGrant::generation),
                      field("tool_call_id", &ApprovalGrant::tool_call_id),
                      field("args_hash", &ApprovalGrant::args_hash),
                      field("risk", &ApprovalGrant::risk),
                      field("expires_at", &ApprovalGrant::expires_at),
                      field("proof", &ApprovalGrant::proof)};
  }
};

// ---- queries and options ----

struct Bounds {
  double x = 0, y = 0, w = 0, h = 0;

  static constexpr auto fields() {
    return std::tuple{field("x", &Bounds::x), field("y", &Bounds::y), field("w", &Bounds::w),
                      field("h", &Bounds::h)};
  }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Target {
  std::string kind;
  std::string app_name;
  std::string title;
  std::string window_id;
  std::string display_id;
  int64_t display = 0;

  static constexpr auto fields() {
    return std::tuple{field("kind", &Target::kind),
                      field("app_name", &Target::app_name, kOmitEmpty),
                      field("title", &Target::title, kOmitEmpty),
                      field("window_id", &Target::window_id, kOmitEmpty),
                      field("display_id", &Target::display_id, kOmitEmpty),
                      field("display", &Target::display, kOmitEmpty)};
  }
};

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

struct ObserveOptions {
  int64_t max_nodes = 0;
  int64_t max_depth = 0;
  bool spill = false;

  static constexpr auto fields() {
    return std::tuple{field("max_nodes", &ObserveOptions::max_nodes, kOmitEmpty),
                      field("max_depth", &ObserveOptions::max_depth, kOmitEmpty),
                      field("spill", &ObserveOptions::spill, kOmitEmpty)};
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

struct ScreenshotOptions {
  std::string scope;

  static constexpr auto fields() {
    return std::tuple{field("scope", &ScreenshotOptions::scope, kOmitEmpty)};
  }
};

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

struct Action {
  std::string kind;
  ElementRef ref;
  std::string value;
  std::string key;
  std::string text;
  DeliveryMode delivery;
  std::string button;
  std::vector<std::string> modifiers;
  FrameID frame_id;
  CoordinateSpace coordinate_space;
  std::string window_id;
  std::optional<Bounds> frame_bounds;
  double x = 0, y = 0, x2 = 0, y2 = 0;
  double delta_x = 0, delta_y = 0;

  static constexpr auto fields() {
    return std::tuple{field("kind", &Action::kind),
                      field("ref", &Action::ref, kOmitEmpty),
                      field("value", &Action::value, kOmitEmpty),
                      field("key", &Action::key, kOmitEmpty),
                      field("text", &Action::text, kOmitEmpty),
                      field("delivery", &Action::delivery, kOmitEmpty),
                      field("button", &Action::button, kOmitEmpty),
                      field("modifiers", &Action::modifiers, kOmitEmpty),
                      field("frame_id", &Action::frame_id, kOmitEmpty),
                      field("coordinate_space", &Action::coordinate_space, kOmitEmpty),
                      field("window_id", &Action::window_id, kOmitEmpty),
                      field("frame_bounds", &Action::frame_bounds, kOmitEmpty),
                      field("x", &Action::x, kOmitEmpty),
                      field("y", &Action::y, kOmitEmpty),
                      field("x2", &Action::x2, kOmitEmpty),
                      field("y2", &Action::y2, kOmitEmpty),
                      field("delta_x", &Action::delta_x, kOmitEmpty),
                      field("delta_y", &Action::delta_y, kOmitEmpty)};
  }
};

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

struct Screenshot {
  std::string window_id;
  FrameID frame;
  int64_t width = 0, height = 0;
  int64_t source_width = 0, source_height = 0;
  std::string scope;
  std::string artifact;
  std::string target;
  std::optional<Bounds> bounds;

  static constexpr auto fields() {
    return std::tuple{field("window_id", &Screenshot::window_id, kOmitEmpty),
                      field("frame", &Screenshot::frame),
                      field("width", &Screenshot::width),
                      field("height", &Screenshot::height),
                      field("source_width", &Screenshot::source_width, kOmitEmpty),
                      field("source_height", &Screenshot::source_height, kOmitEmpty),
                      field("scope", &Screenshot::scope),
                      field("artifact", &Screenshot::artifact, kOmitEmpty),
                      field("target", &Screenshot::target, kOmitEmpty),
                      field("bounds", &Screenshot::bounds, kOmitEmpty)};
  }
};

// The result of the screenshot method: the PNG in base64 and the record describing it.
struct ScreenshotResult {
  std::string png_b64;
  Screenshot screenshot;
  static constexpr auto fields() {
    return std::tuple{field("png_b64", &ScreenshotResult::png_b64),
                      field("screenshot", &ScreenshotResult::screenshot)};
  }
};

struct Element {
  std::optional<Bounds> bounds;
  ElementRef ref;
  std::string role;
  std::string name;
  std::string value;
  std::string checked;
  std::vector<std::string> actions;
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

struct ElementDetail {
  Element element;
  std::string native_role;
  std::string description;
  std::optional<Bounds> fixed_bounds;
  std::vector<std::vector<std::string>> attributes;
  std::vector<std::string> actions;  // the one written and read; element.actions is shadowed
  std::vector<Element> children;
  std::optional<Element> parent;
  int64_t child_count = 0;

  static constexpr auto fields() {
    return std::tuple{embed(&ElementDetail::element),
                      field("native_role", &ElementDetail::native_role, kOmitEmpty),
                      field("description", &ElementDetail::description, kOmitEmpty),
                      field("fixed_bounds", &ElementDetail::fixed_bounds, kOmitEmpty),
                      field("attributes", &ElementDetail::attributes, kOmitEmpty),
                      field("actions", &ElementDetail::actions, kOmitEmpty),
                      field("children", &ElementDetail::children, kOmitEmpty),
                      field("parent", &ElementDetail::parent, kOmitEmpty),
                      field("child_count", &ElementDetail::child_count, kOmitEmpty)};
  }
};

struct Observation {
  DesktopStateID state;
  std::string platform;
  std::string focused_app;
  std::string window;
  List<Element> elements;
  bool truncated = false;
  std::string full_ref;

  static constexpr auto fields() {
    return std::tuple{field("state", &Observation::state),
                      field("platform", &Observation::platform),
                      field("focused_app", &Observation::focused_app, kOmitEmpty),
                      field("window", &Observation::window, kOmitEmpty),
                      field("elements", &Observation::elements),
                      field("truncated", &Observation::truncated, kOmitEmpty),
                      field("full_artifact", &Observation::full_ref, kOmitEmpty)};
  }
};

struct StateDiff {
  std::vector<std::string> added, removed, changed;
  bool focus_changed = false, window_changed = false, truncated = false;
  std::string full_ref;

  static constexpr auto fields() {
    return std::tuple{field("added", &StateDiff::added, kOmitEmpty),
                      field("removed", &StateDiff::removed, kOmitEmpty),
                      field("changed", &StateDiff::changed, kOmitEmpty),
                      field("focus_changed", &StateDiff::focus_changed, kOmitEmpty),
                      field("window_changed", &StateDiff::window_changed, kOmitEmpty),
                      field("truncated", &StateDiff::truncated, kOmitEmpty),
                      field("full_artifact", &StateDiff::full_ref, kOmitEmpty)};
  }
};

struct ActionResult {
  std::optional<Action> pointer;
  std::optional<StateDiff> diff;
  Outcome outcome;
  DesktopStateID state_before, state_after;
  std::string error;
  bool ok = false;
  bool verified = false;
  bool focus_changed = false;

  static constexpr auto fields() {
    return std::tuple{field("pointer", &ActionResult::pointer, kOmitEmpty),
                      field("diff", &ActionResult::diff, kOmitEmpty),
                      field("outcome", &ActionResult::outcome),
                      field("state_before", &ActionResult::state_before, kOmitEmpty),
                      field("state_after", &ActionResult::state_after, kOmitEmpty),
                      field("error", &ActionResult::error, kOmitEmpty),
                      field("ok", &ActionResult::ok),
                      field("verified", &ActionResult::verified),
                      field("focus_changed", &ActionResult::focus_changed, kOmitEmpty)};
  }
};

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

struct Capabilities {
  std::string backend;
  std::string display_server;
  bool capture = false;
  bool input = false;
  bool ax = false;
  bool background_window_input = false;
  std::vector<std::string> delivery_modes;
  std::string capture_permission;
  std::string input_permission;
  std::string ax_permission;
  int64_t display_count = 0;
  bool accessibility = false;
  bool window_capture = false;
  bool screen_capture = false;
  bool semantic_actions = false;
  bool keyboard = false;
  bool pointer = false;
  bool scroll = false;
  bool drag = false;
  bool clipboard_read = false;
  bool clipboard_write = false;
  bool background_input = false;
  bool vision_fallback = false;
  std::string desktop;

  // Is `mode` one of delivery_modes (exact comparison)?
  bool SupportsDelivery(std::string_view mode) const;

  static constexpr auto fields() {
    using C = Capabilities;
    return std::tuple{field("backend", &C::backend),
                      field("display_server", &C::display_server, kOmitEmpty),
                      field("capture", &C::capture),
                      field("input", &C::input),
                      field("ax", &C::ax),
                      field("background_window_input", &C::background_window_input),
                      field("delivery_modes", &C::delivery_modes, kOmitEmpty),
                      field("capture_permission", &C::capture_permission, kOmitEmpty),
                      field("input_permission", &C::input_permission, kOmitEmpty),
                      field("ax_permission", &C::ax_permission, kOmitEmpty),
                      field("display_count", &C::display_count),
                      field("accessibility", &C::accessibility),
                      field("window_capture", &C::window_capture),
                      field("screen_capture", &C::screen_capture),
                      field("semantic_actions", &C::semantic_actions),
                      field("keyboard", &C::keyboard),
                      field("pointer", &C::pointer),
                      field("scroll", &C::scroll),
                      field("drag", &C::drag),
                      field("clipboard_read", &C::clipboard_read),
                      field("clipboard_write", &C::clipboard_write),
                      field("background_input", &C::background_input),
                      field("vision_fallback", &C::vision_fallback),
                      field("desktop", &C::desktop, kOmitEmpty)};
  }
};

struct Permissions {
  PermissionState accessibility;
  PermissionState screen_capture;
  PermissionState input_control;
  PermissionState clipboard_read;
  PermissionState clipboard_write;
  std::string detail;

  static constexpr auto fields() {
    using P = Permissions;
    return std::tuple{field("accessibility", &P::accessibility),
                      field("screen_capture", &P::screen_capture),
                      field("input_control", &P::input_control, kOmitEmpty),
                      field("clipboard_read", &P::clipboard_read, kOmitEmpty),
                      field("clipboard_write", &P::clipboard_write, kOmitEmpty),
                      field("detail", &P::detail, kOmitEmpty)};
  }
};

}  // namespace qel::contract
