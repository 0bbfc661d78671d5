/*
 * Implements the parent's side of the helper: starting the process, the authentication handshake,
 * line-based request and response exchange, and signing approval grants. Helper::Launch spawns the
 * binary over pipes or a temporary socket, reads a one-line announcement naming an endpoint, and
 * writes back the LaunchBootstrap record. Helper::Connect then opens a Connection, which runs the
 * handshake through Invoke before any other call. Call encodes one Request per line and Receive
 * reads one line back through a buffer that lives as long as the connection. CallWithGrant runs
 * params through WithGrant, which signs with SignGrant using the connection's Identity.
 */
#include "client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "contract/codec.h"
#include "contract/errors.h"
#include "contract/proof.h"
#include "foundation/format.h"

// The process environment, copied by environment() as the base that the helper's changes apply to.
extern char** environ;

namespace qel::client {

using contract::Raw;
using contract::Request;
using contract::Response;

// The secret is 32 random bytes; a failure to get them is returned as the error, with no identity.
Result<Identity> Identity::Generate(std::string sessionID, uint64_t generation) {
  Result<Bytes> secret = randomBytes(32);
  if (!secret.ok()) return secret.error();
  return Identity{std::move(*secret), std::move(sessionID), generation};
}

namespace {

// n random bytes, hex-encoded; an error from the random source passes straight through.
Result<std::string> randomHex(size_t n) {
  Result<Bytes> b = randomBytes(n);
  if (!b.ok()) return b.error();
  return hexEncode(*b);
}

}  // namespace

Error CheckSingleJSONValue(std::string_view text) {
  // Fed one byte at a time, the decoder fails at exactly the byte that is wrong.
  size_t fed = 0;
  bool ended = false;
  // The reader hands over one byte per call, so `fed` always equals the bytes the decoder has
  // taken. At the end of the text it returns 0 and sets `ended`, which tells the number case below
  // whether the decoder stopped at a real byte.
  json::StreamDecoder decoder([&](char* buf, size_t) -> Result<size_t> {
    if (fed == text.size()) {
      ended = true;
      return size_t{0};
    }
    buf[0] = text[fed++];
    return size_t{1};
  });
  Result<json::Value> v = decoder.next();
  if (!v.ok()) {
    // eof means the text held no value at all; unexpectedEof means a value started but the text
    // ran out, with fed then equal to the text's length.
    if (v.error().is(json::StreamDecoder::eof())) return Error::make("no JSON value");
    if (v.error().is(json::StreamDecoder::unexpectedEof())) {
      return Error::make(fmt::sprintf("unexpected end of JSON input after byte %d", {fed}));
    }
    // Since fed counts bytes taken and the failing byte was the last one taken, fed is that byte's
    // position counted from 1.
    return Error::make(fmt::sprintf("%s at byte %d", {v.error().text(), fed}));
  }
  // A number ends only at the byte after it, which the decoder has then read but not used.
  size_t end = fed;
  // Example "12x": the decoder reads the x to learn the number ended, so fed is 3 and end becomes
  // 2; the search then finds the x at index 2 and reports byte 3. Without this step the search
  // would start past the x and miss it. For "12" alone, ended is set and end stays at 2.
  if (v->kind == json::Value::Kind::kNumber && !ended) --end;
  // Only space, tab, CR and LF may follow the value; rest is an index, hence the + 1 in the
  // message.
  size_t rest = text.find_first_not_of(" \t\r\n", end);
  if (rest != std::string_view::npos) {
    return Error::make(fmt::sprintf("unexpected text after the JSON value at byte %d", {rest + 1}));
  }
  return Error();
}

// Every field is filled before SignApprovalGrant runs, and the proof is assigned last; changing
// any field after signing would leave a proof that no longer matches.
Result<contract::ApprovalGrant> SignGrant(const Identity& id, std::string_view arguments,
                                          const GrantOptions& options) {
  Result<std::string> approval = randomHex(16);
  if (!approval.ok()) return approval.error();
  contract::ApprovalGrant g;
  g.approvalID = "approval-" + *approval;
  g.sessionID = id.sessionID;
  g.generation = id.generation;
  g.toolCallID = options.toolCallID;
  if (g.toolCallID.empty()) {
    Result<std::string> call = randomHex(8);
    if (!call.ok()) return call.error();
    g.toolCallID = "call-" + *call;
  }
  g.argsHash = contract::ApprovalArgumentsDigest(arguments);
  g.risk = options.risk;
  Time now = Time::now();
  auto ttlNs = std::chrono::duration_cast<std::chrono::nanoseconds>(options.ttl).count();
  // The TTL is split into whole seconds and leftover nanoseconds, and the leftover is added to
  // now's nanoseconds with any carry. Example: now 100 s + 700,000,000 ns and a 60.5 s TTL: total
  // is 1,200,000,000, so expiresAt is 161 s + 200,000,000 ns.
  int64_t total = now.nanos + ttlNs % 1000000000;
  g.expiresAt = Time::fromUnix(now.unixSeconds + ttlNs / 1000000000 + total / 1000000000,
                               static_cast<int32_t>(total % 1000000000));
  Digest proof = contract::SignApprovalGrant(id.secret, g);
  g.proof.assign(proof.begin(), proof.end());
  return g;
}

Result<Raw> WithGrant(const Identity& id, std::string_view method, const Raw& params,
                      const GrantOptions& options) {
  // Params that fail to parse, are not an object, or already carry a grant are returned untouched.
  // For clipboard, only a request whose write member is the boolean true gets one.
  if (method != "act" && method != "perform" && method != "clipboard") return params;
  Result<json::Value> v = json::parseFirst(params.text);
  if (!v.ok() || !v->isObject() || v->find("grant") != nullptr) return params;
  if (method == "clipboard") {
    const json::Value* req = v->find("request");
    const json::Value* write = req != nullptr ? req->find("write") : nullptr;
    if (write == nullptr || write->kind != json::Value::Kind::kBool || !write->boolean) {
      return params;
    }
  }
  // The grant covers the arguments exactly as sent; without explicit arguments, the action
  // (or clipboard request) itself is what the parent approved.
  json::Value out = *v;
  const json::Value* args = v->find("arguments");
  // The subject is copied into out as "arguments" (an empty object when absent). args then points
  // into out's last member, so it must be serialized before the grant member is pushed, which may
  // reallocate the members.
  if (args == nullptr) {
    const json::Value* subject = v->find(method == "clipboard" ? "request" : "action");
    out.members.push_back({"arguments", subject != nullptr ? *subject : json::Value::object()});
    args = &out.members.back().value;
  }
  // The digest covers this serialization of the arguments; the request sent is serialized from out
  // by the same json::toString.
  std::string argsText = json::toString(*args);
  Result<contract::ApprovalGrant> grant = SignGrant(id, argsText, options);
  if (!grant.ok()) return grant.error();
  Result<std::string> grantJSON = contract::encode(*grant);
  if (!grantJSON.ok()) return grantJSON.error();
  // The grant is encoded with the contract codec and parsed back, so it can sit as a member of out
  // and be serialized with the rest.
  Result<json::Value> grantValue = json::parseFirst(*grantJSON);
  out.members.push_back({"grant", std::move(*grantValue)});
  return Raw{json::toString(out)};
}

Connection::Connection(Fd fd, Identity id) : fd_(std::move(fd)), id_(std::move(id)) {}

Result<std::string_view> Connection::readLine(const Context& ctx, json::MemberScan* scan) {
  // The line handed out last time is dropped by moving the unread bytes to the front, which also
  // makes its string_view invalid. lineEnd_ stays 0 until a newline is found.
  if (lineEnd_ > 0) {
    std::memmove(in_.get(), in_.get() + lineEnd_, inLen_ - lineEnd_);
    inLen_ -= lineEnd_;
    lineEnd_ = 0;
  }
  // Bytes already searched for a newline are not searched again after each read.
  size_t scanned = 0;
  for (;;) {
    const void* nl =
        inLen_ > scanned ? std::memchr(in_.get() + scanned, '\n', inLen_ - scanned) : nullptr;
    if (nl != nullptr) {
      lineEnd_ = static_cast<size_t>(static_cast<const char*>(nl) - in_.get()) + 1;
      return std::string_view(in_.get(), lineEnd_ - 1);
    }
    scanned = inLen_;
    // While the next part is on its way, the line so far is checked.
    if (scan != nullptr) scan->feed(std::string_view(in_.get(), inLen_));
    // The buffer keeps its size from one response to the next, so that reading a large one
    // again does not fault in fresh pages; it is never cleared, only written by reads.
    if (inCap_ - inLen_ < 65536) {
      // Example: an empty buffer grows to 65,536 bytes. Once fewer than 64 KiB are free it grows
      // to four times its size (262,144), or more when the data already held needs it.
      size_t cap = std::max(inCap_ * 4, inLen_ + 65536);
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (inLen_ > 0) std::memcpy(bigger.get(), in_.get(), inLen_);
      in_ = std::move(bigger);
      inCap_ = cap;
    }
    Result<size_t> n = readSome(ctx, fd_.get(), in_.get() + inLen_, inCap_ - inLen_);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      // A close between lines (nothing but white space buffered) is a plain end of stream; a close
      // inside a line is an unexpected end.
      bool blank = std::string_view(in_.get(), inLen_).find_first_not_of(" \t\r\n") ==
                   std::string_view::npos;
      return blank ? json::StreamDecoder::eof() : json::StreamDecoder::unexpectedEof();
    }
    inLen_ += *n;
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(const Context& ctx,
                                                     const std::string& endpoint,
                                                     const Identity& id) {
  Result<Fd> fd = dialUnix(endpoint);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<Connection> c(new Connection(std::move(*fd), id));
  if (Error e = c->handshake(ctx)) return e;
  return c;
}

Error Connection::SendRaw(const Context& ctx, std::string_view bytes) {
  return writeAll(ctx, fd_.get(), bytes);
}

Result<Response> Connection::Receive(const Context& ctx) {
  // The helper writes each response on a line of its own (JSON text never holds a raw
  // newline), so the whole line is read first and decoded in one go: its strings are then
  // copied once, at their final size, instead of grown piece by piece as the bytes arrive.
  // The result (megabytes of screenshot or clipboard text at times) is checked while it
  // arrives and kept as the helper wrote it, never decoded and written out again.
  json::MemberScan scan("result");
  Result<std::string_view> line = readLine(ctx, &scan);
  if (!line.ok()) return line.error();
  // finish splits off the "result" member as raw text and leaves the rest of the object to be
  // decoded as the Response.
  Result<json::WithoutMember> v = scan.finish(*line);
  if (!v.ok()) return v.error();
  Result<Response> resp = contract::decode<Response>(v->rest);
  // The raw result is attached only when the rest decoded and a result member was present.
  if (resp.ok() && v->member) resp->result = Raw{std::string(*v->member)};
  return resp;
}

Result<Response> Connection::Call(const Context& ctx, std::string_view method, const Raw& params) {
  Request req;
  req.version = contract::kProtocolVersion;
  // Ids run r1, r2, and so on per connection; the counter is bumped before use, so the first id is
  // r1.
  req.requestID = "r" + std::to_string(++nextID_);
  req.sessionID = id_.sessionID;
  req.generation = id_.generation;
  req.method = std::string(method);
  req.params = params;
  Result<std::string> line = contract::encode(req);
  if (!line.ok()) return line.error();
  // The helper's messages are newline-delimited, so the request must end with one.
  line->push_back('\n');
  if (Error e = SendRaw(ctx, *line)) return e;
  Result<Response> resp = Receive(ctx);
  if (!resp.ok()) return resp.error();
  // Requests go one at a time, so an answer carrying any other id is an error, not something to
  // queue.
  if (resp->requestID != req.requestID) {
    return Error::make("helper answered request " + fmt::quote(resp->requestID) + " instead of " +
                       fmt::quote(req.requestID));
  }
  return resp;
}

Result<Raw> Connection::Invoke(const Context& ctx, std::string_view method, const Raw& params) {
  Result<Response> resp = Call(ctx, method, params);
  if (!resp.ok()) return resp.error();
  // An error reply becomes a coded Error; otherwise the raw result is moved out of the response.
  if (resp->error) return Error::helper(resp->error->code, resp->error->message);
  return std::move(resp->result);
}

Result<Response> Connection::CallWithGrant(const Context& ctx, std::string_view method,
                                           const Raw& params, const GrantOptions& options) {
  Result<Raw> p = WithGrant(id_, method, params, options);
  if (!p.ok()) return p.error();
  return Call(ctx, method, *p);
}

Error Connection::handshake(const Context& ctx) {
  Result<std::string> nonce = randomHex(16);
  if (!nonce.ok()) return nonce.error();
  // The first message carries only our nonce, with an empty proof. The helper answers with its
  // proof over our nonce and a nonce of its own.
  Result<std::string> hello = contract::encode(contract::AuthAnswer{*nonce, ""});
  Result<Raw> challenge = Invoke(ctx, "auth", Raw{*hello});
  if (!challenge.ok()) return Error::wrap("authenticate", challenge.error());
  Result<contract::AuthAnswer> theirs = contract::decode<contract::AuthAnswer>(*challenge);
  if (!theirs.ok()) return Error::wrap("authenticate", theirs.error());
  // The helper must know the secret too before anything is sent to it.
  Digest want = contract::AuthProof(id_.secret, id_.sessionID, id_.generation, *nonce);
  std::optional<Bytes> got = hexDecode(theirs->proof);
  // A proof that is not valid hex fails here too. The comparison is constant-time and is done
  // before our own proof is sent.
  if (!got || !constantTimeEqual(got->data(), got->size(), want.data(), want.size())) {
    return Error::make("authenticate: the helper's proof is wrong");
  }
  // Our proof is over the helper's nonce, sent through auth.response; any error reply fails the
  // handshake.
  Digest ours = contract::AuthProof(id_.secret, id_.sessionID, id_.generation, theirs->nonce);
  Result<std::string> answer =
      contract::encode(contract::AuthAnswer{theirs->nonce, hexEncode(ours)});
  Result<Raw> ok = Invoke(ctx, "auth.response", Raw{*answer});
  if (!ok.ok()) return Error::wrap("authenticate", ok.error());
  return Error();
}

// ---- launching ----

namespace {

// Example: changes {"DISPLAY=:1", "HOME"} replace DISPLAY and drop HOME. Matching on "NAME="
// leaves DISPLAY2 alone, and duplicate entries for a name are all removed.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    std::erase_if(
        out, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) out.push_back(change);
  }
  return out;
}

// An in or out of -1 leaves that stream inherited. Standard error, when a path is given, is opened
// for appending and created with mode 0600.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out,
                    const std::string& stderrPath, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (!stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs = environment(env);
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The helper asks for its own signals; a caller that blocks or ignores some (a keeper waiting
  // for SIGTERM, say) must not pass that on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // args[0] is used as a path, with no PATH search. posix_spawn returns its error code instead of
  // setting errno, hence rc is passed to sysError.
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return sysError("start " + argv[0], rc);
  return pid;
}

// One byte per read, so nothing past the announcement's newline is taken from the descriptor.
Result<std::string> readLine(const Context& ctx, int fd) {
  std::string line;
  char c;
  for (;;) {
    Result<size_t> n = readSome(ctx, fd, &c, 1);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error::make("the helper closed its launch transport before announcing");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

Result<std::unique_ptr<Helper>> Helper::Launch(const Options& options) {
  std::unique_ptr<Helper> h(new Helper());
  if (options.identity) {
    h->id_ = *options.identity;
  } else {
    Result<std::string> session = randomHex(4);
    if (!session.ok()) return session.error();
    Result<Identity> id = Identity::Generate("session-" + *session, 1);
    if (!id.ok()) return id.error();
    h->id_ = std::move(*id);
  }
  // The start timeout bounds the wait for the socket connection, the announcement and the launch
  // record write together.
  auto [ctx, cancel] = withTimeout(Context::background(), options.startTimeout);
  ScopedCancel done(cancel);

  Fd transport;
  if (options.transport == Transport::kStdio) {
    // Both pipes are close-on-exec; dup2 onto 0 and 1 in the child gives copies without that flag.
    // The child's ends close in the parent when this block ends, so the parent sees end of file
    // once the child is gone.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) < 0) return sysError("pipe", errno);
    Fd childIn(toChild[0]), parentOut(toChild[1]);
    if (::pipe2(fromChild, O_CLOEXEC) < 0) return sysError("pipe", errno);
    Fd parentIn(fromChild[0]), childOut(fromChild[1]);
    Result<pid_t> pid =
        spawn({options.binary}, childIn.get(), childOut.get(), options.stderrPath, options.env);
    if (!pid.ok()) return pid.error();
    h->pid_ = *pid;
    // pidfd_open may fail and leave exited_ invalid; wait() then skips the timed wait and blocks
    // in waitpid alone.
    h->exited_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    h->lifeline_ = std::move(parentOut);
    h->stdout_ = std::move(parentIn);
  } else {
    // The socket lives in a fresh private directory that the destructor removes; the listener
    // closes after the single accept.
    char tmpl[] = "/tmp/qel-launch-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return sysError("mkdtemp", errno);
    h->sockdir_ = tmpl;
    std::string path = h->sockdir_ + "/launch.sock";
    Result<Fd> listener = listenUnix(path);
    if (!listener.ok()) return listener.error();
    Result<pid_t> pid = spawn({options.binary, "--qel-bootstrap-socket=" + path}, -1, -1,
                              options.stderrPath, options.env);
    if (!pid.ok()) return pid.error();
    h->pid_ = *pid;
    h->exited_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (Error e = waitReady(ctx, listener->get(), POLLIN)) {
      return Error::wrap("wait for the helper's launch connection", e);
    }
    int c = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return sysError("accept", errno);
    h->lifeline_ = Fd(c);
  }
  // In stdio mode the announcement arrives on the helper's stdout; in socket mode, on the accepted
  // connection.
  int in = h->stdout_.valid() ? h->stdout_.get() : h->lifeline_.get();
  Result<std::string> line = readLine(ctx, in);
  if (!line.ok()) return Error::wrap("read the helper's announcement", line.error());
  Result<json::Value> announce = json::parseFirst(*line);
  if (!announce.ok()) return Error::wrap("decode the helper's announcement", announce.error());
  const json::Value* endpoint = announce->find("endpoint");
  if (endpoint == nullptr || endpoint->kind != json::Value::Kind::kString) {
    return Error::make("the helper's announcement has no endpoint");
  }
  h->endpoint_ = endpoint->text;
  // The launch record goes back over the lifeline, one JSON line, after the endpoint is known.
  contract::LaunchBootstrap record{h->id_.secret, h->id_.sessionID, h->id_.generation};
  std::string out = contract::encode(record).value() + "\n";
  if (Error e = writeAll(ctx, h->lifeline_.get(), out)) {
    return Error::wrap("send the launch record", e);
  }
  return h;
}

Helper::~Helper() {
  // A running helper is sent SIGTERM and waited for with the default grace before the directory is
  // removed.
  if (pid_ > 0) Stop(SIGTERM);
  if (!sockdir_.empty()) std::filesystem::remove_all(sockdir_);
}

Result<std::unique_ptr<Connection>> Helper::Connect(const Context& ctx) const {
  return Connection::Open(ctx, endpoint_, id_);
}

Result<int> Helper::wait(Clock::duration grace) {
  // A pidfd turns the exit into something poll() can wait for with a time limit.
  if (exited_.valid()) {
    auto [ctx, cancel] = withTimeout(Context::background(), grace);
    // If the pidfd is not readable within grace, the helper is killed; waitpid then reaps it
    // either way, retrying on EINTR.
    if (waitReady(ctx, exited_.get(), POLLIN)) ::kill(pid_, SIGKILL);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return sysError("waitpid", errno);
  // pid_ is cleared so Stop, CloseTransport and the destructor treat the helper as gone; all
  // descriptors are closed.
  pid_ = -1;
  lifeline_.reset();
  stdout_.reset();
  exited_.reset();
  // Example: a helper ended by SIGTERM (15) yields 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Result<int> Helper::Stop(int sig, Clock::duration grace) {
  if (pid_ <= 0) return Error::make("the helper is not running");
  ::kill(pid_, sig);
  return wait(grace);
}

Result<int> Helper::CloseTransport(Clock::duration grace) {
  if (pid_ <= 0) return Error::make("the helper is not running");
  // Only the lifeline closes here; if the helper has not exited within grace, wait() kills it.
  lifeline_.reset();
  return wait(grace);
}

}  // namespace qel::client
