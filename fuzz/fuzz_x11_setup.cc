// The X11 set-up reply: vendor, pixmap formats, screens, depths and visuals, as the server
// sends them after the client's set-up request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "x11_pair.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("XAUTHORITY", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto p = qel::fuzz::x11Pair(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  (void)p.conn->handshake("0", data[0] % 4);
  return 0;
}
