// Pointer and key delivery on X11 in the foreground (XTEST) and the background (SendEvent to
// one window), with the coordinate checks of pointer actions.
#include <cmath>
#include <functional>
#include <set>

#include "contract/errors.h"
#include "contract/normalize.h"
#include "foundation/format.h"
#include "linux/x11/keyboard.h"
#include "linux/x11/provider.h"
#include "linux/x11/synthetic.h"
#include "linux/x11/windows.h"

namespace qel::x11::provider {

using namespace contract;  // NOLINT(build/namespaces)
using linux_backend::backgroundUnavailable;
using linux_backend::checkedCoord;
using linux_backend::Delivery;
using linux_backend::dragPath;
using linux_backend::isPointerKind;
using linux_backend::requireFrame;
using x11::Conn;

namespace {

// Runs `fn` when the scope ends, whatever way it ends.
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Finally() {
    if (fn_) fn_();
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> fn_;
};

ActionResult performed(bool focusChanged) {
  ActionResult r;
  r.outcome = kPerformed;
  r.ok = true;
  r.focusChanged = focusChanged;
  return r;
}

Error unsupportedKind(std::string_view kind) {
  return helperError(code::kUnsupported, fmt::sprintf("action kind %s", {kind}));
}

uint8_t pointerButton(const Action& a) {
  std::string b = NormalizeButton(a.button);
  return b == "middle" ? 2 : b == "right" ? 3 : 1;
}

}  // namespace

std::vector<std::pair<uint8_t, int64_t>> scrollButtons(double dx, double dy) {
  std::vector<std::pair<uint8_t, int64_t>> out;
  if (int64_t n = linux_backend::scrollSteps(dy); n >= 1) out.emplace_back(dy > 0 ? 5 : 4, n);
  if (int64_t n = linux_backend::scrollSteps(dx); n >= 1) out.emplace_back(dx > 0 ? 7 : 6, n);
  return out;
}

namespace {

struct Target {
  uint32_t id = 0;
  std::string text;
};

// The window named by windowID when it exists; 0 when there is none or it is gone.
Result<uint32_t> explicitTargetLocked(Conn& c, const Action& a) QEL_REQUIRES(c.mutex()) {
  std::optional<uint32_t> id = x11::provider::parseX11WindowID(a.windowID);
  if (!id) return uint32_t{0};
  Result<x11::WindowAttributes> attrs = c.windowAttributesLocked(*id);
  if (!attrs.ok()) return x11::unlessRefused<uint32_t>(attrs.error(), 0);
  return *id;
}

// The window that keys named by windowID go to; 0 when windowID names none. Keys for a window
// that has vanished must not fall through to whatever has the focus, so unlike a pointer
// action (whose point still picks a window) that is an error.
Result<uint32_t> keysTargetLocked(Conn& c, const Action& a) QEL_REQUIRES(c.mutex()) {
  std::optional<uint32_t> id = x11::provider::parseX11WindowID(a.windowID);
  if (!id) return uint32_t{0};
  Result<x11::WindowAttributes> attrs = c.windowAttributesLocked(*id);
  if (attrs.ok()) return *id;
  if (!x11::serverRefused(attrs.error())) return attrs.error();
  return helperError(
      code::kWindowNotFound,
      fmt::sprintf("window %s is gone: %v", {x11::provider::windowIDText(*id), attrs.error()}));
}

Result<Target> x11TargetWindowLocked(Conn& c, int16_t x, int16_t y, const Action& a)
    QEL_REQUIRES(c.mutex()) {
  Result<uint32_t> id = explicitTargetLocked(c, a);
  if (id.ok() && *id == 0) id = x11::provider::windowAtLocked(c, x, y);
  if (!id.ok()) return id.error();
  return Target{*id, x11::provider::windowIDText(*id)};
}

// ---- pointer ----

// One event of a pointer action, at a point in root coordinates.
struct PointerStep {
  uint8_t type = 0;      // kButtonPress, kButtonRelease or kMotion
  uint8_t button = 0;    // 0 for a motion
  int16_t x = 0, y = 0;  // where the event happens
  uint8_t held = 0;      // a drag's button, down through this event
};

// The events of a pointer action, in order, whichever way they are delivered.
Result<std::vector<PointerStep>> pointerSteps(int16_t x, int16_t y, const Action& a) {
  std::vector<PointerStep> steps;
  auto click = [&](uint8_t b) {
    steps.push_back({x11::kButtonPress, b, x, y});
    steps.push_back({x11::kButtonRelease, b, x, y});
  };
  uint8_t button = pointerButton(a);
  if (a.kind == "click" || a.kind == "double_click") {
    click(button);
    if (a.kind == "double_click") click(button);
  } else if (a.kind == "scroll") {
    for (auto [b, count] : scrollButtons(a.deltaX, a.deltaY)) {
      for (int64_t i = 0; i < count; ++i) click(b);
    }
  } else if (a.kind == "drag") {
    Result<int16_t> x2 = checkedCoord("x2", a.x2);
    if (!x2.ok()) return x2.error();
    Result<int16_t> y2 = checkedCoord("y2", a.y2);
    if (!y2.ok()) return y2.error();
    steps.push_back({x11::kButtonPress, button, x, y});
    for (auto [px, py] : dragPath(x, y, *x2, *y2)) {
      steps.push_back({x11::kMotion, 0, px, py, button});
    }
    steps.push_back({x11::kButtonRelease, button, *x2, *y2, button});
  } else {
    return unsupportedKind(a.kind);
  }
  return steps;
}

// Through XTEST, with the action's modifiers held around the events.
Error pointerSequenceLocked(Conn& c, int16_t x, int16_t y, const Action& a)
    QEL_REQUIRES(c.mutex()) {
  Result<std::vector<PointerStep>> steps = pointerSteps(x, y, a);
  if (!steps.ok()) return steps.error();
  std::vector<uint32_t> mods = keys::modifierKeysyms(NormalizeModifiers(a.modifiers));
  if (Error e = x11::provider::pressKeysymsLocked(c, mods)) return e;
  Finally release([&]() QEL_REQUIRES(c.mutex()) { x11::provider::releaseKeysymsLocked(c, mods); });
  for (const PointerStep& s : *steps) {
    // XTEST places only motions; a button event happens wherever the pointer is.
    bool motion = s.type == x11::kMotion;
    if (Error e =
            x11::provider::fakeInputLocked(c, s.type, s.button, motion ? s.x : 0, motion ? s.y : 0)
                .error()) {
      return e;
    }
  }
  return Error();
}

Result<ActionResult> foregroundPointerLocked(Conn& c, int16_t x, int16_t y, const Action& a)
    QEL_REQUIRES(c.mutex()) {
  if (c.extensionsLocked().xtestOpcode == 0) {
    return helperError(code::kUnsupported,
                       "foreground pointer delivery needs the XTEST extension and this X server "
                       "does not offer it; background XSendEvent delivery still works");
  }
  Result<Target> found = x11TargetWindowLocked(c, x, y, a);
  if (!found.ok()) return found.error();
  Target t = *found;
  if (t.id == 0) {
    return helperError(code::kWindowNotFound, fmt::sprintf("no window contains (%d, %d)", {x, y}));
  }
  Result<uint32_t> active = x11::provider::activeWindowLocked(c);
  if (!active.ok()) return active.error();
  uint32_t before = *active;
  if (Error e = x11::provider::activateLocked(c, t.id)) return e;
  Finally restore([&]() QEL_REQUIRES(c.mutex()) {
    if (before != 0 && before != t.id) (void)x11::provider::activateLocked(c, before);
  });
  // A keyboard map reloaded between the events would read past the errors that the final
  // check is to collect; the modifiers are looked up in the map as it is now.
  if (Error e = c.currentKeymapLocked().error()) return e;
  Result<uint16_t> start = x11::provider::fakeInputLocked(c, x11::kMotion, 0, x, y);
  if (!start.ok()) return start.error();
  if (Error e = pointerSequenceLocked(c, x, y, a)) return e;
  if (Error e = c.syncSince(*start)) {
    return helperError(code::kInputFailed,
                       fmt::sprintf("XTest input for %s failed: %v", {t.text, e}));
  }
  return performed(t.id != before);
}

// As events sent to `target`, the modifiers only named in each event's state.
Error sendPointerSequenceLocked(Conn& c, uint32_t target, int16_t x, int16_t y, const Action& a)
    QEL_REQUIRES(c.mutex()) {
  Result<std::vector<PointerStep>> steps = pointerSteps(x, y, a);
  if (!steps.ok()) return steps.error();
  uint16_t state = keys::modifierStateBits(NormalizeModifiers(a.modifiers));
  Result<std::pair<int16_t, int16_t>> at = c.translateLocked(c.setup().root, target, x, y);
  if (!at.ok()) {
    return helperError(code::kInvalidTarget,
                       fmt::sprintf("translate pointer coordinates: %v", {at.error()}));
  }
  // Only motions move: a button event happens where the last one left the pointer.
  std::pair<int16_t, int16_t> last = *at;
  for (const PointerStep& s : *steps) {
    if (s.type == x11::kMotion) {
      Result<std::pair<int16_t, int16_t>> p = c.translateLocked(c.setup().root, target, s.x, s.y);
      if (!p.ok()) {
        return helperError(code::kInvalidTarget,
                           fmt::sprintf("translate drag coordinates: %v", {p.error()}));
      }
      last = *p;
    }
    auto st = static_cast<uint16_t>(s.held != 0 ? state | 1u << (s.held + 7) : state);
    x11::InputEvent e{s.type, s.button,   c.setup().root, target, s.x,
                      s.y,    last.first, last.second,    st};
    if (Error err = c.sendEventLocked(target, x11::eventMask(s.type), e.bytes())) return err;
  }
  return Error();
}

Result<ActionResult> backgroundPointerLocked(Conn& c, int16_t x, int16_t y, const Action& a)
    QEL_REQUIRES(c.mutex()) {
  Result<Target> found = x11TargetWindowLocked(c, x, y, a);
  if (!found.ok()) return found.error();
  Target t = *found;
  if (t.id == 0) {
    return backgroundUnavailable(
        "(none)", a.kind,
        "no viewable window is under the target point; background input needs a window target");
  }
  Result<std::optional<std::string>> why = x11::provider::windowDropsSyntheticEvents(c, t.id);
  if (!why.ok()) return why.error();
  if (*why) return backgroundUnavailable(t.text, a.kind, **why);
  if (Error e = sendPointerSequenceLocked(c, t.id, x, y, a)) return e;
  if (Error e = c.syncSince(c.seq())) {
    return helperError(code::kInputFailed,
                       fmt::sprintf("XSendEvent delivery to %s failed: %v", {t.text, e}));
  }
  return performed(false);
}

// ---- keys ----

// Every character of a text to type, checked against the keyboard map before the first key
// goes out: a character the map cannot produce fails the whole text untyped, named with its
// position (counted in characters from 1), so the caller can set the text another way instead
// of finding part of it typed.
Result<std::vector<uint32_t>> typeableKeysymsLocked(Conn& c, const Action& a)
    QEL_REQUIRES(c.mutex()) {
  std::vector<uint32_t> out;
  int64_t position = 0;
  for (uint32_t ch : utf8::codepoints(a.text.empty() ? a.value : a.text)) {
    ++position;
    std::optional<uint32_t> keysym = keys::xKeysym(ch);
    if (!keysym) {
      return helperError(code::kInputFailed,
                         fmt::sprintf("character %q has no X11 keysym (character %d of the text); "
                                      "nothing was typed",
                                      {x11::provider::utf8(ch), position}));
    }
    if (Result<x11::Keycode> k = x11::provider::keycodeLocked(c, *keysym); !k.ok()) {
      const HelperError* he = k.error().helperError();
      if (he == nullptr || he->code != code::kInvalidKey) return k.error();
      return helperError(
          code::kInvalidKey,
          fmt::sprintf("X11 keyboard map has no keycode for keysym 0x%x (character %q, %d of the "
                       "text); nothing was typed: set the text through the element instead",
                       {*keysym, x11::provider::utf8(ch), position}));
    }
    out.push_back(*keysym);
  }
  return out;
}

Result<uint16_t> typeActionLocked(Conn& c, const Action& a) QEL_REQUIRES(c.mutex()) {
  if (a.kind == "key") {
    Result<keys::KeyChord> chord = keys::parseKeyChord(a.key.empty() ? a.value : a.key);
    if (!chord.ok()) return chord.error();
    std::vector<uint32_t> held = keys::modifierKeysyms(NormalizeModifiers(a.modifiers));
    held.insert(held.end(), chord->modifiers.begin(), chord->modifiers.end());
    if (Error e = x11::provider::pressKeysymsLocked(c, held)) return e;
    Finally release([&]()
                        QEL_REQUIRES(c.mutex()) { x11::provider::releaseKeysymsLocked(c, held); });
    bool shift = std::find(held.begin(), held.end(), keys::kShiftL) != held.end();
    Result<uint16_t> first = x11::provider::xtestKeysymLocked(c, chord->key, true, shift);
    if (!first.ok()) return first.error();
    if (Error e = x11::provider::xtestKeysymLocked(c, chord->key, false, shift).error()) return e;
    return *first;
  }
  if (a.kind == "type") {
    Result<std::vector<uint32_t>> keysyms = typeableKeysymsLocked(c, a);
    if (!keysyms.ok()) return keysyms.error();
    std::optional<uint16_t> first;
    for (uint32_t keysym : *keysyms) {
      Result<uint16_t> seq = x11::provider::xtestKeysymLocked(c, keysym, true, false);
      if (!seq.ok()) return seq.error();
      if (!first) first = *seq;
      if (Error e = x11::provider::xtestKeysymLocked(c, keysym, false, false).error()) return e;
    }
    // Nothing typed: the check starts after the last request written.
    return first ? *first : static_cast<uint16_t>(c.seq() + 1);
  }
  return unsupportedKind(a.kind);
}

Result<ActionResult> foregroundKeysLocked(Conn& c, const Action& a) QEL_REQUIRES(c.mutex()) {
  if (c.extensionsLocked().xtestOpcode == 0) {
    return helperError(code::kUnsupported,
                       "foreground key delivery needs the XTEST extension and this X server does "
                       "not offer it; background XSendEvent delivery still works");
  }
  Result<uint32_t> named = keysTargetLocked(c, a);
  if (!named.ok()) return named.error();
  Result<uint32_t> active = x11::provider::activeWindowLocked(c);
  if (!active.ok()) return active.error();
  uint32_t target = *named, before = *active;
  if (target == 0) target = before;
  std::optional<Finally> restore;
  if (target != 0 && target != before) {
    if (Error e = x11::provider::activateLocked(c, target)) return e;
    restore.emplace([&]() QEL_REQUIRES(c.mutex()) {
      if (before != 0) (void)x11::provider::activateLocked(c, before);
    });
  }
  Result<uint16_t> start = typeActionLocked(c, a);
  if (!start.ok()) return start.error();
  if (Error e = c.syncSince(*start)) {
    return helperError(code::kInputFailed, fmt::sprintf("XTest input failed: %v", {e}));
  }
  return performed(before != 0 && target != before);
}

Error sendKeyLocked(Conn& c, uint32_t target, uint8_t code, uint8_t keycode, uint16_t state)
    QEL_REQUIRES(c.mutex()) {
  x11::InputEvent e{code, keycode, c.setup().root, target, 0, 0, 0, 0, state};
  return c.sendEventLocked(target, x11::eventMask(code), e.bytes());
}

Error sendRawKeyEventLocked(Conn& c, uint32_t target, uint32_t keysym, bool press, uint16_t state)
    QEL_REQUIRES(c.mutex()) {
  Result<x11::Keycode> k = x11::provider::keycodeLocked(c, keysym);
  if (!k.ok()) return k.error();
  return sendKeyLocked(c, target, press ? x11::kKeyPress : x11::kKeyRelease, k->code, state);
}

Error sendKeysymEventsLocked(Conn& c, uint32_t target, uint32_t keysym, uint16_t state,
                             bool shiftHeld) QEL_REQUIRES(c.mutex()) {
  Result<x11::Keycode> k = x11::provider::keycodeLocked(c, keysym);
  if (!k.ok()) return k.error();
  if (k->shifted && !shiftHeld) {
    if (Result<x11::Keycode> s = x11::provider::keycodeLocked(c, keys::kShiftL); s.ok()) {
      auto shifted = static_cast<uint16_t>(state | 0x01);
      if (Error e = sendKeyLocked(c, target, x11::kKeyPress, s->code, state)) return e;
      if (Error e = sendKeyLocked(c, target, x11::kKeyPress, k->code, shifted)) return e;
      if (Error e = sendKeyLocked(c, target, x11::kKeyRelease, k->code, shifted)) return e;
      return sendKeyLocked(c, target, x11::kKeyRelease, s->code,
                           static_cast<uint16_t>(state & ~0x01u));
    }
  }
  if (Error e = sendKeyLocked(c, target, x11::kKeyPress, k->code, state)) return e;
  return sendKeyLocked(c, target, x11::kKeyRelease, k->code, state);
}

Error sendKeyActionLocked(Conn& c, uint32_t target, const Action& a) QEL_REQUIRES(c.mutex()) {
  uint16_t state = keys::modifierStateBits(NormalizeModifiers(a.modifiers));
  if (a.kind == "key") {
    Result<keys::KeyChord> chord = keys::parseKeyChord(a.key.empty() ? a.value : a.key);
    if (!chord.ok()) return chord.error();
    for (uint32_t m : chord->modifiers) {
      if (Error e = sendRawKeyEventLocked(c, target, m, true, state)) return e;
      state |= keys::modifierKeysymState(m);
    }
    if (Error e = sendKeysymEventsLocked(c, target, chord->key, state, (state & 0x01) != 0)) {
      return e;
    }
    for (auto it = chord->modifiers.rbegin(); it != chord->modifiers.rend(); ++it) {
      state = static_cast<uint16_t>(state & ~keys::modifierKeysymState(*it));
      if (Error e = sendRawKeyEventLocked(c, target, *it, false, state)) return e;
    }
    return Error();
  }
  if (a.kind == "type") {
    Result<std::vector<uint32_t>> keysyms = typeableKeysymsLocked(c, a);
    if (!keysyms.ok()) return keysyms.error();
    for (uint32_t keysym : *keysyms) {
      if (Error e = sendKeysymEventsLocked(c, target, keysym, state, (state & 0x01) != 0)) {
        return e;
      }
    }
    return Error();
  }
  return unsupportedKind(a.kind);
}

// The window that background keys for the focus go to: its top-level window, except that under
// a reparenting window manager that is the manager's frame, which no application listens on
// (events sent there are lost, and the frame carries no WM_CLASS for the toolkit check). The
// nearest ancestor-or-self with WM_STATE, which the manager puts on the windows it manages, is
// the application's top-level window then.
Result<uint32_t> focusedTargetLocked(Conn& c, uint32_t focus) QEL_REQUIRES(c.mutex()) {
  Result<uint32_t> top = x11::provider::toplevelLocked(c, focus);
  if (!top.ok() || *top == 0) return top;
  Result<uint32_t> wmState = c.atomLocked("WM_STATE");
  if (!wmState.ok()) return wmState.error();
  for (uint32_t w = focus; w != 0 && w != *top;) {
    Result<std::vector<uint32_t>> state = c.property32Locked(w, *wmState);
    if (!state.ok()) return state.error();
    if (!state->empty()) return w;
    Result<x11::Tree> t = c.queryTreeLocked(w);
    if (!t.ok()) {
      if (x11::serverRefused(t.error())) break;
      return t.error();
    }
    w = t->parent;
  }
  return top;
}

Result<ActionResult> backgroundKeysLocked(Conn& c, const Action& a) QEL_REQUIRES(c.mutex()) {
  Result<uint32_t> named = keysTargetLocked(c, a);
  if (!named.ok()) return named.error();
  uint32_t target = *named;
  if (target == 0) {
    Result<uint32_t> focus = x11::unlessRefused(c.inputFocusLocked(), uint32_t{0});
    if (!focus.ok()) return focus.error();
    if (*focus != 0) {
      Result<uint32_t> t = focusedTargetLocked(c, *focus);
      if (!t.ok()) return t.error();
      target = *t;
    }
  }
  if (target == 0) {
    return backgroundUnavailable("(focused)", a.kind,
                                 "no focused window is available for background key delivery");
  }
  std::string text = x11::provider::windowIDText(target);
  Result<std::optional<std::string>> why = x11::provider::windowDropsSyntheticEvents(c, target);
  if (!why.ok()) return why.error();
  if (*why) return backgroundUnavailable(text, a.kind, **why);
  if (Error e = sendKeyActionLocked(c, target, a)) return e;
  if (Error e = c.syncSince(c.seq())) {
    return helperError(code::kInputFailed,
                       fmt::sprintf("XSendEvent delivery to %s failed: %v", {text, e}));
  }
  return performed(false);
}

}  // namespace

Result<ActionResult> X11Provider::inject(const Context& ctx, Delivery delivery, const Action& a) {
  bool foreground = delivery == Delivery::kForeground;
  std::shared_ptr<Conn> conn = x11();
  if (!conn) return helperError(code::kUnsupported, "no X11 connection is available");
  Conn& c = *conn;
  x11::Lock lock(c, ctx);
  if (a.kind == "key" || a.kind == "type") {
    return foreground ? foregroundKeysLocked(c, a) : backgroundKeysLocked(c, a);
  }
  if (isPointerKind(a.kind)) {
    if (Error e = requireFrame(a)) return e;
    Result<int16_t> x = checkedCoord("x", a.x);
    if (!x.ok()) return x.error();
    Result<int16_t> y = checkedCoord("y", a.y);
    if (!y.ok()) return y.error();
    return foreground ? foregroundPointerLocked(c, *x, *y, a)
                      : backgroundPointerLocked(c, *x, *y, a);
  }
  return unsupportedKind(a.kind);
}

}  // namespace qel::x11::provider
