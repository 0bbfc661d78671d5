// A helper of this build launched for one X display, as the X11 tests run it: no Xauthority
// file and no Wayland session beside it.
#pragma once

#include <memory>
#include <string>

#include "client/client.h"

namespace qel::testing {

inline Result<std::unique_ptr<client::Helper>> launchOnDisplay(const std::string& display) {
  client::Helper::Options o;
  o.binary = QEL_HELPER_BINARY;
  o.stderrPath = "/dev/null";
  o.env = {"DISPLAY=" + display, "XAUTHORITY=/nonexistent", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
  return client::Helper::Launch(o);
}

}  // namespace qel::testing
