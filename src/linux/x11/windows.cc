#include "linux/x11/windows.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/format.h"
#include "linux/x11/keyboard.h"
#include "x11/protocol.h"

namespace qel::x11::provider {

namespace {

constexpr uint32_t kTextUnits = 1024;  // property reads of text: at most 4096 bytes

std::vector<uint32_t> reversed(std::vector<uint32_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

}  // namespace

std::string windowIDText(uint32_t id) {
  return fmt::sprintf("0x%x", {id});
}

std::string parseWMClass(std::string_view raw) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) pieces.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty()) return "";
  return std::string(pieces.size() == 1 ? pieces[0] : pieces[1]);
}

std::optional<uint32_t> parseX11WindowID(std::string_view text) {
  auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  int base = 10;
  bool prefixed = false;
  if (text.size() >= 2 && text[0] == '0') {
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'b') base = 2;
    if (p == 'o') base = 8;
    if (base != 10) {
      text.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;  // a bare leading zero
    }
  }
  // Underscores may only separate digits (or follow a prefix).
  std::string digits;
  bool lastDigit = prefixed;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      if (!lastDigit || i + 1 == text.size()) return std::nullopt;
      lastDigit = false;
      continue;
    }
    digits.push_back(text[i]);
    lastDigit = true;
  }
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v == 0) {
    return std::nullopt;
  }
  return v;
}

contract::Window toWindow(const WindowInfo& w) {
  return contract::Window{
      windowIDText(w.id), w.app, w.title, w.focused,
      contract::Bounds{double(w.x), double(w.y), double(w.width), double(w.height)}};
}

Result<uint32_t> toplevelLocked(Conn& c, uint32_t window) {
  for (int step = 0; step < 8; ++step) {
    if (window == 0 || window == c.setup().root) return uint32_t{0};
    Result<Tree> t = c.queryTreeLocked(window);
    if (!t.ok()) return unlessRefused<uint32_t>(t.error(), 0);
    if (t->root == 0) return uint32_t{0};
    if (t->parent == t->root) return window;
    if (t->parent == 0) return uint32_t{0};
    window = t->parent;
  }
  return uint32_t{0};
}

Result<uint32_t> activeWindowLocked(Conn& c) {
  Result<uint32_t> netActive = c.atomLocked("_NET_ACTIVE_WINDOW");
  if (!netActive.ok()) return netActive.error();
  Result<std::vector<uint32_t>> active = c.property32Locked(c.setup().root, *netActive);
  if (!active.ok()) return active.error();
  if (!active->empty() && (*active)[0] != 0) return (*active)[0];
  Result<uint32_t> focus = unlessRefused(c.inputFocusLocked(), uint32_t{0});
  if (!focus.ok() || *focus == 0) return focus;
  Result<uint32_t> top = toplevelLocked(c, *focus);
  if (!top.ok()) return top.error();
  return *top != 0 ? *top : *focus;
}

Result<uint32_t> windowAtLocked(Conn& c, int16_t x, int16_t y) {
  uint32_t current = c.setup().root;
  for (int level = 0; level < 16; ++level) {
    Result<Tree> t = c.queryTreeLocked(current);
    if (!t.ok()) return unlessRefused<uint32_t>(t.error(), current);
    if (t->children.empty()) return current;
    uint32_t chosen = 0;
    // A child that vanishes while it is looked at is passed over.
    for (uint32_t child : t->children) {
      Result<WindowAttributes> a = c.windowAttributesLocked(child);
      if (!a.ok()) {
        if (serverRefused(a.error())) continue;
        return a.error();
      }
      if (a->cls == proto::kInputOnly || a->mapState != proto::kViewable) continue;
      Result<std::pair<uint16_t, uint16_t>> g = c.geometryLocked(child);
      if (!g.ok()) {
        if (serverRefused(g.error())) continue;
        return g.error();
      }
      Result<std::pair<int16_t, int16_t>> o = c.translateLocked(child, c.setup().root, 0, 0);
      if (!o.ok()) {
        if (serverRefused(o.error())) continue;
        return o.error();
      }
      auto [tx, ty] = *o;
      // The protocol's coordinates are 16-bit: sums wrap as the server's would.
      auto right = static_cast<int16_t>(static_cast<uint16_t>(tx) + g->first);
      auto bottom = static_cast<int16_t>(static_cast<uint16_t>(ty) + g->second);
      if (tx <= x && x < right && ty <= y && y < bottom) chosen = child;
    }
    if (chosen == 0) return current;
    current = chosen;
  }
  return current;
}

Error activateLocked(Conn& c, uint32_t window) {
  Result<uint32_t> netActive = c.atomLocked("_NET_ACTIVE_WINDOW");
  if (!netActive.ok()) return netActive.error();
  // Source indication 2: a pager or similar tool, which managers obey without focus stealing
  // prevention.
  proto::ClientMessageEvent ev{window, *netActive, {2, 0, 0, 0, 0}};
  Result<uint16_t> start = c.send(proto::SendEvent{
      false, c.setup().root, proto::kSubstructureNotifyMask | proto::kSubstructureRedirectMask,
      ev.bytes()}
                                      .encode());
  if (!start.ok()) return start.error();
  if (Error e = c.syncSince(*start)) return e;
  // The window manager usually acts within a few milliseconds: look again every few of them
  // and stop as soon as it has, giving it at most 45 ms in all.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(45);
  for (;;) {
    Result<uint32_t> active = activeWindowLocked(c);
    if (!active.ok()) return active.error();
    if (*active == window) return Error();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return c.setInputFocusLocked(window);
}

namespace {

// The atoms a listing reads, interned once per listing.
struct ListingAtoms {
  uint32_t stacking, clientList, netActive, netWMName, utf8, wmName, wmClass, wmState, hidden,
      string;

  static Result<ListingAtoms> internLocked(Conn& c) QEL_REQUIRES(c.mutex()) {
    ListingAtoms a{};
    std::pair<const char*, uint32_t*> names[] = {{"_NET_CLIENT_LIST_STACKING", &a.stacking},
                                                 {"_NET_CLIENT_LIST", &a.clientList},
                                                 {"_NET_ACTIVE_WINDOW", &a.netActive},
                                                 {"_NET_WM_NAME", &a.netWMName},
                                                 {"UTF8_STRING", &a.utf8},
                                                 {"WM_NAME", &a.wmName},
                                                 {"WM_CLASS", &a.wmClass},
                                                 {"_NET_WM_STATE", &a.wmState},
                                                 {"_NET_WM_STATE_HIDDEN", &a.hidden},
                                                 {"STRING", &a.string}};
    for (auto [name, atom] : names) {
      Result<uint32_t> r = c.atomLocked(name);
      if (!r.ok()) return r.error();
      *atom = *r;
    }
    return a;
  }
};

// The candidate windows, topmost first: the window manager's lists, else the root's children
// (then `fromWM` is false).
Result<std::vector<uint32_t>> candidatesLocked(Conn& c, const ListingAtoms& atoms, bool& fromWM)
    QEL_REQUIRES(c.mutex()) {
  Result<std::vector<uint32_t>> listed = c.property32Locked(c.setup().root, atoms.stacking);
  if (!listed.ok()) return listed.error();
  if (listed->empty()) {
    listed = c.property32Locked(c.setup().root, atoms.clientList);
    if (!listed.ok()) return listed.error();
  }
  fromWM = !listed->empty();
  if (fromWM) return reversed(std::move(*listed));
  Result<Tree> t = c.queryTreeLocked(c.setup().root);
  if (!t.ok()) return t.error();
  return t->children;
}

// The active top-level window: the window manager's, else the one holding the input focus;
// 0 for none.
Result<uint32_t> listedActiveLocked(Conn& c, const ListingAtoms& atoms) QEL_REQUIRES(c.mutex()) {
  Result<std::vector<uint32_t>> activeList = c.property32Locked(c.setup().root, atoms.netActive);
  if (!activeList.ok()) return activeList.error();
  if (!activeList->empty() && (*activeList)[0] != 0) return (*activeList)[0];
  Result<uint32_t> focus = unlessRefused(c.inputFocusLocked(), uint32_t{0});
  if (!focus.ok() || *focus == 0) return focus;
  return toplevelLocked(c, *focus);
}

// One candidate as the listing shows it; none for a window the listing leaves out, including
// one that vanishes or refuses a read while it is looked at. A failed transport is an error.
Result<std::optional<WindowInfo>> listedWindowLocked(Conn& c, const ListingAtoms& atoms,
                                                     uint32_t id, bool fromWM)
    QEL_REQUIRES(c.mutex()) {
  using None = std::optional<WindowInfo>;
  if (id == 0 || id == c.setup().root) return None();
  Result<WindowAttributes> a = c.windowAttributesLocked(id);
  if (!a.ok()) return unlessRefused<None>(a.error(), None());
  if (a->cls == proto::kInputOnly || a->mapState != proto::kViewable || a->overrideRedirect) {
    return None();
  }
  Result<std::pair<uint16_t, uint16_t>> g = c.geometryLocked(id);
  if (!g.ok()) return unlessRefused<None>(g.error(), None());
  if (g->first < 16 || g->second < 16) return None();
  Result<std::string> cls = c.propertyBytesLocked(id, atoms.wmClass, atoms.string, kTextUnits);
  if (!cls.ok()) return cls.error();
  if (!fromWM && cls->empty()) return None();
  Result<std::vector<uint32_t>> state = c.property32Locked(id, atoms.wmState);
  if (!state.ok()) return state.error();
  if (atoms.hidden != 0 && std::find(state->begin(), state->end(), atoms.hidden) != state->end()) {
    return None();
  }
  Result<std::pair<int16_t, int16_t>> o = c.translateLocked(id, c.setup().root, 0, 0);
  if (!o.ok()) return unlessRefused<None>(o.error(), None());
  Result<std::string> title = c.propertyBytesLocked(id, atoms.netWMName, atoms.utf8, kTextUnits);
  if (!title.ok()) return title.error();
  if (title->empty()) {
    title = c.propertyBytesLocked(id, atoms.wmName, 0, kTextUnits);
    if (!title.ok()) return title.error();
  }
  WindowInfo w;
  w.id = id;
  w.title = std::move(*title);
  w.app = parseWMClass(*cls);
  w.x = o->first;
  w.y = o->second;
  w.width = g->first;
  w.height = g->second;
  return None(std::move(w));
}

}  // namespace

Result<std::vector<WindowInfo>> x11WindowsLocked(Conn& c, bool stackingOnly) {
  Result<ListingAtoms> atoms = ListingAtoms::internLocked(c);
  if (!atoms.ok()) return atoms.error();
  bool fromWM = false;
  Result<std::vector<uint32_t>> ids = candidatesLocked(c, *atoms, fromWM);
  if (!ids.ok()) return ids.error();
  Result<uint32_t> active = listedActiveLocked(c, *atoms);
  if (!active.ok()) return active.error();
  std::vector<WindowInfo> out;
  for (uint32_t id : *ids) {
    if (out.size() >= kMaxWindows) break;
    Result<std::optional<WindowInfo>> w = listedWindowLocked(c, *atoms, id, fromWM);
    if (!w.ok()) return w.error();
    if (!*w) continue;
    (*w)->focused = id == *active;
    out.push_back(std::move(**w));
  }
  if (stackingOnly) return out;
  auto focused =
      std::find_if(out.begin(), out.end(), [](const WindowInfo& w) { return w.focused; });
  if (focused != out.end()) std::rotate(out.begin(), focused, focused + 1);
  return out;
}

}  // namespace qel::x11::provider
