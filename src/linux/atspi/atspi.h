// The accessibility tree over AT-SPI.
#pragma once

#include <memory>

#include "linux/providers.h"

namespace qel::linux_backend {

// The accessibility provider of this build. The AT-SPI client is not built yet: the bus reads
// as unreachable and every operation answers with the error the parent would see for that.
std::unique_ptr<AccessibilityTree> newAtspiTree();

}  // namespace qel::linux_backend
