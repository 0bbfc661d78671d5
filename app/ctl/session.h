// A helper that outlives the command that started it: a small keeper process holds its launch
// transport open, and a launch file (mode 600) tells later commands where it listens and what
// the shared secret is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "client/client.h"
#include "foundation/error.h"

namespace qel::ctl {

struct LaunchFile {
  client::Identity id;
  std::string endpoint;
  pid_t keeperPid = 0;
  // The keeper's start time (clock ticks after boot), so a recycled pid is never signalled.
  uint64_t keeperStart = 0;
};

// Reads a launch file written by `start`, or any file holding a launch record
// ({"secret":base64,"session_id":...,"generation":n}), in which case only `id` is filled.
Result<LaunchFile> readLaunchFile(const std::string& path);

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
