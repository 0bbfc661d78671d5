/*
 * Turns AT-SPI D-Bus replies about single accessibility nodes into contract data, and keeps
 * per-application time limits for one request. Most reads are split into a call builder and a
 * decoder, so callers can send many calls before waiting on any; the atspi* reads combine them,
 * often sending several calls first and then waiting in order. AppContexts hands out one context
 * per application bus and step, pairs it with a Ping to tell a frozen application from one merely
 * delayed, and records those given up on. atspiApps uses it to find applications through the
 * registry or, failing that, by probing every unique bus name.
 */
#include "linux/atspi/nodes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "foundation/format.h"
#include "foundation/utf8.h"

namespace qel::atspi {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

dbus::Call on(const atspiAddress& n, const char* iface, const char* member,
              std::vector<dbus::Value> args = {}) {
  return dbus::Call{n.bus, n.path, iface, member, std::move(args)};
}

}  // namespace

// State n lives in word n/32 at bit n%32, e.g. kIndeterminate (32) is bit 0 of the second word and
// kShowing (25) is bit 25 of the first; a negative n or a word past the list reads as not set, so
// an empty list reports every state false.
bool atspiHasState(const std::vector<uint32_t>& words, int n) {
  size_t word = static_cast<size_t>(n) / 32;
  if (n < 0 || word >= words.size()) return false;
  return (words[word] >> (n % 32)) & 1u;
}

// Roles are compared in ASCII lower case, so "Push Button" gives "button"; text and entry split on
// the multi-line flag, listed roles take their table name, and any other role loses its spaces,
// e.g. "scroll pane" becomes "scrollpane", with an empty role giving "unknown".
std::string normalizeAtspiRole(const std::string& role, bool multiLine) {
  std::string r = utf8::asciiLower(role);
  if (r == "text" || r == "entry") return multiLine ? "textarea" : "textfield";
  static const std::pair<const char*, const char*> kTable[] = {
      {"password text", "textfield"},
      {"tree", "outline"},
      {"tree item", "outlineitem"},
      {"frame", "window"},
      {"dialog", "window"},
      {"label", "statictext"},
      {"page tab", "tab"},
      {"page tab list", "tabgroup"},
      {"tool bar", "toolbar"},
      {"menu item", "menuitem"},
      {"separator", "separator"},
      {"check box", "checkbox"},
      {"combo box", "combobox"},
      {"list item", "listitem"},
      {"scroll bar", "scrollbar"},
      {"status bar", "statusbar"},
      {"table cell", "cell"},
      {"push button", "button"},
      {"toggle button", "button"},
      {"spin button", "spinbutton"},
      {"progress bar", "progressindicator"},
      {"radio button", "radio"},
  };
  for (const auto& [from, to] : kTable) {
    if (r == from) return to;
  }
  r.erase(std::remove(r.begin(), r.end(), ' '), r.end());
  return r.empty() ? "unknown" : r;
}

// Searches role and name joined by a space, case-insensitively, so a role "password text" or a
// name "Passwd:" both mark the element protected.
bool atspiIsProtected(const std::string& role, const std::string& name) {
  std::string s = utf8::asciiLower(role + " " + name);
  return s.find("password") != std::string::npos || s.find("passwd") != std::string::npos;
}

contract::Element atspiElementFromProps(const atspiNodeProps& p, std::vector<std::string> actions) {
  contract::Element e;
  e.role = normalizeAtspiRole(p.Role, atspiHasState(p.States, state::kMultiLine));
  e.name = p.Name;
  // Either state counts, so a node reporting only sensitive is still enabled.
  e.enabled =
      atspiHasState(p.States, state::kEnabled) || atspiHasState(p.States, state::kSensitive);
  e.editable = atspiHasState(p.States, state::kEditable);
  e.selected = atspiHasState(p.States, state::kSelected);
  e.focused = atspiHasState(p.States, state::kFocused);
  e.protected_ = atspiIsProtected(p.Role, p.Name);
  // checked is set only for these normalized roles and stays unset otherwise; indeterminate is
  // tested first, so a node with both states reads "mixed".
  if (e.role == "checkbox" || e.role == "radio" || e.role == "toggle") {
    if (atspiHasState(p.States, state::kIndeterminate)) {
      e.checked = "mixed";
    } else if (atspiHasState(p.States, state::kChecked)) {
      e.checked = "true";
    } else {
      e.checked = "false";
    }
  }
  e.actions = std::move(actions);
  return e;
}

// Matched exactly and case-sensitively, so it must be given the role as reported, not the
// normalized one.
bool isFrameRole(const std::string& role) {
  return role == "frame" || role == "window" || role == "dialog" || role == "alert" ||
         role == "file chooser";
}

dbus::Call callGetAll(const atspiAddress& n) {
  return on(n, kProperties, "GetAll", {dbus::Value::string(kAccessible)});
}
dbus::Call callRoleName(const atspiAddress& n) {
  return on(n, kAccessible, "GetRoleName");
}
dbus::Call callState(const atspiAddress& n) {
  return on(n, kAccessible, "GetState");
}
dbus::Call callChildren(const atspiAddress& n) {
  return on(n, kAccessible, "GetChildren");
}
dbus::Call callActions(const atspiAddress& n) {
  return on(n, "org.a11y.atspi.Action", "GetActions");
}
dbus::Call callCharacterCount(const atspiAddress& n) {
  return on(n, kProperties, "Get",
            {dbus::Value::string("org.a11y.atspi.Text"), dbus::Value::string("CharacterCount")});
}
// Reads from offset 0 up to end; atspiText passes the capped character count as end.
dbus::Call callText(const atspiAddress& n, int32_t end) {
  return on(n, "org.a11y.atspi.Text", "GetText", {dbus::Value::int32(0), dbus::Value::int32(end)});
}

dbus::Call callExtents(const atspiAddress& n) {
  return on(n, "org.a11y.atspi.Component", "GetExtents", {dbus::Value::uint32(0)});
}
dbus::Call callActionName(const atspiAddress& n, int32_t index) {
  return on(n, "org.a11y.atspi.Action", "GetName", {dbus::Value::int32(index)});
}

// A reply that is not one a{sv} dictionary is an error; a missing or wrongly typed Name,
// Description or ChildCount keeps its default, so a partial answer still decodes. Role and States
// are filled by their own reads.
Result<atspiNodeProps> decodeGetAll(const Result<dbus::Body>& getall) {
  auto v = dbus::single(getall, "a{sv}");
  if (!v) return v.error();
  auto dict = dbus::readVardict(*v);
  if (!dict) return dict.error();
  atspiNodeProps p;
  if (auto it = dict->find("Name"); it != dict->end() && it->second.asString()) {
    p.Name = *it->second.asString();
  }
  if (auto it = dict->find("Description"); it != dict->end() && it->second.asString()) {
    p.Description = *it->second.asString();
  }
  if (auto it = dict->find("ChildCount"); it != dict->end() && it->second.asInt32()) {
    p.ChildCount = *it->second.asInt32();
  }
  return p;
}

std::string decodeRoleName(const Result<dbus::Body>& r) {
  auto v = dbus::single(r, "s");
  return v ? *v->asString() : "";
}

// Any failure or unexpected shape yields an empty list, which atspiHasState reads as no state set;
// list elements that are not uint32 are skipped.
std::vector<uint32_t> decodeStates(const Result<dbus::Body>& r) {
  std::vector<uint32_t> out;
  if (!r || r->args.size() != 1) return out;
  // Any list is accepted; the unsigned 32-bit values in it are the state words.
  if (const auto* items = r->args[0].items(); items && r->args[0].type() == 'a') {
    for (const dbus::Value& v : *items) {
      if (auto u = v.asUint32()) out.push_back(*u);
    }
  }
  return out;
}

// Entries with an empty path are dropped; an empty bus name is taken as the parent's bus, so such
// a child stays addressable.
Result<std::vector<atspiAddress>> decodeChildren(const Result<dbus::Body>& r,
                                                 const atspiAddress& parent) {
  auto v = dbus::single(r, "a(so)");
  if (!v) return v.error();
  auto refs = dbus::readRefs(*v);
  if (!refs) return refs.error();
  std::vector<atspiAddress> out;
  out.reserve(refs->size());
  for (auto& ref : *refs) {
    if (ref.path.empty()) continue;
    out.push_back({ref.bus.empty() ? parent.bus : std::move(ref.bus), std::move(ref.path)});
  }
  return out;
}

// Keeps the first string of each triple in reply order, so positions match action indexes; any
// decode failure gives an empty list.
std::vector<std::string> decodeActionList(const Result<dbus::Body>& r) {
  std::vector<std::string> out;
  auto v = dbus::single(r, "a(sss)");
  if (!v) return out;
  auto triples = dbus::readStringTriples(*v);
  if (!triples) return out;
  for (auto& t : *triples) out.push_back(std::move(t[0]));
  return out;
}

// Only exactly empty names are removed, e.g. ["click", "", "press"] becomes ["click", "press"], so
// positions no longer match action indexes afterwards.
std::vector<std::string> offeredActions(std::vector<std::string> list) {
  list.erase(std::remove(list.begin(), list.end(), std::string()), list.end());
  return list;
}

std::vector<std::string> decodeActions(const Result<dbus::Body>& r) {
  return offeredActions(decodeActionList(r));
}

// all_of is true on an empty range, so "" counts as unusable, as do ";;" and " "; "click" does
// not.
bool unusableActionName(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return ch == ';' || std::isspace(static_cast<unsigned char>(ch));
  });
}

// A reply not shaped (iiii), or a negative width or height, gives no bounds; x and y may be
// negative.
std::optional<contract::Bounds> decodeExtents(const Result<dbus::Body>& r) {
  auto v = dbus::single(r, "(iiii)");
  if (!v) return std::nullopt;
  auto q = dbus::readInt32Quad(*v);
  if (!q || (*q)[2] < 0 || (*q)[3] < 0) return std::nullopt;
  return contract::Bounds{static_cast<double>((*q)[0]), static_cast<double>((*q)[1]),
                          static_cast<double>((*q)[2]), static_cast<double>((*q)[3])};
}

// Any failure or a count of zero or less yields 0; larger counts are capped at kMaxText, e.g.
// 10000 becomes 4096.
int32_t decodeCharacterCount(const Result<dbus::Body>& r) {
  auto v = dbus::single(r, "v");
  if (!v) return 0;
  auto n = v->variantInner()->asInt32();
  if (!n || *n <= 0) return 0;
  return std::min<int32_t>(*n, static_cast<int32_t>(kMaxText));
}

std::string decodeText(const Result<dbus::Body>& r) {
  auto v = dbus::single(r, "s");
  return v ? *v->asString() : "";
}

Result<atspiNodeProps> atspiProps(const Context& ctx, Conn& c, const atspiAddress& n) {
  // The three reads go out together; their results are taken in the read's order.
  dbus::Pending all = c.send(callGetAll(n));
  dbus::Pending role = c.send(callRoleName(n));
  dbus::Pending st = c.send(callState(n));
  // Only a failed GetAll fails the read; a failed role or state read leaves an empty role or no
  // states.
  Result<atspiNodeProps> p = decodeGetAll(all.wait(ctx));
  if (!p) return p;
  p->Role = decodeRoleName(role.wait(ctx));
  p->States = decodeStates(st.wait(ctx));
  return p;
}

std::vector<uint32_t> atspiStates(const Context& ctx, Conn& c, const atspiAddress& n) {
  return decodeStates(c.call(ctx, callState(n)));
}

Result<std::vector<atspiAddress>> atspiChildren(const Context& ctx, Conn& c,
                                                const atspiAddress& n) {
  return decodeChildren(c.call(ctx, callChildren(n)), n);
}

Result<atspiAddress> atspiParent(const Context& ctx, Conn& c, const atspiAddress& n) {
  auto v = c.getProperty(ctx, n.bus, n.path, kAccessible, "Parent");
  if (!v) return v.error();
  auto ref = dbus::readRef(*v);
  if (!ref) return ref.error();
  // A reference with an empty bus or path is reported as an error rather than returned as an
  // invalid address.
  if (ref->bus.empty() || ref->path.empty()) return Error::make("the element has no parent");
  return atspiAddress{ref->bus, ref->path};
}

std::optional<contract::Bounds> atspiBounds(const Context& ctx, Conn& c, const atspiAddress& n) {
  return decodeExtents(c.call(ctx, callExtents(n)));
}

Result<std::vector<std::string>> atspiActionList(const Context& ctx, Conn& c,
                                                 const atspiAddress& n) {
  auto r = c.call(ctx, callActions(n));
  // A GetActions reply of the wrong shape is an error here, whereas decodeActionList alone would
  // give an empty list.
  if (auto v = dbus::single(r, "a(sss)"); !v) return v.error();
  std::vector<std::string> list = decodeActionList(r);
  std::vector<std::pair<size_t, dbus::Pending>> asks;
  // Every unusable name's GetName goes out before any is awaited; a reply replaces the name only
  // when usable, so [";;", "click"] with GetName(0) answering "activate" becomes ["activate",
  // "click"], while a failed or unusable answer leaves ";;".
  for (size_t i = 0; i < list.size(); i++) {
    if (unusableActionName(list[i])) {
      asks.emplace_back(i, c.send(callActionName(n, static_cast<int32_t>(i))));
    }
  }
  for (auto& [i, p] : asks) {
    if (auto v = dbus::single(p.wait(ctx), "s"); v && !unusableActionName(*v->asString())) {
      list[i] = *v->asString();
    }
  }
  return list;
}

// A failed list gives no names; empty names left after the GetName fallback are dropped, so
// positions here need not match action indexes, which atspiActionList keeps.
std::vector<std::string> atspiActionNames(const Context& ctx, Conn& c, const atspiAddress& n) {
  auto list = atspiActionList(ctx, c, n);
  if (!list) return {};
  return offeredActions(std::move(*list));
}

std::vector<std::pair<std::string, std::string>> atspiAttributes(const Context& ctx, Conn& c,
                                                                 const atspiAddress& n) {
  auto v = dbus::single(c.call(ctx, on(n, kAccessible, "GetAttributes")), "a{ss}");
  if (!v) return {};
  auto pairs = dbus::readStrdict(*v);
  if (!pairs) return {};
  // Sorted stably by key, so distinct keys come out in the same order whatever the reply order,
  // and duplicate keys keep their reply order; any failure gives no attributes.
  std::stable_sort(pairs->begin(), pairs->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return std::move(*pairs);
}

std::string atspiText(const Context& ctx, Conn& c, const atspiAddress& n) {
  // Two round trips: the character count, then GetText up to it; a count of 0, including a failed
  // count read, skips GetText and gives an empty string.
  int32_t end = decodeCharacterCount(c.call(ctx, callCharacterCount(n)));
  if (end <= 0) return "";
  return decodeText(c.call(ctx, callText(n, end)));
}

const Context& AppContexts::of(const std::string& bus) {
  // An application already given up on gets its ended context, so its reads fail at once.
  if (auto gone = givenUp_.find(bus); gone != givenUp_.end()) return *gone->second;
  auto it = step_.find(bus);
  if (it == step_.end()) {
    // The first ask in a step derives a context with the kAppAnswerLimit timeout and sends the
    // Ping at that moment; later asks in the step return the same context, so the limit runs from
    // the first ask. deque push_back keeps earlier references valid.
    held_.push_back(withTimeout(request_, kAppAnswerLimit).first);
    // Answered by the application's D-Bus library as soon as its main loop runs at all.
    dbus::Pending ping = c_.send(dbus::Call{bus, "/", "org.freedesktop.DBus.Peer", "Ping", {}});
    it = step_.emplace(bus, Asked{&held_.back(), std::move(ping)}).first;
    // order_ records each bus once, by its first ask over the whole request.
    if (std::find(order_.begin(), order_.end(), bus) == order_.end()) order_.push_back(bus);
  }
  return *it->second.ctx;
}

bool AppContexts::silent(const Asked& a) const {
  // An application's limit ending while the request is still live and the Ping has no reply; when
  // the request itself ends first, request_ is done and no application is blamed.
  return a.ctx->done() && !request_.done() && !a.ping.ready();
}

// Silent applications of the ending step move to givenUp_ before step_ is cleared, so the next
// of() for any other bus makes a fresh context; held_ is kept, so contexts already handed out stay
// valid.
void AppContexts::nextStep() {
  for (const auto& [bus, asked] : step_) {
    if (silent(asked)) givenUp_.emplace(bus, asked.ctx);
  }
  step_.clear();
}

bool AppContexts::gaveUp(const std::string& bus) const {
  if (givenUp_.count(bus) != 0) return true;
  auto it = step_.find(bus);
  // Also true for an application silent in the current step that nextStep has not yet moved.
  return it != step_.end() && silent(it->second);
}

void AppContexts::giveUp(const std::string& bus) {
  if (givenUp_.count(bus) != 0) return;
  // Repeated calls do nothing; the context is derived from the request and cancelled at once, so
  // every later of(bus) returns a context that has already ended.
  auto [ended, cancel] = withCancel(request_);
  cancel();
  held_.push_back(ended);
  givenUp_.emplace(bus, &held_.back());
  if (std::find(order_.begin(), order_.end(), bus) == order_.end()) order_.push_back(bus);
}

// Buses are checked in first-ask order, so the earliest application given up on is named.
std::optional<std::string> AppContexts::firstGivenUp() const {
  for (const std::string& bus : order_) {
    if (gaveUp(bus)) return bus;
  }
  return std::nullopt;
}

std::optional<uint32_t> AppContexts::processOf(const std::string& bus) const {
  // Read under the request's context, since the bus daemon answers, not the application.
  return busProcess(request_, c_, bus);
}

Error AppContexts::silence(const std::string& bus) const {
  std::string who = bus;
  // Its own name cannot be read, but the bus knows its process.
  if (auto pid = processOf(bus)) who += fmt::sprintf(" (pid %d)", {*pid});
  return fmt::errorf("accessibility application %s did not answer within %ds",
                     {who, static_cast<int64_t>(kAppAnswerLimit.count())});
}

Error AppContexts::explain(const std::string& bus, const Error& err) const {
  return gaveUp(bus) ? silence(bus) : err;
}

// Asks the bus daemon for the process id of the connection owning bus; any failure gives none.
std::optional<uint32_t> busProcess(const Context& ctx, Conn& c, const std::string& bus) {
  auto v = dbus::single(c.call(ctx, dbus::Call{"org.freedesktop.DBus",
                                               "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus",
                                               "GetConnectionUnixProcessID",
                                               {dbus::Value::string(bus)}}),
                        "u");
  if (!v) return std::nullopt;
  return *v->asUint32();
}

Result<std::vector<atspiAddress>> atspiApps(const Context& ctx, Conn& c, AppContexts* apps) {
  std::optional<AppContexts> own;
  // Without apps, a local AppContexts serves this call only.
  if (apps == nullptr) apps = &own.emplace(ctx, c);
  atspiAddress registry{kRegistry, kRootPath};
  // Registry children are read under the registry's own limit and kept only with both bus and
  // path; a failed or empty answer falls through to probing every bus name.
  if (auto v = dbus::single(c.call(apps->of(kRegistry), callChildren(registry)), "a(so)"); v) {
    if (auto refs = dbus::readRefs(*v); refs) {
      std::vector<atspiAddress> out;
      for (auto& r : *refs) {
        if (!r.bus.empty() && !r.path.empty()) out.push_back({r.bus, r.path});
      }
      if (!out.empty()) return out;
    }
  }
  auto names = c.call(ctx, dbus::Call{"org.freedesktop.DBus",
                                      "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus",
                                      "ListNames",
                                      {}});
  auto v = dbus::single(names, "as");
  if (!v) return v.error();
  auto list = dbus::readStrings(*v);
  if (!list) return list.error();
  // Every unique name is probed at once, each under a limit that starts as it is asked; the
  // answers are taken in the listed order.
  std::vector<std::pair<std::string, dbus::Pending>> probes;
  for (const std::string& name : *list) {
    // Only unique names, those starting with ':', are probed.
    if (name.empty() || name[0] != ':') continue;
    // Calling of() before send starts this name's limit and Ping ahead of the probe, which is then
    // awaited under that same context.
    apps->of(name);
    probes.emplace_back(name, c.send(callGetAll({name, kRootPath})));
  }
  std::vector<atspiAddress> out;
  for (auto& [name, p] : probes) {
    // Names whose root answers GetAll with a property dictionary count as applications, e.g.
    // listed names org.a11y.atspi.Registry, :1.4 and :1.7 probe only :1.4 and :1.7 and keep
    // whichever answers.
    if (decodeGetAll(p.wait(apps->of(name)))) out.push_back({name, kRootPath});
  }
  return out;
}

// A failed children read gives no frames. GetAll and GetRoleName are sent for every child before
// any is awaited; children whose GetAll fails are skipped, the rest kept in child order when their
// raw role is a frame role.
std::vector<atspiAddress> atspiFrames(const Context& ctx, Conn& c, const atspiAddress& app) {
  auto kids = atspiChildren(ctx, c, app);
  if (!kids) return {};
  std::vector<std::pair<dbus::Pending, dbus::Pending>> reads;
  for (const auto& k : *kids) reads.emplace_back(c.send(callGetAll(k)), c.send(callRoleName(k)));
  std::vector<atspiAddress> out;
  for (size_t i = 0; i < kids->size(); i++) {
    if (!decodeGetAll(reads[i].first.wait(ctx))) continue;
    if (isFrameRole(decodeRoleName(reads[i].second.wait(ctx)))) out.push_back((*kids)[i]);
  }
  return out;
}

bool atspiReportsShowing(const Context& ctx, Conn& c, const std::string& bus) {
  auto read = [&](const char* name) {
    auto v = c.getProperty(ctx, bus, kRootPath, "org.a11y.atspi.Application", name);
    return v && v->asString() ? utf8::asciiLower(*v->asString()) : std::string();
  };
  // Both values are lowercased and a failed read counts as empty, so the answer is false only for
  // toolkit "gtk" with a Version starting "4."; any other or unreadable toolkit is taken to report
  // showing.
  return !(read("ToolkitName") == "gtk" && read("Version").rfind("4.", 0) == 0);
}

Result<std::shared_ptr<Conn>> dialA11yBus(const Context& ctx) {
  const char* env = std::getenv("AT_SPI_BUS_ADDRESS");
  std::string address = env ? env : "";
  // An unset or empty AT_SPI_BUS_ADDRESS falls back to asking org.a11y.Bus on the session bus; a
  // non-empty one skips the session bus entirely.
  if (address.empty()) {
    auto session = Conn::session(ctx);
    if (!session) return Error::wrap("session bus", session.error());
    auto r = (*session)->call(
        ctx, dbus::Call{"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", {}});
    auto a = dbus::single(r, "s");
    if (!a) return Error::wrap("org.a11y.Bus.GetAddress", a.error());
    address = *a->asString();
  }
  // An empty address from either source is an error before any connection is opened.
  if (address.empty()) return Error::make("the accessibility bus reported an empty address");
  return Conn::open(ctx, address);
}

}  // namespace qel::atspi
