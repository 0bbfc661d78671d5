// Key chords ("ctrl+shift+Page_Up", "cmd+é") and the key-name and character rules under them.
#include <cstdint>
#include <string_view>

#include "linux/x11/keyboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qel::keys::parseKeyChord(in);
  (void)qel::keys::namedKeysym(in);
  for (uint32_t cp : qel::utf8::codepoints(in)) (void)qel::keys::xKeysym(cp);
  return 0;
}
