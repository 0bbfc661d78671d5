/*
 * Holds the tool table that tools/list publishes and tools/call dispatches on, and checks a call's
 * arguments against it. Each tool is a body that turns checked arguments into one or two helper
 * requests, and the helper's answer into an MCP tool result. Pointer tools go through the shared
 * FrameBook: screenshot records each image's size and the screen rectangle it shows, and click,
 * drag, scroll and element_at use it to map image pixels back to screen pixels. A body's
 * ToolOutcome is either a JSON-RPC error, with rpcError set for bad arguments, or result text that
 * the server writes followed by middle and tail. A helper failure becomes a result with isError
 * true.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "contract/codec.h"
#include "foundation/format.h"
#include "mcp/rpc.h"

namespace qel::mcp {
namespace {

using json::Value;
using Kind = json::Value::Kind;

Value str(std::string s) {
  return Value::string(std::move(s));
}

// A value that fmt::jsonNumber cannot write becomes the number 0.
Value num(double d) {
  // Arguments were checked finite, and the mapped points stay so.
  return Value::number(fmt::jsonNumber(d).value_or("0"));
}

// Members are written out in the order given here, which is the order the helper and the client
// see.
Value obj(std::vector<json::Member> members) {
  Value v = Value::object();
  v.members = std::move(members);
  return v;
}

// The result object of a tool that answers with text and, when given, structured content.
std::string resultText(std::string_view text, const std::string* structured, bool isError) {
  // The structured text is inserted as it is, so it must already be JSON; every result carries
  // isError, either false or true.
  std::string out = "{\"content\":[{\"type\":\"text\",\"text\":";
  json::writeString(out, text);
  out += "}]";
  if (structured != nullptr) {
    out += ",\"structuredContent\":";
    out += *structured;
  }
  out += isError ? ",\"isError\":true}" : ",\"isError\":false}";
  return out;
}

// rpcError 0 means a JSON-RPC result whose text is the whole tool result object.
ToolOutcome ok(std::string text, const std::string* structured) {
  return ToolOutcome{0, {}, resultText(text, structured, false)};
}

// The failure goes inside a successful JSON-RPC result with isError true, so the model reads it as
// the tool's own answer rather than as a protocol error.
ToolOutcome toolError(std::string_view text) {
  return ToolOutcome{0, {}, resultText(text, nullptr, true)};
}

// Only argument problems become JSON-RPC errors, with -32602, the message and no result text.
ToolOutcome argError(std::string message) {
  return ToolOutcome{rpc::kInvalidParams, std::move(message), {}};
}

// A helper call whose whole result is the structured content (and, as JSON, the text).
ToolOutcome passThrough(const ToolCall& c, std::string_view method, const Value& params) {
  // A transport failure and an error in the helper's answer both become tool errors. Otherwise the
  // helper's result text serves as both the text content and the structured content.
  Result<contract::Response> r = c.helper(method, params);
  if (!r.ok()) return toolError("the helper could not be reached: " + r.error().text());
  if (r->error) return toolError(r->error->text());
  return ok(r->result.text, &r->result.text);
}

// An element's answer, with the element's place in the latest screenshot's pixels added as
// `screenshot_bounds` (frame, x, y, w, h; the part inside the image) when there is a screenshot
// and the element shows in it: `fixed_bounds` are screen pixels, which a model must not click
// at after a scaled screenshot.
ToolOutcome elementPassThrough(const ToolCall& c, std::string_view method, const Value& params) {
  Result<contract::Response> r = c.helper(method, params);
  if (!r.ok()) return toolError("the helper could not be reached: " + r.error().text());
  if (r->error) return toolError(r->error->text());
  Result<Value> v = json::parseFirst(r->result.text);
  bool known = true;
  std::string frameID;
  // An empty id asks for the latest screenshot. known is not consulted, since Get always reports
  // an empty id as found.
  std::optional<Frame> f = c.frames().Get("", &known, &frameID);
  const Value* b = v.ok() ? v->find("fixed_bounds") : nullptr;
  // The answer goes out unchanged if it is not JSON, has no fixed_bounds, or there is no
  // screenshot covering a positive screen size.
  if (b == nullptr || !f || f->w <= 0 || f->h <= 0) return ok(r->result.text, &r->result.text);
  // A missing or non-numeric bound reads as 0.
  auto field = [&](const char* k) {
    const Value* n = b->find(k);
    return n != nullptr && n->kind == Kind::kNumber ? std::strtod(n->text.c_str(), nullptr) : 0.0;
  };
  // These are image pixels per screen pixel. Example: a 1568-pixel-wide image of a 3136-pixel-wide
  // area at x=0 gives sx=0.5. Then fixed_bounds x=100, w=40 give left=50 and right=70, so
  // screenshot_bounds has x=50 and w=20.
  double sx = static_cast<double>(f->width) / f->w, sy = static_cast<double>(f->height) / f->h;
  // Each edge is rounded and clamped to the image, so only the part of the element inside the
  // image is described.
  double left = std::max(0.0, std::round((field("x") - f->x) * sx));
  double top = std::max(0.0, std::round((field("y") - f->y) * sy));
  double right =
      std::min(static_cast<double>(f->width), std::round((field("x") + field("w") - f->x) * sx));
  double bottom =
      std::min(static_cast<double>(f->height), std::round((field("y") + field("h") - f->y) * sy));
  // No part of the element lies in the image, so no screenshot_bounds are added.
  if (right <= left || bottom <= top) return ok(r->result.text, &r->result.text);
  v->members.push_back({"screenshot_bounds", obj({{"frame", str(frameID)},
                                                  {"x", num(left)},
                                                  {"y", num(top)},
                                                  {"w", num(right - left)},
                                                  {"h", num(bottom - top)}})});
  std::string text = json::toString(*v);
  return ok(text, &text);
}

// The helper's answer, or the tool's failure.
Result<Value> helperValue(const ToolCall& c, std::string_view method, const Value& params,
                          ToolOutcome* failed) {
  // On failure *failed is set to the tool error to return and an error comes back, so a caller
  // only checks ok() and returns *failed. A result that is not JSON fails the same way.
  Result<contract::Response> r = c.helper(method, params);
  if (!r.ok()) {
    *failed = toolError("the helper could not be reached: " + r.error().text());
    return r.error();
  }
  if (r->error) {
    *failed = toolError(r->error->text());
    return Error::make(r->error->text());
  }
  Result<Value> v = json::parseFirst(r->result.text);
  if (!v.ok()) *failed = toolError("the helper's answer is not JSON: " + v.error().text());
  return v;
}

// The same text that num writes, for use inside error and summary messages.
std::string fmtNum(double d) {
  return num(d).text;
}

// ---- coordinates ----

struct Point {
  double x, y;
};

// Maps a point given in the pixels of a screenshot to the screen. Before any screenshot the
// point is taken as screen pixels.
struct Mapped {
  std::string frame;  // the frame the point belongs to, for the helper's frame_id
  std::vector<Point> points;
  // Empty when every point was mapped; otherwise the message for argError.
  std::string error;
};

// The frame argument names a screenshot, and an empty id resolves to the latest. A named frame
// this session no longer holds is an error, while having no screenshot at all leaves the points as
// screen pixels. Each point must lie within [0, width) by [0, height) of the image. It maps as
// frame origin plus pixel times screen size over image size: for a frame at (1920, 0), 2560 screen
// pixels wide in a 1280-pixel image, x=640 maps to 1920 + 640*2 = 3200.
Mapped mapPoints(const ToolCall& c, const std::vector<std::pair<const char*, const char*>>& names) {
  Mapped m;
  bool found = true;
  std::string wanted = c.str("frame");
  std::optional<Frame> f = c.frames().Get(wanted, &found, &m.frame);
  if (!found) {
    m.error = "argument frame: no screenshot " + fmt::quote(wanted) + " in this session";
    return m;
  }
  for (auto [xn, yn] : names) {
    double x = c.num(xn), y = c.num(yn);
    if (!f) {
      m.points.push_back({x, y});
      continue;
    }
    // The first point outside the image refuses the whole call, and no point is sent.
    if (x < 0 || y < 0 || x >= static_cast<double>(f->width) ||
        y >= static_cast<double>(f->height)) {
      m.error = fmt::sprintf(
          "arguments %s, %s: point (%s, %s) is outside screenshot %s, which is "
          "%dx%d pixels",
          {std::string(xn), std::string(yn), fmtNum(x), fmtNum(y), m.frame, f->width, f->height});
      return m;
    }
    m.points.push_back({f->x + x * f->w / static_cast<double>(f->width),
                        f->y + y * f->h / static_cast<double>(f->height)});
  }
  // Without a screenshot the points are already screen pixels, and the helper is told so through
  // the name "screen".
  if (m.frame.empty()) m.frame = "screen";
  return m;
}

// window_id is sent only when given. delivery is "background" only when background is true, and
// "foreground" otherwise.
void addDelivery(const ToolCall& c, Value& action) {
  if (c.has("window_id")) action.members.push_back({"window_id", str(c.str("window_id"))});
  action.members.push_back({"delivery", str(c.flag("background") ? "background" : "foreground")});
}

// The helper's act method takes the action under "action"; the server adds this call's arguments
// to the params before sending them.
ToolOutcome act(const ToolCall& c, Value action) {
  return passThrough(c, "act", obj({{"action", std::move(action)}}));
}

// ---- tool bodies ----

ToolOutcome screenshot(const ToolCall& c) {
  // With window_id the target is that window; display_id is still passed along when both are
  // given.
  Value target = obj({{"kind", str(c.has("window_id") ? "window" : "display")}});
  if (c.has("window_id")) target.members.push_back({"window_id", str(c.str("window_id"))});
  if (c.has("display_id")) target.members.push_back({"display_id", str(c.str("display_id"))});
  Value options = Value::object();
  // max_edge bounds both sides with the same value, 1568 by default. 0, the lowest value allowed,
  // sends no limit and keeps the captured size.
  int64_t edge = c.integer("max_edge", 1568);
  if (edge > 0) {
    options.members.push_back({"max_width", Value::number(std::to_string(edge))});
    options.members.push_back({"max_height", Value::number(std::to_string(edge))});
  }
  // CheckArguments has already required x, y, width and height, so each find below returns a
  // member; width and height are renamed w and h for the helper.
  if (const Value* r = c.args().find("region"); r != nullptr) {
    options.members.push_back({"region", obj({{"x", *r->find("x")},
                                              {"y", *r->find("y")},
                                              {"w", *r->find("width")},
                                              {"h", *r->find("height")}})});
  }
  Value params = obj({{"target", std::move(target)}});
  if (!options.members.empty()) params.members.push_back({"options", std::move(options)});
  Result<contract::Response> r = c.helper("screenshot", params);
  if (!r.ok()) return toolError("the helper could not be reached: " + r.error().text());
  if (r->error) return toolError(r->error->text());
  // The PNG is megabytes of base64, already checked as JSON when it arrived: it is located in
  // the helper's answer and copied once, into the reply, never decoded or scanned again. The
  // helper writes it first, and base64 holds no quote or backslash.
  std::string_view result = r->result.text;
  std::string_view png;
  json::Value rest;
  constexpr std::string_view kHead = "{\"png_b64\":\"";
  // Fast path: the answer starts with the PNG member, and end is the quote that closes its base64
  // text.
  size_t end = result.starts_with(kHead) ? result.find('"', kHead.size()) : std::string_view::npos;
  if (end != std::string_view::npos &&
      result.substr(kHead.size(), end - kHead.size()).find('\\') == std::string_view::npos) {
    // png keeps both quotes. With 4 characters of base64, the opening quote sits at 11 and end is
    // 16, so the view covers the 6 bytes from 11 through 16.
    png = result.substr(kHead.size() - 1, end - kHead.size() + 2);
    // end+2 skips the closing quote and the comma after it; a brace in front turns the remaining
    // members into an object of their own.
    Result<json::Value> v = json::parseFirst("{" + std::string(result.substr(end + 2)));
    if (!v.ok()) return toolError("the helper's answer is not JSON: " + v.error().text());
    rest = std::move(*v);
  } else {
    // Otherwise the general parser removes the member and returns its text, quotes included,
    // together with the rest of the answer.
    Result<json::WithoutMember> parts = json::parseWithoutMember(result, "png_b64");
    if (!parts.ok()) return toolError("the helper's answer is not JSON: " + parts.error().text());
    rest = std::move(parts->rest);
    if (parts->member) png = *parts->member;
  }
  const Value* shot = rest.find("screenshot");
  // Fewer than 2 bytes cannot be a quoted string, so there is no image.
  if (png.size() < 2 || shot == nullptr) return toolError("the helper's answer holds no image");
  Result<contract::Screenshot> rec = contract::decode<contract::Screenshot>(*shot);
  if (!rec.ok()) return toolError("the helper's screenshot record: " + rec.error().text());
  // Without bounds, the image is taken to cover an area at the origin with the source's size, or
  // with the image's own size when no source size is given.
  contract::Bounds b = rec->bounds ? *rec->bounds : contract::Bounds{};
  if (!rec->bounds) {
    b.w = static_cast<double>(rec->sourceWidth > 0 ? rec->sourceWidth : rec->width);
    b.h = static_cast<double>(rec->sourceHeight > 0 ? rec->sourceHeight : rec->height);
  }
  int64_t sw = rec->sourceWidth > 0 ? rec->sourceWidth : rec->width;
  int64_t sh = rec->sourceHeight > 0 ? rec->sourceHeight : rec->height;
  // Only images with a positive size are recorded, so mapPoints and elementPassThrough do not
  // divide by a zero image width or height.
  if (rec->width > 0 && rec->height > 0) {
    c.frames().Add(rec->frame, Frame{b.x, b.y, b.w, b.h, rec->width, rec->height});
  }
  Value structured =
      obj({{"frame", str(rec->frame)},
           {"width", Value::number(std::to_string(rec->width))},
           {"height", Value::number(std::to_string(rec->height))},
           {"source_width", Value::number(std::to_string(sw))},
           {"source_height", Value::number(std::to_string(sh))},
           {"bounds", obj({{"x", num(b.x)}, {"y", num(b.y)}, {"w", num(b.w)}, {"h", num(b.h)}})}});
  std::string text = fmt::sprintf(
      "Screenshot %s: %dx%d pixels of a %dx%d area at (%s, %s). Give click, drag, scroll and "
      "element_at coordinates in this image's pixels.",
      {rec->frame, rec->width, rec->height, sw, sh, fmtNum(b.x), fmtNum(b.y)});
  ToolOutcome out;
  // The reply is split in three parts. result ends at "data":, middle is the quoted base64 held in
  // kept, and tail holds the text item, structuredContent and isError. The server writes them one
  // after the other.
  out.result = "{\"content\":[{\"type\":\"image\",\"data\":";
  out.tail = ",\"mimeType\":\"image/png\"},{\"type\":\"text\",\"text\":";
  json::writeString(out.tail, text);
  out.tail += "}],\"structuredContent\":";
  json::write(out.tail, structured);
  out.tail += ",\"isError\":false}";
  // The view keeps pointing into the same bytes once the string is moved, as long as it is
  // moved rather than copied; the offset is taken before the move to be safe.
  size_t at = static_cast<size_t>(png.data() - r->result.text.data());
  size_t len = png.size();
  // kept owns the helper's bytes, so middle stays valid for as long as this ToolOutcome lives,
  // through the server's write.
  out.kept = std::move(r->result.text);
  out.middle = std::string_view(out.kept).substr(at, len);
  return out;
}

ToolOutcome click(const ToolCall& c) {
  Mapped m = mapPoints(c, {{"x", "y"}});
  if (!m.error.empty()) return argError(m.error);
  // frame_id names the screenshot the point was mapped from, or "screen" when there was none.
  Value action = obj({{"kind", str(c.flag("double") ? "double_click" : "click")},
                      {"button", str(c.str("button", "left"))},
                      {"frame_id", str(m.frame)},
                      {"x", num(m.points[0].x)},
                      {"y", num(m.points[0].y)}});
  // An empty modifiers list is left out of the action.
  if (const Value* mods = c.args().find("modifiers"); mods != nullptr && !mods->items.empty()) {
    action.members.push_back({"modifiers", *mods});
  }
  addDelivery(c, action);
  return act(c, std::move(action));
}

ToolOutcome drag(const ToolCall& c) {
  // Both ends are mapped from the same frame, and either one lying outside the image refuses the
  // drag.
  Mapped m = mapPoints(c, {{"x", "y"}, {"x2", "y2"}});
  if (!m.error.empty()) return argError(m.error);
  // A drag takes no window_id or background and is always sent as foreground input.
  Value action = obj({{"kind", str("drag")},
                      {"button", str(c.str("button", "left"))},
                      {"frame_id", str(m.frame)},
                      {"x", num(m.points[0].x)},
                      {"y", num(m.points[0].y)},
                      {"x2", num(m.points[1].x)},
                      {"y2", num(m.points[1].y)},
                      {"delivery", str("foreground")}});
  return act(c, std::move(action));
}

ToolOutcome scroll(const ToolCall& c) {
  Mapped m = mapPoints(c, {{"x", "y"}});
  if (!m.error.empty()) return argError(m.error);
  // The deltas are wheel steps, not pixels, so they are sent without mapping.
  Value action = obj({{"kind", str("scroll")},
                      {"frame_id", str(m.frame)},
                      {"x", num(m.points[0].x)},
                      {"y", num(m.points[0].y)},
                      {"delta_x", num(c.num("delta_x"))},
                      {"delta_y", num(c.num("delta_y"))},
                      {"delivery", str("foreground")}});
  return act(c, std::move(action));
}

ToolOutcome elementAt(const ToolCall& c) {
  Mapped m = mapPoints(c, {{"x", "y"}});
  if (!m.error.empty()) return argError(m.error);
  // The mapped point, already in screen pixels, goes with a display target and no frame_id.
  return elementPassThrough(c, "element_at",
                            obj({{"target", obj({{"kind", str("display")}})},
                                 {"x", num(m.points[0].x)},
                                 {"y", num(m.points[0].y)}}));
}

ToolOutcome typeText(const ToolCall& c) {
  // The text is sent as given, as a type action for the helper.
  Value action = obj({{"kind", str("type")}, {"text", str(c.str("text"))}});
  addDelivery(c, action);
  return act(c, std::move(action));
}

ToolOutcome key(const ToolCall& c) {
  // The chord string goes to the helper unparsed, under key.
  Value action = obj({{"kind", str("key")}, {"key", str(c.str("chord"))}});
  addDelivery(c, action);
  return act(c, std::move(action));
}

ToolOutcome windows(const ToolCall& c) {
  // Filters are sent only when given, so an empty object asks for every window.
  Value q = Value::object();
  if (c.has("app")) q.members.push_back({"app", str(c.str("app"))});
  if (c.has("title")) q.members.push_back({"title", str(c.str("title"))});
  return passThrough(c, "windows", q);
}

ToolOutcome apps(const ToolCall& c) {
  return passThrough(c, "apps", Value::object());
}

ToolOutcome displays(const ToolCall& c) {
  return passThrough(c, "displays", Value::object());
}

ToolOutcome capabilities(const ToolCall& c) {
  // Two helper requests run in sequence; the first one to fail becomes the tool's answer, and when
  // both succeed their answers are combined into one object.
  ToolOutcome failed;
  Result<Value> caps = helperValue(c, "capabilities", Value::object(), &failed);
  if (!caps.ok()) return failed;
  Result<Value> perms = helperValue(c, "permissions", Value::object(), &failed);
  if (!perms.ok()) return failed;
  std::string s = json::toString(obj({{"capabilities", *caps}, {"permissions", *perms}}));
  return ok(s, &s);
}

// One line per element: what a model needs to pick one and act on it.
std::string observationText(const Value& obs) {
  // A window line comes first when the answer names one. Example: an element with ref e3, role
  // button, name OK, enabled and focused true, and actions press and activate becomes e3 button
  // "OK" [focused] actions: press,activate.
  std::string out;
  if (const Value* w = obs.find("window"); w != nullptr && !w->text.empty()) {
    out += "window " + w->text;
    if (const Value* a = obs.find("focused_app"); a != nullptr && !a->text.empty()) {
      out += " of " + a->text;
    }
    out += "\n";
  }
  const Value* elements = obs.find("elements");
  size_t n = 0;
  if (elements != nullptr) {
    for (const Value& e : elements->items) {
      auto field = [&](const char* k) -> std::string {
        const Value* f = e.find(k);
        return f != nullptr ? f->text : "";
      };
      // Name and value are written as JSON strings, so quotes or line feeds inside them cannot
      // break the one-line-per-element form.
      out += field("ref") + " " + field("role");
      std::string name = field("name");
      if (!name.empty()) {
        out += " ";
        json::writeString(out, name);
      }
      std::string value = field("value");
      if (!value.empty()) {
        out += " value=";
        json::writeString(out, value);
      }
      std::string states;
      for (const char* s : {"focused", "selected", "editable", "protected"}) {
        const Value* f = e.find(s);
        if (f != nullptr && f->boolean) states += std::string(states.empty() ? "" : ",") + s;
      }
      // An element without enabled set to true, including one that lacks the member, is listed as
      // disabled.
      const Value* en = e.find("enabled");
      if (en == nullptr || !en->boolean) {
        states += std::string(states.empty() ? "" : ",") + "disabled";
      }
      std::string checked = field("checked");
      if (!checked.empty()) states += std::string(states.empty() ? "" : ",") + "checked=" + checked;
      if (!states.empty()) out += " [" + states + "]";
      if (const Value* acts = e.find("actions"); acts != nullptr && !acts->items.empty()) {
        out += " actions:";
        for (size_t i = 0; i < acts->items.size(); ++i) {
          out += (i == 0 ? " " : ",") + acts->items[i].text;
        }
      }
      out += "\n";
      ++n;
    }
  }
  // An empty or missing elements list still yields a line, so the text is never empty.
  if (n == 0) out += "no elements\n";
  if (const Value* t = obs.find("truncated"); t != nullptr && t->boolean) {
    out += "(truncated: raise max_nodes or max_depth to see more)\n";
  }
  return out;
}

ToolOutcome observe(const ToolCall& c) {
  Value target = Value::object();
  // window_id wins over app; with neither, the focused window is observed.
  if (c.has("window_id")) {
    target.members.push_back({"kind", str("window")});
    target.members.push_back({"window_id", str(c.str("window_id"))});
  } else if (c.has("app")) {
    target.members.push_back({"kind", str("window")});
    target.members.push_back({"app_name", str(c.str("app"))});
  } else {
    target.members.push_back({"kind", str("focused")});
  }
  Value options = Value::object();
  for (const char* k : {"max_nodes", "max_depth"}) {
    // The limits are copied as sent; CheckArguments has already required integers of at least 1.
    if (c.has(k)) options.members.push_back({k, *c.args().find(k)});
  }
  ToolOutcome failed;
  Result<Value> obs =
      helperValue(c, "observe", obj({{"target", target}, {"options", options}}), &failed);
  if (!obs.ok()) return failed;
  std::string s = json::toString(*obs);
  // The model reads the one-line-per-element text, while the helper's full answer goes out as
  // structured content.
  return ok(observationText(*obs), &s);
}

ToolOutcome element(const ToolCall& c) {
  // The query asks for the element's attributes, children and parent in one request.
  return elementPassThrough(c, "element",
                            obj({{"ref", str(c.str("ref"))},
                                 {"query", obj({{"attributes", Value::ofBool(true)},
                                                {"children", Value::ofBool(true)},
                                                {"parent", Value::ofBool(true)}})}}));
}

ToolOutcome focusedElement(const ToolCall& c) {
  return elementPassThrough(c, "focused_element", Value::object());
}

ToolOutcome actOnElement(const ToolCall& c) {
  std::string kind = c.str("kind");
  Value action = obj({{"ref", str(c.str("ref"))}});
  // set_text goes to the helper as a type action whose text is value. In both branches the kind is
  // inserted first among the members.
  if (kind == "set_text") {
    // Replaces the whole text of an editable element, without typing keys.
    action.members.insert(action.members.begin(), {"kind", str("type")});
    action.members.push_back({"text", str(c.str("value"))});
  } else {
    action.members.insert(action.members.begin(), {"kind", str(kind)});
    // Other kinds pass value only when one was given.
    if (c.has("value")) action.members.push_back({"value", str(c.str("value"))});
  }
  // Checked after the action is built but before anything is sent, so a refused call reaches no
  // helper.
  if ((kind == "set_text" || kind == "set_value") && !c.has("value")) {
    return argError("argument value is required when kind is " + kind);
  }
  return act(c, std::move(action));
}

ToolOutcome perform(const ToolCall& c) {
  // The action's name, as observe lists it, travels under value.
  return passThrough(c, "perform",
                     obj({{"action", obj({{"kind", str("perform")},
                                          {"ref", str(c.str("ref"))},
                                          {"value", str(c.str("action"))}})}}));
}

ToolOutcome clipboardRead(const ToolCall& c) {
  // An empty request reads the clipboard; a request with text and write set to true replaces its
  // contents.
  return passThrough(c, "clipboard", obj({{"request", Value::object()}}));
}

ToolOutcome clipboardWrite(const ToolCall& c) {
  return passThrough(
      c, "clipboard",
      obj({{"request", obj({{"text", str(c.str("text"))}, {"write", Value::ofBool(true)}})}}));
}

// ---- the table ----

const char* kWindowArg = "window id (from the windows tool) to aim at";
// Shared descriptions of window_id and background, used by click, type_text and key.
const char* kBackgroundArg =
    "deliver to window_id only, without moving the real pointer or keyboard focus (some "
    "applications ignore such events)";

// The output schema shared by every tool that acts on the desktop.
constexpr const char* kActionSchema =
    R"({"type":"object","properties":{"ok":{"type":"boolean"},"outcome":{"type":"string"},)"
    R"("focus_changed":{"type":"boolean"}},"required":["ok","outcome"]})";
constexpr const char* kElementSchema =
    R"({"type":"object","properties":{"ref":{"type":"string"},"role":{"type":"string"},)"
    R"("name":{"type":"string"},"value":{"type":"string"},"actions":{"type":"array",)"
    R"("items":{"type":"string"}},"fixed_bounds":{"type":"object"},)"
    R"("screenshot_bounds":{"type":"object"}},)"
    R"("required":["ref","role","name"]})";
constexpr const char* kClipboardSchema =
    R"({"type":"object","properties":{"text":{"type":"string"},"length":{"type":"integer"},)"
    R"("redacted":{"type":"boolean"}}})";

std::vector<Tool> makeTools() {
  // The optional frame argument shared by the pointer tools; button allows only left, right and
  // middle.
  const Arg frame{"frame", ArgType::kString, false,
                  "frame id of the screenshot the coordinates refer to (default: the latest)"};
  const Arg button{"button",
                   ArgType::kString,
                   false,
                   "mouse button (default left)",
                   {"left", "right", "middle"}};
  // Each entry gives, in order: name, title, description, arguments, whether the tool only reads,
  // whether it is destructive, its output schema and its body. tools/list shows the tools in the
  // order they are pushed here.
  std::vector<Tool> t;
  t.push_back(
      {"screenshot",
       "Take a screenshot",
       "Captures the screen (or one display or window) as a PNG scaled to at most max_edge pixels "
       "on its longest side. Coordinates you later give to click, drag, scroll and element_at are "
       "pixels of this image: the server maps them to the screen. region zooms into part of the "
       "screen for a closer look.",
       {{"window_id", ArgType::kString, false, "capture only this window (id from windows)"},
        {"display_id", ArgType::kString, false, "capture only this display (id from displays)"},
        {"max_edge",
         ArgType::kInteger,
         false,
         "longest side of the image in pixels (default 1568; 0 keeps the captured size)",
         {},
         0},
        {"region", ArgType::kRegion, false,
         "capture only this rectangle, in screen pixels: {x, y, width, height}"}},
       true,
       false,
       R"({"type":"object","properties":{"frame":{"type":"string"},"width":{"type":"integer"},)"
       R"("height":{"type":"integer"},"source_width":{"type":"integer"},)"
       R"("source_height":{"type":"integer"},"bounds":{"type":"object","properties":{)"
       R"("x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},)"
       R"("h":{"type":"number"}},"required":["x","y","w","h"]}},)"
       R"("required":["frame","width","height","source_width","source_height","bounds"]})",
       screenshot});
  t.push_back({"click",
               "Click",
               "Clicks at a point of the latest screenshot (x, y in that image's pixels). A point "
               "outside the image is refused.",
               {{"x", ArgType::kNumber, true, "x in pixels of the latest screenshot (or of frame)"},
                {"y", ArgType::kNumber, true, "y in pixels of the same screenshot"},
                button,
                {"double", ArgType::kBoolean, false, "double click"},
                {"modifiers",
                 ArgType::kStrings,
                 false,
                 "keys held during the click",
                 {"ctrl", "shift", "alt", "cmd"}},
                {"window_id", ArgType::kString, false, kWindowArg},
                {"background", ArgType::kBoolean, false, kBackgroundArg},
                frame},
               false,
               false,
               kActionSchema,
               click});
  t.push_back({"drag",
               "Drag",
               "Presses a mouse button at (x, y), moves to (x2, y2) and releases it; all four are "
               "pixels of the latest screenshot.",
               {{"x", ArgType::kNumber, true, "start x, in pixels of the latest screenshot"},
                {"y", ArgType::kNumber, true, "start y"},
                {"x2", ArgType::kNumber, true, "end x"},
                {"y2", ArgType::kNumber, true, "end y"},
                button,
                frame},
               false,
               false,
               kActionSchema,
               drag});
  t.push_back({"scroll",
               "Scroll",
               "Scrolls at (x, y), pixels of the latest screenshot: delta_y > 0 scrolls down, "
               "delta_x > 0 right, in wheel steps.",
               {{"x", ArgType::kNumber, true, "x in pixels of the latest screenshot"},
                {"y", ArgType::kNumber, true, "y in pixels of the same screenshot"},
                {"delta_x", ArgType::kNumber, false, "horizontal wheel steps"},
                {"delta_y", ArgType::kNumber, false, "vertical wheel steps"},
                frame},
               false,
               false,
               kActionSchema,
               scroll});
  t.push_back({"element_at",
               "Element at a point",
               "Describes the accessibility element under a point of the latest screenshot. "
               "fixed_bounds are screen pixels; screenshot_bounds give the element in the "
               "latest screenshot's pixels, the ones click takes.",
               {{"x", ArgType::kNumber, true, "x in pixels of the latest screenshot"},
                {"y", ArgType::kNumber, true, "y in pixels of the same screenshot"},
                frame},
               true,
               false,
               kElementSchema,
               elementAt});
  t.push_back({"type_text",
               "Type text",
               "Types text on the keyboard into the focused window (or window_id).",
               {{"text", ArgType::kString, true, "the text to type"},
                {"window_id", ArgType::kString, false, kWindowArg},
                {"background", ArgType::kBoolean, false, kBackgroundArg}},
               false,
               false,
               kActionSchema,
               typeText});
  // key is one of only two tools marked destructive; clipboard_write is the other.
  t.push_back({"key",
               "Press keys",
               "Presses one key chord such as Return, ctrl+s, ctrl+shift+t or alt+F4.",
               {{"chord", ArgType::kString, true, "the chord: modifiers and one key joined by +"},
                {"window_id", ArgType::kString, false, kWindowArg},
                {"background", ArgType::kBoolean, false, kBackgroundArg}},
               false,
               true,
               kActionSchema,
               key});
  t.push_back({"windows",
               "List windows",
               "Lists the top-level windows with their ids, applications, titles, focus and "
               "bounds in screen pixels.",
               {{"app", ArgType::kString, false, "only windows of this application"},
                {"title", ArgType::kString, false, "only windows whose title holds this"}},
               true,
               false,
               R"({"type":"object","properties":{"windows":{"type":["array","null"]}}})",
               windows});
  t.push_back({"apps",
               "List applications",
               "Lists the running applications that have windows or accessibility trees.",
               {},
               true,
               false,
               R"({"type":"object","properties":{"applications":{"type":["array","null"]}}})",
               apps});
  t.push_back({"displays",
               "List displays",
               "Lists the displays (monitors) with their ids and bounds in screen pixels.",
               {},
               true,
               false,
               R"({"type":"object","properties":{"displays":{"type":["array","null"]}}})",
               displays});
  t.push_back({"capabilities",
               "Capabilities and permissions",
               "Reports what this desktop offers (capture, input, accessibility, clipboard) and "
               "the state of each permission.",
               {},
               true,
               false,
               R"({"type":"object","properties":{"capabilities":{"type":"object"},)"
               R"("permissions":{"type":"object"}},"required":["capabilities","permissions"]})",
               capabilities});
  // observe's limits have a minimum of 1, while screenshot's max_edge has a minimum of 0.
  t.push_back(
      {"observe",
       "Observe a window",
       "Reads the accessibility tree of the focused window (or window_id, or the window of app): "
       "one line per element with its ref, role, name, value, states and actions. Act on an "
       "element with act_on_element or perform and its ref.",
       {{"window_id", ArgType::kString, false, "observe this window"},
        {"app", ArgType::kString, false, "observe the window of this application"},
        {"max_nodes", ArgType::kInteger, false, "at most this many elements", {}, 1},
        {"max_depth", ArgType::kInteger, false, "at most this deep in the tree", {}, 1}},
       true,
       false,
       R"({"type":"object","properties":{"platform":{"type":"string"},)"
       R"("window":{"type":"string"},"elements":{"type":["array","null"]},)"
       R"("truncated":{"type":"boolean"}}})",
       observe});
  t.push_back({"element",
               "Element details",
               "Describes one element (ref from observe) with its attributes, children and "
               "parent; screenshot_bounds place it in the latest screenshot's pixels.",
               {{"ref", ArgType::kString, true, "element ref, such as e12"}},
               true,
               false,
               kElementSchema,
               element});
  t.push_back({"focused_element",
               "Focused element",
               "Describes the element that has the keyboard focus.",
               {},
               true,
               false,
               kElementSchema,
               focusedElement});
  t.push_back(
      {"act_on_element",
       "Act on an element",
       "Acts on an element (ref from observe) through accessibility, without moving the "
       "pointer: press a button, check or uncheck a box, focus, set_text replaces an "
       "editable text, set_value sets a numeric value.",
       {{"ref", ArgType::kString, true, "element ref, such as e12"},
        {"kind",
         ArgType::kString,
         true,
         "what to do",
         {"press", "check", "uncheck", "focus", "set_text", "set_value"}},
        {"value", ArgType::kString, false, "the text or number for set_text and set_value"}},
       false,
       false,
       kActionSchema,
       actOnElement});
  t.push_back({"perform",
               "Perform a named action",
               "Performs one of an element's own accessibility actions, by the name observe lists.",
               {{"ref", ArgType::kString, true, "element ref, such as e12"},
                {"action", ArgType::kString, true, "the action's name, such as click"}},
               false,
               false,
               kActionSchema,
               perform});
  t.push_back({"clipboard_read",
               "Read the clipboard",
               "Reads the text on the clipboard.",
               {},
               true,
               false,
               kClipboardSchema,
               clipboardRead});
  t.push_back({"clipboard_write",
               "Write the clipboard",
               "Puts text on the clipboard, replacing what it held.",
               {{"text", ArgType::kString, true, "the text"}},
               false,
               true,
               kClipboardSchema,
               clipboardWrite});
  return t;
}

// Used in messages of the form "argument x must be ...".
const char* typeName(ArgType t) {
  switch (t) {
    case ArgType::kString:
      return "a string";
    case ArgType::kInteger:
      return "an integer";
    case ArgType::kNumber:
      return "a number";
    case ArgType::kBoolean:
      return "a boolean";
    case ArgType::kStrings:
      return "a list of strings";
    case ArgType::kRegion:
      return "an object {x, y, width, height}";
  }
  return "";
}

// Accepts 3.0 and 1e3, which strtod reads as whole numbers, and refuses 2.5. The 9e15 bound stays
// just under 2^53, the range in which a double holds every integer exactly.
bool isInteger(const Value& v) {
  if (v.kind != Kind::kNumber) return false;
  double d = std::strtod(v.text.c_str(), nullptr);
  return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15;
}

// Choices become an enum, for a single string and for each item of a list. An integer's minimum is
// written as minimum, and every schema ends with the description.
void writeArgSchema(std::string& out, const Arg& a) {
  switch (a.type) {
    case ArgType::kString:
      out += "{\"type\":\"string\"";
      if (!a.choices.empty()) {
        out += ",\"enum\":[";
        for (size_t i = 0; i < a.choices.size(); ++i) {
          if (i > 0) out += ",";
          json::writeString(out, a.choices[i]);
        }
        out += "]";
      }
      break;
    case ArgType::kInteger:
      out += "{\"type\":\"integer\"";
      if (a.minimum) out += ",\"minimum\":" + std::to_string(*a.minimum);
      break;
    case ArgType::kNumber:
      out += "{\"type\":\"number\"";
      break;
    case ArgType::kBoolean:
      out += "{\"type\":\"boolean\"";
      break;
    case ArgType::kStrings:
      out += "{\"type\":\"array\",\"items\":{\"type\":\"string\"";
      if (!a.choices.empty()) {
        out += ",\"enum\":[";
        for (size_t i = 0; i < a.choices.size(); ++i) {
          if (i > 0) out += ",";
          json::writeString(out, a.choices[i]);
        }
        out += "]";
      }
      out += "}";
      break;
    // A region allows no members beyond the four, matching what checkArg refuses.
    case ArgType::kRegion:
      out += R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"},)"
             R"("width":{"type":"integer","minimum":1},"height":{"type":"integer","minimum":1}},)"
             R"("required":["x","y","width","height"],"additionalProperties":false)";
      break;
  }
  out += ",\"description\":";
  json::writeString(out, a.description);
  out += "}";
}

// Returns the first rule the value breaks, as a message naming the argument; an empty Error means
// the value passes.
Error checkArg(const Arg& a, const Value& v) {
  auto wrong = [&] {
    return Error::make(std::string("argument ") + a.name + " must be " + typeName(a.type));
  };
  auto inChoices = [&](const std::string& s) {
    return a.choices.empty() ||
           std::any_of(a.choices.begin(), a.choices.end(), [&](const char* c) { return s == c; });
  };
  auto choiceList = [&] {
    std::string s;
    for (size_t i = 0; i < a.choices.size(); ++i)
      s += (i > 0 ? ", " : "") + std::string(a.choices[i]);
    return s;
  };
  switch (a.type) {
    case ArgType::kString:
      if (v.kind != Kind::kString) return wrong();
      if (!inChoices(v.text)) {
        return Error::make(std::string("argument ") + a.name + " must be one of " + choiceList());
      }
      return Error();
    case ArgType::kInteger:
      if (!isInteger(v)) return wrong();
      // Example: max_nodes 0 checked against a minimum of 1 gives "argument max_nodes must be at
      // least 1".
      if (a.minimum && std::strtod(v.text.c_str(), nullptr) < static_cast<double>(*a.minimum)) {
        return Error::make(std::string("argument ") + a.name + " must be at least " +
                           std::to_string(*a.minimum));
      }
      return Error();
    case ArgType::kNumber: {
      if (v.kind != Kind::kNumber) return wrong();
      double d = std::strtod(v.text.c_str(), nullptr);
      // A JSON number too large for a double, such as 1e400, reads as infinity and is refused.
      if (!std::isfinite(d)) return wrong();
      return Error();
    }
    case ArgType::kBoolean:
      return v.kind == Kind::kBool ? Error() : wrong();
    case ArgType::kStrings:
      if (v.kind != Kind::kArray) return wrong();
      for (const Value& item : v.items) {
        if (item.kind != Kind::kString) return wrong();
        if (!inChoices(item.text)) {
          return Error::make(std::string("argument ") + a.name + " may hold only " + choiceList());
        }
      }
      return Error();
    case ArgType::kRegion: {
      if (!v.isObject()) return wrong();
      // Unknown members are refused before the four required ones are checked.
      for (const json::Member& m : v.members) {
        if (m.key != "x" && m.key != "y" && m.key != "width" && m.key != "height") {
          return Error::make(std::string("argument ") + a.name + " has an unknown member " +
                             fmt::quote(m.key));
        }
      }
      for (const char* k : {"x", "y", "width", "height"}) {
        const Value* f = v.find(k);
        if (f == nullptr || !isInteger(*f)) {
          return Error::make(std::string("argument ") + a.name + "." + k + " must be an integer");
        }
        // Only width and height must be at least 1; x and y may be negative.
        bool size = k[0] == 'w' || k[0] == 'h';
        if (size && std::strtod(f->text.c_str(), nullptr) < 1) {
          return Error::make(std::string("argument ") + a.name + "." + k + " must be at least 1");
        }
      }
      return Error();
    }
  }
  return Error();
}

}  // namespace

// Re-adding an id moves it to the end. Once more than kKept frames are held, the oldest are
// dropped from both order_ and frames_.
void FrameBook::Add(const std::string& id, const Frame& f) {
  std::lock_guard<std::mutex> lock(mu_);
  if (frames_.find(id) == frames_.end()) order_.push_back(id);
  frames_[id] = f;
  // The latest stays last; the oldest are forgotten.
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  order_.push_back(id);
  while (order_.size() > kKept) {
    frames_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

// An empty id means the latest frame, and found stays true even when no screenshot exists yet, so
// nullopt with found true means none has been taken. found is false only for a named id that is
// not held. resolved is set only when a frame is returned.
std::optional<Frame> FrameBook::Get(const std::string& id, bool* found,
                                    std::string* resolved) const {
  std::lock_guard<std::mutex> lock(mu_);
  *found = true;
  if (id.empty()) {
    if (order_.empty()) return std::nullopt;
    *resolved = order_.back();
    return frames_.at(order_.back());
  }
  auto it = frames_.find(id);
  if (it == frames_.end()) {
    *found = false;
    return std::nullopt;
  }
  *resolved = id;
  return it->second;
}

// An absent member and a member of another kind both read as def.
std::string ToolCall::str(const char* name, std::string def) const {
  const Value* v = args_.find(name);
  return v != nullptr && v->kind == Kind::kString ? v->text : def;
}

double ToolCall::num(const char* name, double def) const {
  const Value* v = args_.find(name);
  return v != nullptr && v->kind == Kind::kNumber ? std::strtod(v->text.c_str(), nullptr) : def;
}

// The cast truncates toward zero; kInteger arguments have already been checked to be whole
// numbers.
int64_t ToolCall::integer(const char* name, int64_t def) const {
  const Value* v = args_.find(name);
  return v != nullptr && v->kind == Kind::kNumber
             ? static_cast<int64_t>(std::strtod(v->text.c_str(), nullptr))
             : def;
}

// Only a JSON true counts; false, an absent member or any other kind reads as false.
bool ToolCall::flag(const char* name) const {
  const Value* v = args_.find(name);
  return v != nullptr && v->kind == Kind::kBool && v->boolean;
}

// An explicit null counts as absent.
bool ToolCall::has(const char* name) const {
  const Value* v = args_.find(name);
  return v != nullptr && !v->isNull();
}

// The params are serialized to JSON text before the callback hands them to the helper.
Result<contract::Response> ToolCall::helper(std::string_view method, const Value& params) const {
  return helper_(method, contract::Raw{json::toString(params)});
}

const std::vector<Tool>& Tools() {
  // Built on first use; C++ initializes a function-local static once, even when the first calls
  // happen at the same time.
  static const std::vector<Tool> tools = makeTools();
  return tools;
}

// A linear search over the table.
const Tool* FindTool(std::string_view name) {
  for (const Tool& t : Tools()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// The input schema lists the arguments in table order and names the required ones only when there
// are any. It forbids other members, as CheckArguments does. destructiveHint is written only for
// tools that are not read-only.
void WriteToolEntry(std::string& out, const Tool& t) {
  out += "{\"name\":";
  json::writeString(out, t.name);
  out += ",\"title\":";
  json::writeString(out, t.title);
  out += ",\"description\":";
  json::writeString(out, t.description);
  out += ",\"inputSchema\":{\"type\":\"object\",\"properties\":{";
  std::string required;
  for (size_t i = 0; i < t.args.size(); ++i) {
    if (i > 0) out += ",";
    json::writeString(out, t.args[i].name);
    out += ":";
    writeArgSchema(out, t.args[i]);
    if (t.args[i].required) {
      if (!required.empty()) required += ",";
      json::writeString(required, t.args[i].name);
    }
  }
  out += "}";
  if (!required.empty()) out += ",\"required\":[" + required + "]";
  out += ",\"additionalProperties\":false}";
  if (t.outputSchema != nullptr) {
    out += ",\"outputSchema\":";
    out += t.outputSchema;
  }
  out += ",\"annotations\":{\"title\":";
  json::writeString(out, t.title);
  out += t.readOnly ? ",\"readOnlyHint\":true" : ",\"readOnlyHint\":false";
  if (!t.readOnly)
    out += t.destructive ? ",\"destructiveHint\":true" : ",\"destructiveHint\":false";
  out += ",\"openWorldHint\":false}}";
}

// Unknown members are refused first, then each declared argument is checked in table order. An
// absent optional argument is skipped, but one sent as null is checked and refused for its type,
// as in "argument frame must be a string".
Error CheckArguments(const Tool& t, const json::Value& args) {
  if (!args.isObject()) return Error::make("arguments must be an object");
  for (const json::Member& m : args.members) {
    bool known =
        std::any_of(t.args.begin(), t.args.end(), [&](const Arg& a) { return m.key == a.name; });
    if (!known) return Error::make("unknown argument " + fmt::quote(m.key));
  }
  for (const Arg& a : t.args) {
    const Value* v = args.find(a.name);
    if (v == nullptr) {
      if (a.required) return Error::make(std::string("missing argument ") + a.name);
      continue;
    }
    if (Error e = checkArg(a, *v)) return e;
  }
  return Error();
}

}  // namespace qel::mcp
