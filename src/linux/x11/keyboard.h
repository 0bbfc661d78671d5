// Keys: names, the character rule, chords, keycodes and XTEST FakeInput.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/utf8.h"
#include "x11/conn.h"
#include "x11/keymap.h"
#include "x11/protocol.h"

namespace qel::x11 {

inline constexpr uint32_t kShiftL = 0xFFE1, kControlL = 0xFFE3, kAltL = 0xFFE9, kSuperL = 0xFFEB;

std::vector<uint32_t> modifierKeysyms(const std::vector<std::string>& modifiers);
uint16_t modifierStateBits(const std::vector<std::string>& modifiers);
uint16_t modifierKeysymState(uint32_t keysym);

std::optional<uint32_t> xKeysym(uint32_t codepoint);
// A key name (trimmed, any case) or else exactly one character.
std::optional<uint32_t> namedKeysym(std::string_view text);

struct KeyChord {
  std::vector<uint32_t> modifiers;
  uint32_t key = 0;
};
Result<KeyChord> parseKeyChord(std::string_view chord);

using utf8::codepoints;
inline std::string utf8(uint32_t codepoint) {
  return utf8::encode(codepoint);
}

// The keycode of `keysym` in the connection's keyboard map; INVALID_KEY when it has none.
Result<Keycode> keycodeLocked(const Conn& c, uint32_t keysym);

Result<uint16_t> fakeInputLocked(Conn& c, uint8_t type, uint8_t detail, int16_t x, int16_t y)
    QEL_REQUIRES(c.mutex());
Result<uint16_t> xtestKeysymLocked(Conn& c, uint32_t keysym, bool press, bool shift_held)
    QEL_REQUIRES(c.mutex());
// Presses in order; on failure releases what it pressed and returns the error.
Error pressKeysymsLocked(Conn& c, const std::vector<uint32_t>& keysyms) QEL_REQUIRES(c.mutex());
void releaseKeysymsLocked(Conn& c, const std::vector<uint32_t>& keysyms) QEL_REQUIRES(c.mutex());

}  // namespace qel::x11
