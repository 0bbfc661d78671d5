// Key chords ("ctrl+shift+Page_Up", "cmd+é") and the key-name and character rules under them.
#include <cstdint>
#include <string_view>

#include "linux/x11/keyboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qel::x11::parseKeyChord(in);
  (void)qel::x11::namedKeysym(in);
  for (uint32_t cp : qel::x11::codepoints(in)) (void)qel::x11::xKeysym(cp);
  return 0;
}
