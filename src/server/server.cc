#include "server/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace qel::server {

Server::Server(contract::Backend* backend, const Logger* logger)
    : backend_(backend), logger_(logger != nullptr ? logger : &Logger::standard()) {}

Server::~Server() {
  reapConnections(true);
}

void Server::reapConnections(bool all) {
  std::list<ConnThread> finished;
  {
    std::lock_guard lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || it->done.load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (ConnThread& c : finished) c.thread.join();
}

Error Server::ConfigureBootstrap(const Bytes& secret, const std::string& sessionID,
                                 uint64_t generation) {
  if (secret.size() != 32 || sessionID.empty() || generation == 0) {
    return Error::make("invalid helper launch bootstrap");
  }
  std::lock_guard lock(mu_);
  secret_ = secret;
  sessionID_ = sessionID;
  generation_ = generation;
  usedNonces_.clear();
  consumedGrants_.clear();
  return Error();
}

void Server::SetClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool Server::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Server::consumeNonce(const std::string& nonce) {
  std::lock_guard lock(mu_);
  return usedNonces_.insert(nonce).second;
}

namespace {

// Accept failures that pass once descriptors, buffers or memory are given back.
bool outOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

int Server::startConnection(const Context& serveCtx, Fd conn) {
  reapConnections(false);
  errno = 0;
  auto [hctx, evict] = withTimeout(serveCtx, limits_.handshakeTimeout);
  if (hctx.fd() < 0) {
    // Without its descriptor the context could not wake the connection's reads at shutdown,
    // so the connection goes, as if it had not been accepted.
    return errno != 0 ? errno : EMFILE;
  }
  std::string failure;
  bool crowdedNow = false;
  {
    std::lock_guard lock(connsMu_);
    if (pending_ >= limits_.pendingHandshakes) {
      // Room for the newcomer: an honest parent finishes its handshake in a moment, so the
      // connection that has waited longest is the likeliest to be idle.
      for (ConnThread& c : conns_) {
        if (!c.pending) continue;
        c.pending = false;
        --pending_;
        c.evict();
        c.evict = CancelFn();
        break;
      }
      crowdedNow = !crowded_;
      crowded_ = true;
    } else {
      crowded_ = false;
    }
    ConnThread& slot = conns_.emplace_back();
    slot.evict = evict;
    ++pending_;
    try {
      slot.thread =
          std::thread([this, &slot, sctx = serveCtx, hctx = hctx, fd = std::move(conn)]() mutable {
            handleConnection(slot, sctx, std::move(hctx), std::move(fd));
            {
              std::lock_guard finished(connsMu_);
              if (slot.pending) {
                slot.pending = false;
                --pending_;
              }
              slot.evict = CancelFn();
            }
            slot.done = true;
          });
    } catch (const std::system_error& e) {
      // The lambda was never started, so the connection is closed with it here.
      failure = e.what();
      conns_.pop_back();
      --pending_;
    }
  }
  if (crowdedNow) {
    logger_->warn("computer_helper_handshakes_crowded",
                  {{"limit", std::to_string(limits_.pendingHandshakes)}});
  }
  if (!failure.empty()) logger_->warn("computer_helper_connection_dropped", {{"error", failure}});
  return 0;
}

bool Server::leavePending(ConnThread& slot) {
  std::lock_guard lock(connsMu_);
  if (!slot.pending) return false;
  slot.pending = false;
  --pending_;
  slot.evict = CancelFn();
  return true;
}

Error Server::Serve(const Context& ctx, const Signal& done) {
  auto [sctx, cancel] = withCancel(ctx);

  std::thread watcher, shutdown;
  try {
    // The done watcher: the launch transport closing ends serving.
    watcher = std::thread([&, sctx = sctx, cancel = cancel] {
      pollfd p[2] = {{sctx.fd(), POLLIN, 0}, {done.fd(), POLLIN, 0}};
      while (!sctx.done() && !done.raised()) {
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      }
      if (done.raised()) cancel();
    });
    // The shutdown task: marks the server closed before the listener goes, so the accept loop
    // reads its wake-up as shutdown.
    shutdown = std::thread([&, sctx = sctx] {
      sctx.wait();
      SetClosed();
      closeListener();
    });
  } catch (const std::system_error& e) {
    cancel();
    if (watcher.joinable()) watcher.join();
    backend_->Close(Context::background());
    closeListener();
    return Error::make(std::string("serve: ") + e.what());
  }

  Error result;
  int lfd = listener_.get();
  bool starved = false;  // out of resources, and said so once
  // A backlog of peers that hang up keeps freeing and taking the last descriptors, so a
  // shortage that comes back soon after is the same one and is not said again.
  constexpr auto kSayAgainAfter = std::chrono::seconds(10);
  std::chrono::steady_clock::time_point saidAt;
  bool said = false;
  // Out of descriptors or memory: said once per shortage, then accepting pauses briefly and
  // resumes, leaving the waiting peers queued. (clang before 16 cannot capture a structured
  // binding, hence the reference.)
  const Context& serving = sctx;
  auto starve = [&](int err) {
    auto now = std::chrono::steady_clock::now();
    if (!starved && (!said || now - saidAt >= kSayAgainAfter)) {
      logger_->warn("computer_helper_accept_failed", {{"error", errnoText(err)}});
      said = true;
      saidAt = now;
    }
    starved = true;
    pollfd p{serving.fd(), POLLIN, 0};
    ::poll(&p, 1,
           static_cast<int>(
               std::chrono::ceil<std::chrono::milliseconds>(limits_.acceptBackoff).count()));
  };
  for (;;) {
    Error waited = waitReady(sctx, lfd, POLLIN);
    if (waited) break;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      if (isClosed() || sctx.done()) break;
      if (outOfResources(err)) {
        starve(err);
        continue;
      }
      result = sysError("accept unix " + path_, err);
      break;
    }
    if (int err = startConnection(sctx, Fd(c)); err != 0) {
      starve(err);
    } else {
      starved = false;
    }
  }

  backend_->Close(Context::background());
  cancel();
  watcher.join();
  shutdown.join();
  {
    std::lock_guard lock(mu_);
    listener_.reset();
  }
  return result;
}

}  // namespace qel::server
