// The keyboard map of the set-up: which keycode, in which column, produces a keysym.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/error.h"
#include "x11/conn.h"

namespace qel::x11 {

struct Keycode {
  uint8_t code = 0;
  bool shifted = false;  // found in the second column: Shift must be held
};

// The lowest keycode whose first two columns hold `keysym`, the unshifted column first; none
// when the map has no such key; an error when the map itself is unusable.
Result<std::optional<Keycode>> findKeycode(const KeyboardMap& m, uint32_t keysym);

}  // namespace qel::x11
