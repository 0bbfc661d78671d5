// The accessibility tree over AT-SPI.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linux/providers.h"

namespace qel::linux_backend {

// The accessibility provider. `listWindows` is the backend's window listing (a window
// target's id is looked up in it); `desktopName` names the desktop when nothing has focus;
// `stackedWindows` lists the windows topmost first (points are looked up in the topmost).
std::unique_ptr<AccessibilityTree> newAtspiTree(
    std::function<Result<std::vector<contract::Window>>(const Context&)> listWindows,
    std::function<std::string()> desktopName,
    std::function<Result<std::vector<contract::Window>>(const Context&)> stackedWindows = {});

}  // namespace qel::linux_backend
