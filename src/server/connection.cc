// One connection: the two-message handshake, then requests answered strictly one at a time.
#include <string>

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
  Conn(const Context& ctx, Fd fd, size_t max_bytes)
      : ctx_(ctx),
        fd_(std::move(fd)),
        decoder_([this](char* buf, size_t cap) { return read_some(ctx_, fd_.get(), buf, cap); }) {
    decoder_.set_max_bytes(max_bytes);
  }

  // Reads and writes from now on wait as long as `ctx` allows, for messages up to `max_bytes`.
  void enter(const Context& ctx, size_t max_bytes) {
    ctx_ = ctx;
    decoder_.set_max_bytes(max_bytes);
  }

  // The next request; `too_large` tells whether it failed for its size.
  Result<Request> next(bool* too_large = nullptr) {
    Result<json::Value> v = decoder_.next();
    if (!v.ok()) {
      if (too_large != nullptr) {
        *too_large =
            v.error().is(json::StreamDecoder::too_large()) || v.error().is(json::too_costly());
      }
      return v.error();
    }
    return contract::decode<Request>(*v);
  }

  Error reply(Response r) {
    Result<std::string> line = contract::encode(r);
    if (!line.ok()) return line.error();
    line->push_back('\n');
    return write_all(ctx_, fd_.get(), *line);
  }

  Error reply_error(const std::string& request_id, std::string_view code,
                    std::string message = {}) {
    return reply(Response{request_id, {}, HelperError{std::string(code), std::move(message)}});
  }

  template <class T>
  Error replyResult(const std::string& request_id, const T& result) {
    Result<std::string> json = contract::encode(result);
    if (!json.ok()) return json.error();
    return replyJson(request_id, *json);
  }

  // A result line written in pieces around the result's JSON, which may be megabytes of
  // screenshot and is never copied into the line.
  Error replyJson(const std::string& request_id, std::string_view json) {
    if (json.empty()) return reply(Response{request_id, {}, std::nullopt});
    std::string head = contract::result_line_head(request_id);
    if (json.size() < kSmallResult) {
      head += json;
      head += contract::kResultLineTail;
      return write_all(ctx_, fd_.get(), head);
    }
    if (Error e = write_all(ctx_, fd_.get(), head)) return e;
    if (Error e = write_all(ctx_, fd_.get(), json)) return e;
    return write_all(ctx_, fd_.get(), contract::kResultLineTail);
  }

 private:
  Context ctx_;
  Fd fd_;
  json::StreamDecoder decoder_;
};

}  // namespace

void Server::handleConnection(ConnThread& slot, const Context& serve_ctx, Context handshake_ctx,
                              Fd fd) {
  // The handshake runs against its own deadline and size limit, and ends early when this
  // connection is closed to make room for newer ones.
  Conn conn(handshake_ctx, std::move(fd), limits_.handshake_message_bytes);
  bool too_large = false;
  auto refused = [&] {
    if (too_large) {
      logger_->warn("computer_helper_message_too_large",
                    {{"limit", std::to_string(limits_.handshake_message_bytes)}});
    }
  };

  // First message: the parent's hello.
  Result<Request> hello = conn.next(&too_large);
  if (!hello.ok()) return refused();
  if (hello->method != "auth") {
    conn.reply_error(hello->request_id, contract::code::kNotAuthenticated);
    return;
  }
  if (hello->version != contract::kProtocolVersion) {
    conn.reply_error(hello->request_id, contract::code::kProtocolMismatch,
                     fmt::sprintf("helper speaks v%d", {contract::kProtocolVersion}));
    return;
  }
  if (hello->session_id != sessionID_ || hello->generation != generation_) {
    conn.reply_error(hello->request_id, contract::code::kAuthFailed, "helper identity mismatch");
    return;
  }
  AuthAnswer parent;
  if (Result<AuthAnswer> a = contract::decode<AuthAnswer>(hello->params); a.ok()) parent = *a;
  if (parent.nonce.empty() || !consumeNonce(parent.nonce)) {
    conn.reply_error(hello->request_id, contract::code::kAuthFailed, "missing or replayed nonce");
    return;
  }
  logger_->info("computer_helper_stage", {{"stage", "hello_received"}, {"method", hello->method}});
  Result<Bytes> challenge_bytes = random_bytes(16);
  if (!challenge_bytes.ok()) return;
  std::string challenge = hex_encode(*challenge_bytes);
  AuthAnswer ours{challenge,
                  hex_encode(contract::AuthProof(secret_, sessionID_, generation_, parent.nonce))};
  if (!consumeNonce(challenge)) return;
  if (conn.replyResult(hello->request_id, ours)) return;

  // Second message: the parent's proof over our challenge.
  Result<Request> answer = conn.next(&too_large);
  if (!answer.ok()) return refused();
  Result<AuthAnswer> theirs = contract::decode<AuthAnswer>(answer->params);
  bool ok = theirs.ok() && answer->method == "auth.response" &&
            answer->version == contract::kProtocolVersion && answer->session_id == sessionID_ &&
            answer->generation == generation_ && theirs->nonce == challenge;
  if (ok) {
    std::optional<Bytes> proof = hex_decode(theirs->proof);
    Digest want = contract::AuthProof(secret_, sessionID_, generation_, challenge);
    ok = proof && constant_time_equal(proof->data(), proof->size(), want.data(), want.size());
  }
  if (!ok) {
    conn.reply_error(answer->request_id, contract::code::kAuthFailed);
    logger_->warn("computer_helper_auth_failed");
    return;
  }
  if (!leavePending(slot)) return;
  logger_->info("computer_helper_client_authenticated");
  if (conn.replyResult(answer->request_id, OkResult{})) return;

  // From here on there is no deadline: the connection lasts as long as the parent wants.
  auto [ctx, cancel] = with_cancel(serve_ctx);
  ScopedCancel endRequestContext(cancel);
  handshake_ctx = Context::background();
  if (ctx.fd() < 0) return;  // no descriptor to wake its reads with
  conn.enter(ctx, limits_.request_bytes);

  // Requests, one at a time.
  for (;;) {
    Result<Request> req = conn.next(&too_large);
    if (!req.ok()) {
      if (too_large) {
        logger_->warn("computer_helper_message_too_large",
                      {{"limit", std::to_string(limits_.request_bytes)}});
      }
      return;
    }
    if (req->version != contract::kProtocolVersion || req->session_id != sessionID_ ||
        req->generation != generation_) {
      conn.reply_error(req->request_id, contract::code::kAuthFailed, "request identity mismatch");
      continue;
    }
    Result<Reply> out = dispatch(ctx, *req);
    if (!out.ok()) {
      HelperError wire = contract::to_wire(out.error());
      conn.reply(Response{req->request_id, {}, std::move(wire)});
      continue;
    }
    if (out->encode_error) return;
    if (conn.replyJson(req->request_id, out->json)) return;
  }
}

}  // namespace qel::server
