// The XDG desktop portal: screenshots and keyboard input on Wayland sessions.
#pragma once

#include <memory>

#include "linux/providers.h"

namespace qel::linux_backend {

// The portal provider: a client on a private session-bus connection, made on first use.
std::unique_ptr<Portal> newPortal();

}  // namespace qel::linux_backend
