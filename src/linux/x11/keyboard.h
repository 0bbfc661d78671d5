// Keys on X11: keycodes and XTEST FakeInput, over the shared key vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/utf8.h"
#include "linux/keys.h"
#include "x11/conn.h"
#include "x11/keymap.h"
#include "x11/protocol.h"

namespace qel::x11::provider {

using keys::kAltL;
using keys::kControlL;
using keys::KeyChord;
using keys::kShiftL;
using keys::kSuperL;
using keys::modifierKeysyms;
using keys::modifierKeysymState;
using keys::modifierStateBits;
using keys::namedKeysym;
using keys::parseKeyChord;
using keys::xKeysym;

using utf8::codepoints;
inline std::string utf8(uint32_t codepoint) {
  return utf8::encode(codepoint);
}

// The keycode of `keysym` in `m`; INVALID_KEY when it has none.
Result<Keycode> keycodeIn(const KeyboardMap& m, uint32_t keysym);
// The same in the connection's keyboard map, reloaded first when the server has announced a
// change since it was read.
Result<Keycode> keycodeLocked(Conn& c, uint32_t keysym) QEL_REQUIRES(c.mutex());

Result<uint16_t> fakeInputLocked(Conn& c, uint8_t type, uint8_t detail, int16_t x, int16_t y)
    QEL_REQUIRES(c.mutex());
Result<uint16_t> xtestKeysymLocked(Conn& c, uint32_t keysym, bool press, bool shiftHeld)
    QEL_REQUIRES(c.mutex());
// Presses in order; on failure releases what it pressed and returns the error.
Error pressKeysymsLocked(Conn& c, const std::vector<uint32_t>& keysyms) QEL_REQUIRES(c.mutex());
void releaseKeysymsLocked(Conn& c, const std::vector<uint32_t>& keysyms) QEL_REQUIRES(c.mutex());

}  // namespace qel::x11::provider
