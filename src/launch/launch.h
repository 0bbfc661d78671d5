// The helper's entry point: command line, launch transport, bootstrap exchange, serving, and an
// orderly stop on end of the transport or the first SIGTERM/SIGINT.
#pragma once

#include <functional>
#include <memory>

#include "contract/backend_interface.h"

namespace qel::launch {

using BackendFactory = std::function<std::unique_ptr<contract::Backend>()>;

// Runs the helper; returns the process exit status.
int Run(int argc, char** argv, const BackendFactory& newBackend);

}  // namespace qel::launch
