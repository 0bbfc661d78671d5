#include "server/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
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
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || it->done.load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (ConnThread& c : finished) c.thread.join();
}

Error Server::ConfigureBootstrap(const Bytes& secret, const std::string& session_id,
                                 uint64_t generation) {
  if (secret.size() != 32 || session_id.empty() || generation == 0) {
    return Error::make("invalid helper launch bootstrap");
  }
  std::lock_guard lock(mu_);
  secret_ = secret;
  sessionID_ = session_id;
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

Error Server::Serve(const Context& ctx, const Signal& done) {
  auto [sctx, cancel] = with_cancel(ctx);

  // The done watcher: the launch transport closing ends serving.
  std::thread watcher([&, sctx = sctx, cancel = cancel] {
    pollfd p[2] = {{sctx.fd(), POLLIN, 0}, {done.fd(), POLLIN, 0}};
    while (!sctx.done() && !done.raised()) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    }
    if (done.raised()) cancel();
  });
  // The shutdown task: marks the server closed before the listener goes, so the accept loop
  // reads its wake-up as shutdown.
  std::thread shutdown([&, sctx = sctx] {
    sctx.wait();
    SetClosed();
    closeListener();
  });

  Error result;
  int lfd = listener_.get();
  for (;;) {
    Error waited = wait_ready(sctx, lfd, POLLIN);
    if (waited) break;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      if (isClosed() || sctx.done()) break;
      result = sys_error("accept unix " + path_, err);
      break;
    }
    reapConnections(false);
    std::lock_guard lock(conns_mu_);
    ConnThread& slot = conns_.emplace_back();
    slot.thread = std::thread([this, &slot, sctx = sctx, conn = Fd(c)]() mutable {
      handleConnection(sctx, std::move(conn));
      slot.done = true;
    });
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
