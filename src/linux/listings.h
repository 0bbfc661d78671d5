// Listings the backend assembles itself: the window filter of the windows method and the
// process table as the applications of last resort.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"

namespace qel::linux_backend {

std::vector<contract::Window> filterWindows(const std::vector<contract::Window>& windows,
                                            std::string_view app, std::string_view title,
                                            bool focused);
std::vector<contract::Application> procApplications(const std::string& proc = "/proc");

// Unicode-aware lower-casing for the scripts window titles commonly use (Latin, Greek,
// Cyrillic); other characters are kept as they are.
std::string foldCase(std::string_view s);

}  // namespace qel::linux_backend
