// Window ids as the parent sends them back: every id that parses prints as "0x%x" and parses
// again to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "linux/x11/windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<uint32_t> id = qel::x11::provider::parseX11WindowID(in);
  if (id && qel::x11::provider::parseX11WindowID(qel::x11::provider::windowIDText(*id)) != id)
    std::abort();
  return 0;
}
