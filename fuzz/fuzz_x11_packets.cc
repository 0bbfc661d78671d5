// The X11 packet reader: replies, errors, events and generic events as they arrive for the
// requests the helper makes, and the parsing of each reply it reads. The first input bytes
// choose the requests; the rest is what the server answered.
#include <cstdint>
#include <string_view>
#include <utility>

#include "linux/x11/displays.h"
#include "linux/x11/image.h"
#include "linux/x11/windows.h"
#include "x11_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  qel::x11::SetupReply setup;
  setup.root = 0x100;
  setup.rootVisual = 0x21;
  setup.rootDepth = 24;
  setup.formats[24] = {32, 32};
  setup.visuals[0x21] = {0x21, 4, 0xff0000, 0xff00, 0xff};
  setup.minKeycode = 8;
  setup.maxKeycode = 255;
  auto p = qel::fuzz::x11Pair(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4),
                              std::move(setup));
  qel::x11::Conn& c = *p.conn;
  const uint32_t root = c.setup().root;
  auto [ctx, cancel] = qel::withTimeout(qel::Context::background(), std::chrono::seconds(5));
  qel::x11::Lock lock(c, ctx);
  for (size_t i = 0; i < 4; ++i) {
    switch (data[i] % 14) {
      case 0:
        (void)c.readReply(c.seq());
        break;
      case 1:
        (void)c.queryTreeLocked(root);
        break;
      case 2:
        (void)c.windowAttributesLocked(root);
        break;
      case 3:
        (void)c.geometryLocked(root);
        break;
      case 4:
        (void)c.property32Locked(root, 1);
        break;
      case 5:
        (void)c.propertyBytesLocked(root, 1, 0, 1024);
        break;
      case 6:
        (void)c.atomLocked("_NET_CLIENT_LIST");
        break;
      case 7:
        (void)c.translateLocked(root, root, 1, 2);
        break;
      case 8:
        (void)c.initExtensionsLocked();
        break;
      case 9:
        (void)c.loadKeyboardMapLocked();
        break;
      case 10:
        (void)qel::x11::provider::getImageLocked(c, root, 0, 0, 4, 3);
        break;
      case 11:
        (void)qel::x11::provider::displaysLocked(c);
        break;
      case 12:
        (void)qel::x11::provider::x11WindowsLocked(c);
        break;
      default:
        (void)c.syncSince(0);
        break;
    }
  }
  return 0;
}
