// The accessibility tree over AT-SPI.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linux/providers.h"

namespace qel::linux_backend {

// The accessibility provider. `list_windows` is the backend's window listing (a window
// target's id is looked up in it); `desktop_name` names the desktop when nothing has focus.
std::unique_ptr<AccessibilityTree> newAtspiTree(
    std::function<Result<std::vector<contract::Window>>(const Context&)> list_windows,
    std::function<std::string()> desktop_name);

}  // namespace qel::linux_backend
