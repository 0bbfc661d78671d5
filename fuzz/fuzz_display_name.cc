// DISPLAY values: host, display number and screen, as the environment hands them over.
#include <cstdint>
#include <string_view>

#include "x11/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qel::x11::parseDisplay(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
