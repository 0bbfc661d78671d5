// The parent's side of the helper: launching it, authenticating to it, calling its methods and
// signing approval grants. Built on the helper's own contract code, so both sides compute the
// same bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"
#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/json.h"
#include "foundation/net.h"
#include "foundation/time.h"

namespace qel::client {

// What the parent hands the helper at launch, and proves knowledge of on every connection.
struct Identity {
  Bytes secret;
  std::string sessionID;
  uint64_t generation = 0;

  // A fresh random secret with the given session and generation.
  static Result<Identity> Generate(std::string sessionID, uint64_t generation);
};

// Checks that `text` holds exactly one JSON value, with nothing but white space around it, so a
// malformed value is caught before it reaches the helper (which would wait for the rest of an
// unfinished one). The error names the byte (counted from 1) where the text goes wrong.
Error CheckSingleJSONValue(std::string_view text);

// A grant for one mutating request over exactly `arguments` (raw JSON).
struct GrantOptions {
  std::string risk = "medium";
  Clock::duration ttl = std::chrono::seconds(60);
  std::string toolCallID;  // generated when empty
};
Result<contract::ApprovalGrant> SignGrant(const Identity& id, std::string_view arguments,
                                          const GrantOptions& options = {});

// One authenticated connection to the helper; requests go one at a time.
class Connection {
 public:
  // Connects to `endpoint` and runs the handshake, checking the helper's proof.
  static Result<std::unique_ptr<Connection>> Open(const Context& ctx, const std::string& endpoint,
                                                  const Identity& id);

  // Sends one request and returns the helper's response, whatever it says.
  Result<contract::Response> Call(const Context& ctx, std::string_view method,
                                  const contract::Raw& params = {});

  // The result of a successful call; an error reply becomes a coded Error.
  Result<contract::Raw> Invoke(const Context& ctx, std::string_view method,
                               const contract::Raw& params = {});

  // Adds a freshly signed grant over the call's arguments to the params of act, perform and
  // clipboard writes that carry none, then calls. Other calls pass through unchanged.
  Result<contract::Response> CallWithGrant(const Context& ctx, std::string_view method,
                                           const contract::Raw& params,
                                           const GrantOptions& options = {});

  const Identity& identity() const { return id_; }

  // Low-level access for tests that speak the protocol by hand.
  Error SendRaw(const Context& ctx, std::string_view bytes);
  Result<contract::Response> Receive(const Context& ctx);

 private:
  Connection(Fd fd, Identity id);
  Error handshake(const Context& ctx);

  // The next line of the helper's output, without its newline; valid until the next call.
  Result<std::string_view> readLine(const Context& ctx, json::MemberScan* scan);

  Fd fd_;
  Identity id_;
  // Bytes read from the helper: inLen_ of them in a buffer of inCap_; the last line returned
  // ends at lineEnd_.
  std::unique_ptr<char[]> in_;
  size_t inLen_ = 0, inCap_ = 0, lineEnd_ = 0;
  uint64_t nextID_ = 0;
};

// Adds a grant to `params` when `method` needs one and it has none; nothing otherwise.
Result<contract::Raw> WithGrant(const Identity& id, std::string_view method,
                                const contract::Raw& params, const GrantOptions& options);

// A helper process started by this process.
class Helper {
 public:
  enum class Transport { kStdio, kSocket };

  struct Options {
    std::string binary;  // path of qel-computer
    Transport transport = Transport::kStdio;
    std::string stderrPath;  // where the helper's standard error goes; inherited when empty
    // Changes to this process's environment for the helper: "NAME=value" sets, "NAME" unsets.
    std::vector<std::string> env;
    Clock::duration startTimeout = std::chrono::seconds(20);
    // The launch record to hand over; a fresh one is generated when absent.
    std::optional<Identity> identity;
  };

  // Starts the helper, reads its announcement and hands it a fresh identity.
  static Result<std::unique_ptr<Helper>> Launch(const Options& options);
  ~Helper();

  const std::string& endpoint() const { return endpoint_; }
  const Identity& identity() const { return id_; }
  pid_t pid() const { return pid_; }
  // Readable when the helper has exited (a pidfd), or -1 when the kernel offers none.
  int exitFd() const { return exited_.get(); }

  // Connects and authenticates.
  Result<std::unique_ptr<Connection>> Connect(const Context& ctx) const;

  // Sends a signal and waits for the exit; the exit status (or 128 + signal). A helper that has
  // not exited within `grace` is killed.
  Result<int> Stop(int sig, Clock::duration grace = std::chrono::seconds(10));
  // Closes the launch transport (the helper's lifeline) and waits for the exit, as Stop does.
  Result<int> CloseTransport(Clock::duration grace = std::chrono::seconds(10));

 private:
  Helper() = default;
  Result<int> wait(Clock::duration grace);

  pid_t pid_ = -1;
  Fd lifeline_;  // the helper's stdin pipe, or the accepted launch connection
  Fd stdout_;
  Fd exited_;
  std::string endpoint_;
  std::string sockdir_;
  Identity id_;
};

}  // namespace qel::client
