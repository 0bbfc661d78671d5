// The Xauthority walk: records of family, address, display number, name and data, each
// length-prefixed, in a file anyone may have written.
#include <cstdint>
#include <string>
#include <string_view>

#include "x11/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = data[0] % 4;
  if (size < 1 + n) return 0;
  std::string display(reinterpret_cast<const char*>(data) + 1, n);
  std::string_view file(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  (void)qel::x11::x11AuthFrom(file, display);
  return 0;
}
