/*
 * Exercises the server's socket, its two-step handshake, the request loop and shutdown, over raw
 * sockets and through the client library. request builds one newline-ended request line with
 * defaults that match the fixture identity. hello sends the parent's nonce with an empty proof,
 * checks the helper's proof over that nonce, and returns the helper's challenge. The parent must
 * then answer with auth.response carrying a proof over that challenge. Nonces are single use
 * across all connections, so each test chooses its own.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "contract/proof.h"
#include "foundation/format.h"
#include "server_fixture.h"

namespace qel::server::testing {
namespace {

// The defaults are version 3, session "sess" and generation 7, the identity that the accepted
// handshakes in these tests use. The trailing newline ends the request line.
std::string request(std::string_view method, std::string_view params, std::string_view id = "1",
                    int version = 3, std::string_view session = "sess", uint64_t gen = 7) {
  return fmt::sprintf(R"({"version":%d,"request_id":"%s","session_id":"%s","generation":%d,)"
                      R"("method":"%s","params":%s})",
                      {version, id, session, gen, method, params}) +
         "\n";
}

std::string answer(std::string_view nonce, std::string_view proof) {
  return fmt::sprintf(R"({"nonce":"%s","proof":"%s"})", {nonce, proof});
}

// The proof binds the secret, session id, generation and nonce, and is sent as hex.
std::string proofHex(const client::Identity& id, std::string_view nonce) {
  return hexEncode(contract::AuthProof(id.secret, id.sessionID, id.generation, nonce));
}

// Sends a valid hello and returns the challenge from the helper's reply.
std::string hello(RawConn& c, const client::Identity& id, std::string_view nonce) {
  // The first message carries no proof, only the parent's nonce to be signed by the helper.
  c.send(request("auth", answer(nonce, "")));
  Result<json::Value> reply = json::parseFirst(c.recv());
  EXPECT_TRUE(reply.ok());
  const json::Value* result = reply.ok() ? reply->find("result") : nullptr;
  if (result == nullptr) return "";
  // The helper must prove it knows the same secret by signing the parent's nonce.
  EXPECT_EQ(result->find("proof")->text, proofHex(id, nonce));
  return result->find("nonce")->text;
}

TEST_F(ServerTest, SocketIsPrivateAndNamedAsAnnounced) {
  struct stat st;
  ASSERT_EQ(::stat(endpoint_.c_str(), &st), 0);
  // Only the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::string name = std::filesystem::path(endpoint_).filename();
  // The expected length is the prefix, sixteen hex digits and ".sock", as SocketPathTest builds it
  // from eight bytes.
  EXPECT_EQ(name.size(), std::string("qel-computer-0123456789abcdef.sock").size());
  EXPECT_EQ(name.rfind("qel-computer-", 0), 0u);
}

TEST_F(ServerTest, HandshakeThenRequests) {
  RawConn c(endpoint_);
  std::string challenge = hello(c, id_, "parent-nonce");
  // The helper's challenge is expected to be 32 characters long.
  EXPECT_EQ(challenge.size(), 32u);
  c.send(request("auth.response", answer(challenge, proofHex(id_, challenge)), "2"));
  EXPECT_EQ(c.recv(), R"({"request_id":"2","result":{"ok":true}})");
  c.send(request("displays", "{}", "3"));
  EXPECT_EQ(c.recv(), R"({"request_id":"3","result":{"displays":[{"id":"display-0",)"
                      R"("bounds":{"x":0,"y":0,"w":640,"h":480}}]}})");
  auto lines = logLines();
  // A full handshake and one request must write exactly three log lines. Neither request handling
  // nor the auth.response step logs anything else.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=computer_helper_listening network=unix\n"), std::string::npos);
  EXPECT_NE(
      lines[1].find("level=INFO msg=computer_helper_stage stage=hello_received method=auth\n"),
      std::string::npos);
  EXPECT_NE(lines[2].find("level=INFO msg=computer_helper_client_authenticated\n"),
            std::string::npos);
}

// Before authentication, every refused first message gets one error reply and the helper then
// closes the connection. A version mismatch is PROTOCOL_MISMATCH, but an identity or nonce problem
// is AUTH_FAILED.
TEST_F(ServerTest, FirstMessageFailures) {
  struct Case {
    const char* name;
    std::string first;
    std::string reply;
  };
  const Case cases[] = {
      {"not auth", request("capabilities", "{}"),
       R"({"request_id":"1","error":{"code":"NOT_AUTHENTICATED"}})"},
      {"wrong version", request("auth", answer("n1", ""), "1", 2),
       R"({"request_id":"1","error":{"code":"PROTOCOL_MISMATCH","message":"helper speaks v3"}})"},
      {"wrong session", request("auth", answer("n2", ""), "1", 3, "other"),
       R"({"request_id":"1","error":{"code":"AUTH_FAILED","message":"helper identity mismatch"}})"},
      {"wrong generation", request("auth", answer("n3", ""), "1", 3, "sess", 8),
       R"({"request_id":"1","error":{"code":"AUTH_FAILED","message":"helper identity mismatch"}})"},
      {"empty nonce", request("auth", answer("", "")),
       R"({"request_id":"1","error":{"code":"AUTH_FAILED","message":"missing or replayed nonce"}})"},
      {"params not an answer", request("auth", "[1]"),
       R"({"request_id":"1","error":{"code":"AUTH_FAILED","message":"missing or replayed nonce"}})"},
  };
  for (const Case& tc : cases) {
    RawConn c(endpoint_);
    c.send(tc.first);
    EXPECT_EQ(c.recv(), tc.reply) << tc.name;
    EXPECT_TRUE(c.closedByHelper()) << tc.name;
  }
  RawConn silent(endpoint_);
  // Closing the write side after half a JSON value makes the helper see end of input. It must
  // close without sending any reply.
  silent.send("{\"version\":");
  ::shutdown(silent.fd(), SHUT_WR);
  EXPECT_TRUE(silent.closedByHelper()) << "malformed first message gets no reply";
}

// Nonces are remembered across connections. A parent nonce, and also the helper's own challenge,
// cannot be used again as a parent nonce.
TEST_F(ServerTest, NoncesAreSingleUseAcrossConnections) {
  RawConn first(endpoint_);
  std::string challenge = hello(first, id_, "reused");

  RawConn again(endpoint_);
  again.send(request("auth", answer("reused", "")));
  EXPECT_EQ(
      again.recv(),
      R"({"request_id":"1","error":{"code":"AUTH_FAILED","message":"missing or replayed nonce"}})");

  // The helper's own challenge is spent too.
  RawConn echo(endpoint_);
  echo.send(request("auth", answer(challenge, "")));
  EXPECT_EQ(
      echo.recv(),
      R"({"request_id":"1","error":{"code":"AUTH_FAILED","message":"missing or replayed nonce"}})");
}

// After a valid hello, each wrong second message gets a bare AUTH_FAILED with no message, and the
// connection closes.
TEST_F(ServerTest, SecondMessageFailures) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& challenge)> second;
  };
  // Same session and generation as the fixture identity but a different secret, so only the secret
  // check can fail.
  const client::Identity other{Bytes(32, 0x11), "sess", 7};
  const Case cases[] = {
      {"method auth again",
       [&](const std::string& ch) { return request("auth", answer(ch, proofHex(id_, ch)), "2"); }},
      {"another challenge",
       [&](const std::string&) {
         return request("auth.response", answer("feedface", proofHex(id_, "feedface")), "2");
       }},
      {"proof over the parent's own nonce",
       [&](const std::string& ch) {
         return request("auth.response", answer(ch, proofHex(id_, "nonce")), "2");
       }},
      {"wrong secret",
       [&](const std::string& ch) {
         return request("auth.response", answer(ch, proofHex(other, ch)), "2");
       }},
      {"not hexadecimal",
       [&](const std::string& ch) { return request("auth.response", answer(ch, "zz"), "2"); }},
      {"truncated proof",
       [&](const std::string& ch) {
         // Keeps all but the last two hex digits, so the proof is one byte short.
         return request("auth.response", answer(ch, proofHex(id_, ch).substr(0, 62)), "2");
       }},
      {"wrong version",
       [&](const std::string& ch) {
         return request("auth.response", answer(ch, proofHex(id_, ch)), "2", 2);
       }},
      {"wrong session",
       [&](const std::string& ch) {
         return request("auth.response", answer(ch, proofHex(id_, ch)), "2", 3, "x");
       }},
      {"params not an object",
       [&](const std::string&) { return request("auth.response", "\"text\"", "2"); }},
  };
  int n = 0;
  for (const Case& tc : cases) {
    RawConn c(endpoint_);
    // Each case uses its own parent nonce, because a reused one would make hello itself fail.
    std::string challenge = hello(c, id_, "nonce-" + std::to_string(n++));
    c.send(tc.second(challenge));
    EXPECT_EQ(c.recv(), R"({"request_id":"2","error":{"code":"AUTH_FAILED"}})") << tc.name;
    EXPECT_TRUE(c.closedByHelper()) << tc.name;
  }
  size_t warned = 0;
  for (const std::string& line : logLines()) {
    if (line.find("level=WARN msg=computer_helper_auth_failed\n") != std::string::npos) ++warned;
  }
  // Each failed second step must log exactly one auth_failed warning.
  EXPECT_EQ(warned, std::size(cases));
}

TEST_F(ServerTest, EchoedHelperProofFails) {
  RawConn c(endpoint_);
  c.send(request("auth", answer("mine", "")));
  Result<json::Value> reply = json::parseFirst(c.recv());
  ASSERT_TRUE(reply.ok());
  const json::Value* result = reply->find("result");
  // The helper's proof covers the parent's nonce "mine", not the challenge, so sending it back as
  // the answer must fail.
  c.send(request("auth.response", answer(result->find("nonce")->text, result->find("proof")->text),
                 "2"));
  EXPECT_EQ(c.recv(), R"({"request_id":"2","error":{"code":"AUTH_FAILED"}})");
}

TEST_F(ServerTest, UpperCaseProofPasses) {
  RawConn c(endpoint_);
  std::string ch = hello(c, id_, "upper");
  std::string proof = proofHex(id_, ch);
  // The hex proof is compared without regard to case.
  for (char& x : proof) x = static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
  c.send(request("auth.response", answer(ch, proof), "2"));
  EXPECT_EQ(c.recv(), R"({"request_id":"2","result":{"ok":true}})");
}

// After authentication, a request with a wrong version, session or generation gets an AUTH_FAILED
// reply. The connection stays open, as the later cases show.
TEST_F(ServerTest, RequestLoopFailures) {
  RawConn c(endpoint_);
  std::string ch = hello(c, id_, "loop");
  c.send(request("auth.response", answer(ch, proofHex(id_, ch)), "2"));
  ASSERT_EQ(c.recv(), R"({"request_id":"2","result":{"ok":true}})");
  // Each case is sent and answered in turn on the same connection.
  const std::pair<std::string, std::string> cases[] = {
      {request("capabilities", "{}", "v2", 2),
       R"({"request_id":"v2","error":{"code":"AUTH_FAILED","message":"request identity mismatch"}})"},
      {request("capabilities", "{}", "s", 3, "other"),
       R"({"request_id":"s","error":{"code":"AUTH_FAILED","message":"request identity mismatch"}})"},
      {request("capabilities", "{}", "g", 3, "sess", 6),
       R"({"request_id":"g","error":{"code":"AUTH_FAILED","message":"request identity mismatch"}})"},
      // Several requests in one write, and no white space between them.
      {request("capture", "{}", "a").substr(0, request("capture", "{}", "a").size() - 1),
       R"({"request_id":"a","error":{"code":"UNSUPPORTED","message":"method capture is not whitelisted"}})"},
      {request("windows", "{\"app\":5}", "w"),
       R"({"request_id":"w","error":{"code":"INTERNAL","message":)"
       R"("json: cannot unmarshal number into field app of type string"}})"},
  };
  for (const auto& [req, want] : cases) {
    c.send(req);
    EXPECT_EQ(c.recv(), want);
  }
  // Malformed input ends the connection without a reply.
  c.send("{\"version\":3,,}");
  // Malformed JSON inside the loop closes the connection without a reply.
  EXPECT_TRUE(c.closedByHelper());
}

// The request is sent in 7-byte pieces. The server must buffer them until the JSON value is
// complete and answer only once.
TEST_F(ServerTest, RequestSplitAcrossWritesIsOneRequest) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  std::string req = request("displays", "{}", "split");
  for (size_t i = 0; i < req.size(); i += 7) {
    ASSERT_FALSE(conn->SendRaw(Context::background(), req.substr(i, 7)));
  }
  Result<contract::Response> r = conn->Receive(Context::background());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->requestID, "split");
  EXPECT_FALSE(r->error);
}

// Each Open runs a full handshake, so 100 threads check that simultaneous handshakes all succeed.
TEST_F(ServerTest, HundredConnectionsAuthenticateAtOnce) {
  constexpr int kConns = 100;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&] {
      auto c = client::Connection::Open(Context::background(), endpoint_, id_);
      if (c.ok() && (*c)->Invoke(Context::background(), "displays").ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kConns);
}

TEST_F(ServerTest, LogsCarryNoSecretsOrProofs) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  std::string secretHex = hexEncode(id_.secret);
  std::string secretB64 = base64Encode(id_.secret);
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find(secretHex), std::string::npos);
    EXPECT_EQ(line.find(secretB64), std::string::npos);
    // The words proof and nonce must not appear in any log line at all, not only their values.
    EXPECT_EQ(line.find("proof"), std::string::npos);
    EXPECT_EQ(line.find("nonce"), std::string::npos);
  }
}

TEST_F(ServerTest, DoneSignalStopsServingAndClosesTheBackendOnce) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  // Raising done_ must make Serve return without error. The backend is closed exactly once, the
  // socket file is removed, and new dials fail.
  done_.raise();
  serving_.join();
  EXPECT_FALSE(serveResult_) << serveResult_.text();
  EXPECT_EQ(backend_.closes.load(), 1);
  EXPECT_TRUE(server_->isClosed());
  EXPECT_FALSE(std::filesystem::exists(endpoint_));
  EXPECT_FALSE(dialUnix(endpoint_).ok());
  // The open connection's request context was cancelled with the serve context.
  EXPECT_FALSE(conn->Invoke(Context::background(), "displays").ok());
}

// Stopping through the fixture's cancel path must leave the same state as the done signal: a clean
// return, one backend close and no socket file.
TEST_F(ServerTest, CancelStopsServingAndClosesTheBackendOnce) {
  stop();
  EXPECT_FALSE(serveResult_) << serveResult_.text();
  EXPECT_EQ(backend_.closes.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(endpoint_));
}

// One connection that never speaks and one with half a request must not hold up a third
// connection's handshake and call, so connections are served separately.
TEST_F(ServerTest, SlowConnectionDoesNotDelayOthers) {
  RawConn idle(endpoint_);  // connected, never speaks
  RawConn half(endpoint_);
  half.send("{\"version\":3,");  // a request that never completes
  auto conn = connect();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Invoke(Context::background(), "displays").ok());
}

// A bootstrap needs a 32-byte secret, a non-empty session id and a non-zero generation. A refused
// bootstrap must leave the earlier one in force.
TEST(ServerSetupTest, ConfigureBootstrapRefusesBadRecordsAndChangesNothing) {
  FakeBackend backend;
  Server s(&backend, nullptr);
  // No endpoint is reported before the server starts serving.
  EXPECT_EQ(s.Endpoint(), "");
  ASSERT_FALSE(s.ConfigureBootstrap(Bytes(32, 1), "good", 1));
  const std::tuple<size_t, const char*, uint64_t> bad[] = {
      {31, "s", 1}, {33, "s", 1}, {0, "s", 1}, {32, "", 1}, {32, "s", 0}};
  for (const auto& [len, session, gen] : bad) {
    Error e = s.ConfigureBootstrap(Bytes(len, 2), session, gen);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "invalid helper launch bootstrap");
  }
  // The good record is still in force: a grant for it validates.
  contract::ApprovalGrant g;
  g.approvalID = "a";
  g.toolCallID = "t";
  g.sessionID = "good";
  g.generation = 1;
  g.risk = "low";
  // Expires a minute after now, so the grant is valid while the test runs.
  g.expiresAt = Time::fromUnix(Time::now().unixSeconds + 60, 0);
  g.argsHash = contract::ApprovalArgumentsDigest("{}");
  Digest p = contract::SignApprovalGrant(Bytes(32, 1), g);
  g.proof.assign(p.begin(), p.end());
  EXPECT_FALSE(s.validateGrant(contract::Raw{"{}"}, g));
}

// An empty tmpdir falls back to /tmp. Repeated slashes, "." and ".." are collapsed, and a relative
// directory stays relative. The name holds the eight bytes in lower-case hex.
TEST(SocketPathTest, TmpdirForms) {
  Bytes r{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::pair<const char*, const char*> cases[] = {
      {"", "/tmp/qel-computer-0123456789abcdef.sock"},
      {"/run/user/1000/", "/run/user/1000/qel-computer-0123456789abcdef.sock"},
      {"/run//user/1000//", "/run/user/1000/qel-computer-0123456789abcdef.sock"},
      {"rel/dir", "rel/dir/qel-computer-0123456789abcdef.sock"},
      {"/a/./b/../c", "/a/c/qel-computer-0123456789abcdef.sock"},
  };
  for (const auto& [tmp, want] : cases) EXPECT_EQ(socketPath(tmp, r), want) << tmp;
}

// Whether the signal is raised within a few seconds.
bool raisedSoon(const Signal& s) {
  pollfd p{s.fd(), POLLIN, 0};
  // Waits up to 10000 ms for the signal's fd to become readable.
  return ::poll(&p, 1, 10000) == 1;
}

// A connection past the handshake, with a request in flight that runs until it is released or
// its context ends.
std::unique_ptr<RawConn> blockedRequest(const std::string& endpoint, const client::Identity& id,
                                        FakeBackend& backend) {
  auto c = std::make_unique<RawConn>(endpoint);
  std::string challenge = hello(*c, id, "parent-nonce");
  c->send(request("auth.response", answer(challenge, proofHex(id, challenge)), "2"));
  EXPECT_EQ(c->recv(), R"({"request_id":"2","result":{"ok":true}})");
  c->send(request("screenshot", R"({"target":{"kind":"block"}})", "3"));
  // Returns only after the backend has started the blocking screenshot, so the request is known to
  // be in flight.
  EXPECT_TRUE(raisedSoon(backend.blocked));
  return c;
}

// A parent that closes its connection ends the request in flight, as a cancelled request ends,
// instead of leaving it working for nobody.
TEST_F(ServerTest, HangingUpEndsTheRequestInFlight) {
  auto c = blockedRequest(endpoint_, id_, backend_);
  // Destroying the RawConn closes the socket. The server must cancel the request context, which
  // makes the backend raise ended.
  c.reset();
  EXPECT_TRUE(raisedSoon(backend_.ended));
}

// One that only shuts its writing side still gets its reply.
TEST_F(ServerTest, HalfClosingKeepsTheRequestAndItsReply) {
  auto c = blockedRequest(endpoint_, id_, backend_);
  // Shutting only the write side sends end of input to the server, but the read side stays open
  // for the reply.
  ASSERT_EQ(::shutdown(c->fd(), SHUT_WR), 0);
  backend_.release.raise();
  EXPECT_EQ(c->recv(),
            R"({"request_id":"3","error":{"code":"CAPTURE_FAILED","message":"released"}})");
  // The request finished because the test released it, not because its context was cancelled.
  EXPECT_FALSE(backend_.ended.raised());
}

}  // namespace
}  // namespace qel::server::testing
