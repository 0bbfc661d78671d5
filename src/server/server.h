// The helper's private socket: listening, the parent's launch record, the accept loop, and the
// per-connection handshake, request loop and dispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "contract/backend_interface.h"
#include "contract/records.h"
#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/log.h"
#include "foundation/net.h"
#include "foundation/time.h"

namespace qel::server {

// The helper's announcement on the launch transport.
struct Bootstrap {
  std::string endpoint;
  std::string secret;  // always empty: the helper never sends a secret
  int64_t pid = 0;

  static constexpr auto fields() {
    return std::tuple{field("endpoint", &Bootstrap::endpoint), field("secret", &Bootstrap::secret),
                      field("pid", &Bootstrap::pid, kOmitEmpty)};
  }
};

// What a dispatched request produced: the encoded result, or why it could not be encoded. A
// result that may be megabytes (a screenshot, a clipboard text) comes as pieces instead, and
// `json` is then empty.
struct Reply {
  std::string json;
  Error encodeError;
  contract::JSONPieces pieces;
};

// Bounds on what one peer may hold. A peer that has not authenticated yet costs a socket, a
// descriptor for its context and a thread, so such peers are few and short-lived: past the
// count, the one waiting longest is closed to make room.
struct Limits {
  size_t handshakeMessageBytes = 8 << 10;  // far above any hello or answer
  size_t requestBytes = 32 << 20;          // room for an 8 MiB clipboard write, escaped
  size_t pendingHandshakes = 128;
  Clock::duration handshakeTimeout = std::chrono::seconds(10);
  // How long accepting pauses when the process is out of descriptors or memory.
  Clock::duration acceptBackoff = std::chrono::milliseconds(100);
};

class Server {
 public:
  // `logger` may be null: the process-wide logger is used then.
  Server(contract::Backend* backend, const Logger* logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the private socket (mode 600) and a provisional random secret.
  Error Listen();
  // The socket path, or empty before Listen.
  std::string Endpoint();
  // Adopts the parent's secret, session and generation, forgetting every nonce and grant.
  Error ConfigureBootstrap(const Bytes& secret, const std::string& sessionID, uint64_t generation);
  // Accepts connections until `ctx` ends or `done` is raised; then closes the backend.
  Error Serve(const Context& ctx, const Signal& done);

  void SetClosed();
  bool isClosed();

  // The wall clock that grants expire against; replaceable for tests.
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }
  // Set before Serve.
  void SetLimits(const Limits& limits) { limits_ = limits; }

  // Exposed for the request loop and for tests.
  bool consumeNonce(const std::string& nonce);
  Error requirePermission(const Context& ctx, std::string_view name);
  Error validateGrant(const contract::Raw& arguments, const contract::ApprovalGrant& grant);
  Result<Reply> dispatch(const Context& ctx, const contract::Request& req);

 private:
  struct ConnThread;
  // Runs the connection on a thread of its own; an errno value when there were no
  // descriptors for it (it is closed then).
  int startConnection(const Context& serveCtx, Fd conn);
  void handleConnection(ConnThread& slot, const Context& serveCtx, Context handshakeCtx, Fd conn);
  // Ends the connection's handshake phase; false when it was closed to make room for others.
  bool leavePending(ConnThread& slot);
  void closeListener();

  contract::Backend* backend_;
  const Logger* logger_;
  std::function<Time()> now_ = Time::now;
  Limits limits_;

  std::mutex mu_;
  Fd listener_;
  std::string path_;
  std::unordered_set<std::string> usedNonces_;
  std::unordered_set<std::string> consumedGrants_;
  std::string sessionID_;
  Bytes secret_;
  uint64_t generation_ = 0;
  bool closed_ = false;

  // One thread per connection. Finished ones are joined as new connections arrive, the rest
  // by the destructor, so no thread outlives the server.
  struct ConnThread {
    std::thread thread;
    std::atomic<bool> done{false};
    // Until authenticated (guarded by connsMu_): closes the connection.
    bool pending = true;
    CancelFn evict;
  };
  void reapConnections(bool all);
  std::mutex connsMu_;
  std::list<ConnThread> conns_;  // in the order accepted
  size_t pending_ = 0;           // connections still in their handshake
  bool crowded_ = false;         // the handshake count is at its limit (logged once)
};

// The socket path: TMPDIR (or /tmp) joined with "qel-computer-<16 hex digits>.sock".
std::string socketPath(const std::string& tmpdir, const Bytes& random8);

}  // namespace qel::server
