// Reaching a helper as a parent does: launching one for this process, or attaching to one that
// `qel-computer-ctl start` left running, described by its launch file. Shared by every program
// that acts as a parent, so they find, authenticate to and stop a helper alike.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/client.h"
#include "foundation/context.h"
#include "foundation/error.h"

namespace qel::client {

// What a launch file written by `qel-computer-ctl start` holds.
struct LaunchFile {
  Identity id;
  std::string endpoint;
  pid_t keeperPid = 0;
  // The keeper's start time (clock ticks after boot), so a recycled pid is never signalled.
  uint64_t keeperStart = 0;
};

// Reads a launch file, or any file holding a launch record
// ({"secret":base64,"session_id":...,"generation":n}), in which case only `id` is filled. A file
// that others may read is refused: it holds the shared secret.
Result<LaunchFile> ReadLaunchFile(const std::string& path);

// The path of `name` beside this process's own executable, or `name` alone when that cannot be
// told.
std::string SiblingBinary(const std::string& name);

struct ParentOptions {
  // Attach to the helper of this launch file; launch one when empty.
  std::string identityFile;
  // With identityFile: the helper's socket, when the file does not name it.
  std::string endpoint;
  // How to launch, when not attaching.
  Helper::Options launch;
};

// One helper this process talks to; connections to it are opened on demand.
class Parent {
 public:
  // Reads the launch file, or launches the helper. Nothing is connected yet.
  static Result<std::unique_ptr<Parent>> Open(const ParentOptions& options);

  // Connects and authenticates, as often as needed.
  Result<std::unique_ptr<Connection>> Connect(const Context& ctx) const;

  bool attached() const { return launched_ == nullptr; }
  // The helper this process launched, or nullptr when attached.
  Helper* launched() const { return launched_.get(); }
  const Identity& identity() const { return id_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  Parent() = default;

  std::unique_ptr<Helper> launched_;
  Identity id_;
  std::string endpoint_;
};

}  // namespace qel::client
