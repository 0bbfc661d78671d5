// One connection: the two-message handshake, then requests answered strictly one at a time.
#include <poll.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "contract/errors.h"
#include "contract/proof.h"
#include "foundation/format.h"
#include "foundation/json.h"
#include "server/server.h"

namespace qel::server {

namespace {

using contract::AuthAnswer;
using contract::Request;
using contract::Response;

struct OkResult {
  bool ok = true;
  static constexpr auto fields() { return std::tuple{field("ok", &OkResult::ok)}; }
};

// Results up to this size go out in one write.
constexpr size_t kSmallResult = 64 << 10;

class Conn {
 public:
  Conn(const Context& ctx, Fd fd, size_t maxBytes)
      : ctx_(ctx),
        fd_(std::move(fd)),
        decoder_([this](char* buf, size_t cap) { return readSome(ctx_, fd_.get(), buf, cap); }) {
    decoder_.setMaxBytes(maxBytes);
  }

  // Reads and writes from now on wait as long as `ctx` allows, for messages up to `maxBytes`.
  void enter(const Context& ctx, size_t maxBytes) {
    ctx_ = ctx;
    decoder_.setMaxBytes(maxBytes);
  }

  // The next request; `tooLarge` tells whether it failed for its size.
  Result<Request> next(bool* tooLarge = nullptr) {
    Result<json::Value> v = decoder_.next();
    if (!v.ok()) {
      if (tooLarge != nullptr) {
        *tooLarge =
            v.error().is(json::StreamDecoder::tooLarge()) || v.error().is(json::tooCostly());
      }
      return v.error();
    }
    return contract::decode<Request>(*v);
  }

  int fd() const { return fd_.get(); }

  Error reply(Response r) {
    Result<std::string> line = contract::encode(r);
    if (!line.ok()) return line.error();
    line->push_back('\n');
    return writeAll(ctx_, fd_.get(), *line);
  }

  Error replyError(const std::string& requestID, std::string_view code, std::string message = {}) {
    return reply(Response{requestID, {}, HelperError{std::string(code), std::move(message)}});
  }

  template <class T>
  Error replyResult(const std::string& requestID, const T& result) {
    Result<std::string> json = contract::encode(result);
    if (!json.ok()) return json.error();
    return replyJSON(requestID, *json);
  }

  // A result line written in pieces around the result's JSON, which may be large (an
  // accessibility tree) and is never copied into the line.
  Error replyJSON(const std::string& requestID, std::string_view json) {
    if (json.empty()) return reply(Response{requestID, {}, std::nullopt});
    std::string head = contract::resultLineHead(requestID);
    if (json.size() < kSmallResult) {
      head += json;
      head += contract::kResultLineTail;
      return writeAll(ctx_, fd_.get(), head);
    }
    if (Error e = writeAll(ctx_, fd_.get(), head)) return e;
    if (Error e = writeAll(ctx_, fd_.get(), json)) return e;
    return writeAll(ctx_, fd_.get(), contract::kResultLineTail);
  }

  // A result line whose result comes in pieces: they go out whenever enough has gathered, so
  // the first are on their way, and being read by the parent, while the later ones are
  // encoded, and the whole result is never held encoded.
  Error replyPieces(const std::string& requestID, const contract::JSONPieces& pieces) {
    std::string line = contract::resultLineHead(requestID);
    // The first piece goes out alone, so that the parent starts reading sooner. Lent text
    // goes out at once, after what has gathered, without being copied into the line.
    for (bool more = true, first = true; more;) {
      std::string_view lent;
      more = pieces(line, lent);
      if (!lent.empty() || (more && (first || line.size() >= kSmallResult))) {
        if (Error e = writeAll(ctx_, fd_.get(), line, lent)) return e;
        line.clear();
        first = false;
      }
    }
    line += contract::kResultLineTail;
    return writeAll(ctx_, fd_.get(), line);
  }

 private:
  Context ctx_;
  Fd fd_;
  json::StreamDecoder decoder_;
};

// Ends a context when the parent hangs up, so that a request in flight stops as a cancelled
// one does instead of working on for nobody. Only a full close counts: a unix socket reports
// POLLHUP once both directions are shut, so a parent that shuts only its writing side and
// waits for the reply still gets it.
class HangUpWatch {
 public:
  HangUpWatch(int fd, const Context& ctx, CancelFn cancel) : cancel_(cancel) {
    try {
      thread_ = std::thread([fd, ctx, cancel = std::move(cancel)] {
        pollfd fds[2] = {{fd, 0, 0}, {ctx.fd(), POLLIN, 0}};
        for (;;) {
          int n = ::poll(fds, 2, -1);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 || fds[1].revents != 0) return;
          if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            cancel(Error::make("the parent closed the connection"));
            return;
          }
        }
      });
    } catch (const std::system_error&) {
      // Without the watch a hang-up is still seen when the reply is written.
    }
  }
  // Ends the context, which ends the watch.
  ~HangUpWatch() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  CancelFn cancel_;
  std::thread thread_;
};

}  // namespace

void Server::handleConnection(ConnThread& slot, const Context& serveCtx, Context handshakeCtx,
                              Fd fd) {
  // The handshake runs against its own deadline and size limit, and ends early when this
  // connection is closed to make room for newer ones.
  Conn conn(handshakeCtx, std::move(fd), limits_.handshakeMessageBytes);
  bool tooLarge = false;
  auto refused = [&] {
    if (tooLarge) {
      logger_->warn("computer_helper_message_too_large",
                    {{"limit", std::to_string(limits_.handshakeMessageBytes)}});
    }
  };

  // First message: the parent's hello.
  Result<Request> hello = conn.next(&tooLarge);
  if (!hello.ok()) return refused();
  if (hello->method != "auth") {
    conn.replyError(hello->requestID, contract::code::kNotAuthenticated);
    return;
  }
  if (hello->version != contract::kProtocolVersion) {
    conn.replyError(hello->requestID, contract::code::kProtocolMismatch,
                    fmt::sprintf("helper speaks v%d", {contract::kProtocolVersion}));
    return;
  }
  if (hello->sessionID != sessionID_ || hello->generation != generation_) {
    conn.replyError(hello->requestID, contract::code::kAuthFailed, "helper identity mismatch");
    return;
  }
  AuthAnswer parent;
  if (Result<AuthAnswer> a = contract::decode<AuthAnswer>(hello->params); a.ok()) parent = *a;
  if (parent.nonce.empty() || !consumeNonce(parent.nonce)) {
    conn.replyError(hello->requestID, contract::code::kAuthFailed, "missing or replayed nonce");
    return;
  }
  logger_->info("computer_helper_stage", {{"stage", "hello_received"}, {"method", hello->method}});
  Result<Bytes> challengeBytes = randomBytes(16);
  if (!challengeBytes.ok()) return;
  std::string challenge = hexEncode(*challengeBytes);
  AuthAnswer ours{challenge,
                  hexEncode(contract::AuthProof(secret_, sessionID_, generation_, parent.nonce))};
  if (!consumeNonce(challenge)) return;
  if (conn.replyResult(hello->requestID, ours)) return;

  // Second message: the parent's proof over our challenge.
  Result<Request> answer = conn.next(&tooLarge);
  if (!answer.ok()) return refused();
  Result<AuthAnswer> theirs = contract::decode<AuthAnswer>(answer->params);
  bool ok = theirs.ok() && answer->method == "auth.response" &&
            answer->version == contract::kProtocolVersion && answer->sessionID == sessionID_ &&
            answer->generation == generation_ && theirs->nonce == challenge;
  if (ok) {
    std::optional<Bytes> proof = hexDecode(theirs->proof);
    Digest want = contract::AuthProof(secret_, sessionID_, generation_, challenge);
    ok = proof && constantTimeEqual(proof->data(), proof->size(), want.data(), want.size());
  }
  if (!ok) {
    conn.replyError(answer->requestID, contract::code::kAuthFailed);
    logger_->warn("computer_helper_auth_failed");
    return;
  }
  if (!leavePending(slot)) return;
  logger_->info("computer_helper_client_authenticated");
  if (conn.replyResult(answer->requestID, OkResult{})) return;

  // From here on there is no deadline: the connection lasts as long as the parent wants.
  auto [ctx, cancel] = withCancel(serveCtx);
  ScopedCancel endRequestContext(cancel);
  handshakeCtx = Context::background();
  if (ctx.fd() < 0) return;  // no descriptor to wake its reads with
  HangUpWatch watch(conn.fd(), ctx, cancel);
  conn.enter(ctx, limits_.requestBytes);

  // Requests, one at a time.
  for (;;) {
    Result<Request> req = conn.next(&tooLarge);
    if (!req.ok()) {
      if (tooLarge) {
        logger_->warn("computer_helper_message_too_large",
                      {{"limit", std::to_string(limits_.requestBytes)}});
      }
      return;
    }
    if (req->version != contract::kProtocolVersion || req->sessionID != sessionID_ ||
        req->generation != generation_) {
      conn.replyError(req->requestID, contract::code::kAuthFailed, "request identity mismatch");
      continue;
    }
    Result<Reply> out = dispatch(ctx, *req);
    if (!out.ok()) {
      HelperError wire = contract::toWire(out.error());
      conn.reply(Response{req->requestID, {}, std::move(wire)});
      continue;
    }
    if (out->encodeError) return;
    if (out->pieces ? conn.replyPieces(req->requestID, out->pieces)
                    : conn.replyJSON(req->requestID, out->json)) {
      return;
    }
  }
}

}  // namespace qel::server
