// Windows whose toolkit discards synthetic (SendEvent) input, found before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "x11/conn.h"

namespace qel::x11::provider {

// The reason the window drops synthetic events, or nothing when it accepts them; a failed
// transport is an error.
Result<std::optional<std::string>> windowDropsSyntheticEvents(Conn& c, uint32_t window)
    QEL_REQUIRES(c.mutex());
bool toolkitDropsSyntheticEvents(std::string_view wmClass);
std::optional<std::string> processToolkit(int64_t pid);
std::optional<std::string> toolkitLibraryInMaps(std::string_view maps);

}  // namespace qel::x11::provider
