// The XDG desktop portal: screenshots and keyboard input on Wayland sessions.
#pragma once

#include <memory>

#include "linux/providers.h"

namespace qel::linux_backend {

// The portal provider of this build. The portal client is not built yet: the desktop reads as
// one whose portal offers neither interface, and every operation answers with that error.
std::unique_ptr<Portal> newPortal();

}  // namespace qel::linux_backend
