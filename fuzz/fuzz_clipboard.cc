// The clipboard service's packet handling: selection events, property replies (chunked, INCR,
// other formats), errors and requests from other clients, as another X client and the server
// might send them in answer to a read or while the helper owns the selection.
//
// The first input byte chooses the scene (bit 0: write the clipboard first, then read it); the
// rest is what the "server" sends once the service has made its first request after setting up.
// The set-up answers are scripted: atoms 0x40.. for the service's names in the order it interns
// them, so the seeds can name CLIPBOARD (0x40), UTF8_STRING (0x41), STRING (0x42), TARGETS
// (0x44), INCR (0x46), the service's first property (0x47) and the property whose change
// tells a read its time (0x48); its window is 1. A read writes DeleteProperty (request 15)
// and that change (16), and converts (17) once a PropertyNotify of request 16 gives the time.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/context.h"
#include "foundation/net.h"
#include "linux/x11/clipboard.h"
#include "x11/conn.h"
#include "x11/wire.h"

namespace {

constexpr int kAtoms = 12;
constexpr int kSetupRequests = kAtoms + 2;  // the InternAtoms, CreateWindow, GetInputFocus

std::string setupAnswers() {
  qel::x11::Writer w;
  for (uint16_t seq = 1; seq <= kAtoms; ++seq) {
    w.u8(1).u8(0).u16(seq).u32(0).u32(0x3f + seq).zeros(20);
  }
  w.u8(1).u8(0).u16(kSetupRequests).u32(0).u32(0).zeros(20);
  return w.take();
}

// Reads the client's requests and, once it has made `trigger` of them, sends `bytes` and hangs
// up its side; then drains whatever else the client writes until the client closes.
void serve(int fd, int trigger, std::string_view bytes) {
  const qel::Context& bg = qel::Context::background();
  if (qel::writeAll(bg, fd, setupAnswers())) return;
  std::string in;
  int seen = 0;
  bool sent = false;
  char buf[65536];
  for (;;) {
    if (!sent && seen >= trigger) {
      (void)qel::writeAll(bg, fd, bytes);
      ::shutdown(fd, SHUT_WR);
      sent = true;
    }
    qel::Result<size_t> got = qel::readSome(bg, fd, buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    if (sent) continue;
    in.append(buf, *got);
    while (in.size() >= 4) {
      size_t len = (static_cast<uint8_t>(in[2]) | static_cast<uint8_t>(in[3]) << 8) * size_t{4};
      if (len < 4) len = 4;
      if (in.size() < len) break;
      in.erase(0, len);
      ++seen;
    }
  }
  if (!sent) ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool writeFirst = data[0] & 1;
  std::string_view serverBytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) std::abort();
  qel::Fd server(sv[1]);
  int room = 4 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::thread peer(serve, server.get(), kSetupRequests + 1, serverBytes);
  {
    auto clip = qel::x11::provider::Clipboard::New(std::make_unique<qel::x11::Conn>(qel::Fd(sv[0])),
                                                   std::chrono::milliseconds(200));
    if (clip.ok()) {
      auto [ctx, cancel] = qel::withTimeout(qel::Context::background(), std::chrono::seconds(5));
      qel::ScopedCancel end(cancel);
      if (writeFirst) {
        // While it owns the selection a read answers at once; read until the service has
        // handled every packet and stopped, so each input runs to the same end.
        if (!(*clip)->Set(ctx, "fuzz text \xc3\xa9")) {
          for (int i = 0; i < 1000 && (*clip)->Get(ctx).ok(); ++i) {
          }
        }
      } else {
        (void)(*clip)->Get(ctx);
      }
      (*clip)->Close();
    }
  }
  peer.join();
  return 0;
}
