#include "x11/keymap.h"

#include <algorithm>

namespace qel::x11 {

Result<std::optional<Keycode>> findKeycode(const Conn& c, uint32_t keysym) {
  if (c.keymapWidth == 0) return Error::make("x11: keyboard map reports zero keysyms per keycode");
  size_t width = static_cast<size_t>(c.keymapWidth);
  size_t columns = std::min<size_t>(width, 2);
  for (size_t index = 0; index * width < c.keymap.size(); ++index) {
    size_t code = c.minKeycode + index;
    if (code > c.maxKeycode) break;
    for (size_t col = 0; col < columns && index * width + col < c.keymap.size(); ++col) {
      if (c.keymap[index * width + col] == keysym) {
        return std::optional<Keycode>(Keycode{static_cast<uint8_t>(code), col == 1});
      }
    }
  }
  return std::optional<Keycode>();
}

}  // namespace qel::x11
