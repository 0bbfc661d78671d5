// The accessibility provider as the tests drive it: on its own, with no X11 window listing
// beside it and a fixed desktop name, pointed at a test desktop's buses.
#pragma once

#include <memory>

#include "a11y_desktop.h"
#include "linux/atspi/accessibility.h"
#include "support/scoped_env.h"

namespace qel::atspi {

inline std::unique_ptr<Accessibility> newTestProvider() {
  return std::make_unique<Accessibility>(
      Accessibility::Hooks{[](const Context&) -> Result<std::vector<contract::Window>> {
                             return Error::make("no window listing here");
                           },
                           [] { return std::string("qeltest"); }});
}

// The session bus of `d`, whose bus launcher tells the accessibility bus's address.
inline std::unique_ptr<qel::testing::ScopedEnv> desktopEnv(const qel::testing::A11yDesktop& d) {
  return std::make_unique<qel::testing::ScopedEnv>(
      std::initializer_list<std::pair<const char*, const char*>>{
          {"DBUS_SESSION_BUS_ADDRESS", d.sessionAddress().c_str()},
          {"AT_SPI_BUS_ADDRESS", nullptr},
          {"XDG_CURRENT_DESKTOP", "QelTest:GNOME"}});
}

}  // namespace qel::atspi
