// An X11 connection whose server is a buffer: the fuzz input is what the "server" sent, all
// of it queued before the client reads, and then the server hangs up.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "foundation/net.h"
#include "x11/conn.h"

namespace qel::fuzz {

struct X11Pair {
  std::unique_ptr<x11::Conn> conn;
  Fd server;
};

// `setup` stands for a set-up exchange already done; a blank one leaves the handshake to come.
inline X11Pair x11Pair(std::string_view serverBytes, x11::SetupReply setup = {}) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) std::abort();
  X11Pair p{std::make_unique<x11::Conn>(Fd(sv[0]), std::move(setup)), Fd(sv[1])};
  // Room for the whole input, and for every request the client writes back unread.
  int size = 4 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (Error e = writeAll(Context::background(), sv[1], serverBytes)) std::abort();
  ::shutdown(sv[1], SHUT_WR);
  return p;
}

}  // namespace qel::fuzz
