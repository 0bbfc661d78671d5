// A helper that outlives the command that started it: a small keeper process holds its launch
// transport open, and a launch file (mode 600) tells later commands where it listens and what
// the shared secret is.
#pragma once

#include <string>

#include "client/client.h"
#include "client/parent.h"
#include "foundation/error.h"

namespace qel::ctl {

struct StartOptions {
  std::string helper;     // absolute path of qel-computer
  std::string helperLog;  // where the helper's log lines go; discarded when empty
  std::string file;       // the launch file to create; a fresh one in the runtime dir when empty
};

// Starts a kept helper and writes its launch file; prints how to attach. The exit status.
int Start(const StartOptions& options);

// Ends the helper of a launch file in order and removes the file. The exit status.
int Stop(const std::string& file);

}  // namespace qel::ctl
