// The Linux desktop backend.
#pragma once

#include <memory>

#include "contract/backend.h"

namespace qel::linux_backend {

// Builds the backend for the session this process runs in; never fails.
std::unique_ptr<contract::Backend> New();

}  // namespace qel::linux_backend
