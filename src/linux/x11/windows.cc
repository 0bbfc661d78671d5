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

Result<std::vector<WindowInfo>> x11WindowsLocked(Conn& c, bool stackingOnly) {
  struct Names {
    const char* name;
    uint32_t atom = 0;
  };
  Names names[] = {{"_NET_CLIENT_LIST_STACKING"},
                   {"_NET_CLIENT_LIST"},
                   {"_NET_ACTIVE_WINDOW"},
                   {"_NET_WM_NAME"},
                   {"UTF8_STRING"},
                   {"WM_NAME"},
                   {"WM_CLASS"},
                   {"_NET_WM_STATE"},
                   {"_NET_WM_STATE_HIDDEN"},
                   {"STRING"}};
  for (Names& n : names) {
    Result<uint32_t> a = c.atomLocked(n.name);
    if (!a.ok()) return a.error();
    n.atom = *a;
  }
  auto [stacking, clientList, netActive, netWMName, utf8, wmName, wmClass, wmState, hidden,
        string] = names;

  Result<std::vector<uint32_t>> listed = c.property32Locked(c.setup().root, stacking.atom);
  if (!listed.ok()) return listed.error();
  if (listed->empty()) {
    listed = c.property32Locked(c.setup().root, clientList.atom);
    if (!listed.ok()) return listed.error();
  }
  std::vector<uint32_t> ids = reversed(std::move(*listed));
  bool fromWM = !ids.empty();
  if (!fromWM) {
    Result<Tree> t = c.queryTreeLocked(c.setup().root);
    if (!t.ok()) return t.error();
    ids = t->children;
  }
  Result<std::vector<uint32_t>> activeList = c.property32Locked(c.setup().root, netActive.atom);
  if (!activeList.ok()) return activeList.error();
  uint32_t active = activeList->empty() ? 0 : (*activeList)[0];
  if (active == 0) {
    Result<uint32_t> focus = unlessRefused(c.inputFocusLocked(), uint32_t{0});
    if (!focus.ok()) return focus.error();
    if (*focus != 0) {
      Result<uint32_t> top = toplevelLocked(c, *focus);
      if (!top.ok()) return top.error();
      active = *top;
    }
  }

  // A window that vanishes or refuses a read while it is listed is left out; a failed
  // transport ends the listing with its error.
  std::vector<WindowInfo> out;
  for (uint32_t id : ids) {
    if (out.size() >= kMaxWindows) break;
    if (id == 0 || id == c.setup().root) continue;
    Result<WindowAttributes> a = c.windowAttributesLocked(id);
    if (!a.ok()) {
      if (serverRefused(a.error())) continue;
      return a.error();
    }
    if (a->cls == proto::kInputOnly || a->mapState != proto::kViewable || a->overrideRedirect) {
      continue;
    }
    Result<std::pair<uint16_t, uint16_t>> g = c.geometryLocked(id);
    if (!g.ok()) {
      if (serverRefused(g.error())) continue;
      return g.error();
    }
    if (g->first < 16 || g->second < 16) continue;
    Result<std::string> cls = c.propertyBytesLocked(id, wmClass.atom, string.atom, kTextUnits);
    if (!cls.ok()) return cls.error();
    if (!fromWM && cls->empty()) continue;
    Result<std::vector<uint32_t>> state = c.property32Locked(id, wmState.atom);
    if (!state.ok()) return state.error();
    if (hidden.atom != 0 && std::find(state->begin(), state->end(), hidden.atom) != state->end()) {
      continue;
    }
    Result<std::pair<int16_t, int16_t>> o = c.translateLocked(id, c.setup().root, 0, 0);
    if (!o.ok()) {
      if (serverRefused(o.error())) continue;
      return o.error();
    }
    WindowInfo w;
    w.id = id;
    Result<std::string> title = c.propertyBytesLocked(id, netWMName.atom, utf8.atom, kTextUnits);
    if (!title.ok()) return title.error();
    if (title->empty()) {
      title = c.propertyBytesLocked(id, wmName.atom, 0, kTextUnits);
      if (!title.ok()) return title.error();
    }
    w.title = std::move(*title);
    w.app = parseWMClass(*cls);
    w.x = o->first;
    w.y = o->second;
    w.width = g->first;
    w.height = g->second;
    w.focused = id == active;
    out.push_back(std::move(w));
  }
  if (stackingOnly) return out;
  auto focused =
      std::find_if(out.begin(), out.end(), [](const WindowInfo& w) { return w.focused; });
  if (focused != out.end()) std::rotate(out.begin(), focused, focused + 1);
  return out;
}

}  // namespace qel::x11::provider
