#include "x11/keymap.h"

#include <algorithm>

namespace qel::x11 {

Result<std::optional<Keycode>> findKeycode(const KeyboardMap& m, uint32_t keysym) {
  if (m.width == 0) return Error::make("x11: keyboard map reports zero keysyms per keycode");
  size_t width = static_cast<size_t>(m.width);
  size_t columns = std::min<size_t>(width, 2);
  for (size_t index = 0; index * width < m.keysyms.size(); ++index) {
    size_t code = m.minKeycode + index;
    if (code > m.maxKeycode) break;
    for (size_t col = 0; col < columns && index * width + col < m.keysyms.size(); ++col) {
      if (m.keysyms[index * width + col] == keysym) {
        return std::optional<Keycode>(Keycode{static_cast<uint8_t>(code), col == 1});
      }
    }
  }
  return std::optional<Keycode>();
}

}  // namespace qel::x11
