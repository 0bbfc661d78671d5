#include "linux/x11/keyboard.h"

#include "contract/errors.h"
#include "foundation/format.h"

namespace qel::x11::provider {

using contract::helperError;
using contract::code::kInvalidKey;

Result<Keycode> keycodeIn(const KeyboardMap& m, uint32_t keysym) {
  Result<std::optional<Keycode>> k = findKeycode(m, keysym);
  if (!k.ok()) return k.error();
  if (!*k) {
    return helperError(kInvalidKey,
                       fmt::sprintf("X11 keyboard map has no keycode for keysym 0x%x", {keysym}));
  }
  return **k;
}

Result<Keycode> keycodeLocked(Conn& c, uint32_t keysym) {
  Result<const KeyboardMap*> m = c.currentKeymapLocked();
  if (!m.ok()) return m.error();
  return keycodeIn(**m, keysym);
}

Result<uint16_t> fakeInputLocked(Conn& c, uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  if (c.extensionsLocked().xtestOpcode == 0) {
    return helperError(contract::code::kUnsupported, "the XTEST extension is unavailable");
  }
  return c.fakeInputLocked(type, detail, x, y);
}

Result<uint16_t> xtestKeysymLocked(Conn& c, uint32_t keysym, bool press, bool shiftHeld) {
  Result<Keycode> k = keycodeLocked(c, keysym);
  if (!k.ok()) return k.error();
  std::optional<uint8_t> shift;
  if (k->shifted && !shiftHeld) {
    // Without a Shift key in the map the key goes out unshifted rather than not at all.
    if (Result<Keycode> s = keycodeLocked(c, kShiftL); s.ok()) shift = s->code;
  }
  std::optional<uint16_t> first;
  auto send = [&](uint8_t type, uint8_t code) QEL_REQUIRES(c.mutex()) -> Error {
    Result<uint16_t> seq = fakeInputLocked(c, type, code, 0, 0);
    if (!seq.ok()) return seq.error();
    if (!first) first = *seq;
    return Error();
  };
  if (press) {
    if (shift) {
      if (Error e = send(kKeyPress, *shift)) return e;
    }
    if (Error e = send(kKeyPress, k->code)) return e;
  } else {
    if (Error e = send(kKeyRelease, k->code)) return e;
    if (shift) {
      if (Error e = send(kKeyRelease, *shift)) return e;
    }
  }
  return *first;
}

Error pressKeysymsLocked(Conn& c, const std::vector<uint32_t>& keysyms) {
  std::vector<uint32_t> pressed;
  bool shiftSeen = false;
  for (uint32_t k : keysyms) {
    if (Result<uint16_t> r = xtestKeysymLocked(c, k, true, shiftSeen); !r.ok()) {
      releaseKeysymsLocked(c, pressed);
      return r.error();
    }
    pressed.push_back(k);
    shiftSeen = shiftSeen || k == kShiftL;
  }
  return Error();
}

void releaseKeysymsLocked(Conn& c, const std::vector<uint32_t>& keysyms) {
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) {
    (void)xtestKeysymLocked(c, *it, false, true);
  }
}

}  // namespace qel::x11::provider
