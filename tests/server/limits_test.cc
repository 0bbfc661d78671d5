// Hostile and careless peers: oversized messages, idle handshakes, lone surrogates, and parents
// that hang up in the middle of a request.
#include <dirent.h>
#include <poll.h>

#include <chrono>

#include "foundation/format.h"
#include "server_fixture.h"

namespace qel::server::testing {
namespace {

using namespace std::chrono_literals;

Context within(Clock::duration d = 10s) {
  return withTimeout(Context::background(), d).first;
}

// A reply was refused: the helper closed the connection (a reset when it left bytes unread).
bool closed(RawConn& c) {
  std::string r = c.recv();
  return r == "<EOF>" || r.find("connection reset") != std::string::npos;
}

std::string request(std::string_view method, std::string_view params, std::string_view id) {
  return fmt::sprintf(R"({"version":3,"request_id":"%s","session_id":"sess","generation":7,)"
                      R"("method":"%s","params":%s})",
                      {id, method, params}) +
         "\n";
}

bool logged(const std::vector<std::string>& lines, std::string_view what) {
  for (const std::string& l : lines) {
    if (l.find(what) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ServerTest, OversizedHandshakeMessageIsClosedAndOthersServed) {
  RawConn big(endpoint_);
  // A hello that never ends: the helper stops reading it after a few KiB.
  big.send(R"({"version":3,"method":"auth","request_id":")" + std::string(64 << 10, 'a'));
  EXPECT_TRUE(closed(big));
  auto c = connect();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Invoke(within(), "capabilities").ok());
  EXPECT_TRUE(logged(logLines(), "msg=computer_helper_message_too_large limit=8192"));
}

TEST_F(ServerTest, RequestsUpToTheLimitPassAndLargerOnesCloseTheConnection) {
  auto c = connect();
  ASSERT_NE(c, nullptr);
  // A clipboard-sized text twice over (the request and the grant's arguments) passes.
  std::string text(16 << 20, 'x');
  // Sanitizer builds take seconds over this much JSON; the deadline only keeps a hang short.
  Result<contract::Response> r =
      c->Call(within(120s), "windows", contract::Raw{R"({"app":")" + text + R"("})"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->error.has_value());

  // One byte per element, unbounded in number: refused long before it costs its weight.
  std::string tiny = R"({"version":3,"request_id":"t","method":"windows","params":[)";
  while (tiny.size() < (4 << 20)) tiny += "0,0,0,0,0,0,0,0,";
  c->SendRaw(within(120s), tiny + "0]}\n");
  EXPECT_FALSE(c->Receive(within(120s)).ok());

  auto d = connect();
  ASSERT_NE(d, nullptr);
  std::string huge = R"({"version":3,"request_id":"h","method":"windows","params":{"app":")" +
                     std::string((32 << 20) + 1, 'x') + "\"}}\n";
  d->SendRaw(within(120s), huge);  // may fail part-way once the helper gives up
  EXPECT_FALSE(d->Receive(within(120s)).ok());

  auto e = connect();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Invoke(within(), "capabilities").ok());
  auto lines = logLines();
  EXPECT_TRUE(logged(lines, "msg=computer_helper_message_too_large limit=33554432"));
}

TEST_F(ServerTest, LoneSurrogateEscapesAreReplacedNotFatal) {
  auto c = connect();
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->SendRaw(within(), request("windows", R"({"app":"cut \ud83d"})", R"(r\udc00)")));
  Result<contract::Response> r = c->Receive(within());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->requestID, "r\xEF\xBF\xBD");
  EXPECT_FALSE(r->error.has_value());
  std::vector<std::string> calls = backend_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "windows cut \xEF\xBF\xBD");
}

class BoundedHandshakeTest : public ServerTest {
 protected:
  Limits limits() const override {
    Limits l;
    l.pendingHandshakes = 4;
    l.handshakeTimeout = 300ms;
    return l;
  }
};

TEST_F(BoundedHandshakeTest, OldestIdlePeersMakeRoomForNewOnes) {
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<RawConn>(endpoint_));
  // The parent gets in although idle peers keep arriving, and so do the newest of them.
  auto c = connect();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Invoke(within(), "capabilities").ok());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(closed(*idle[i])) << i;
  EXPECT_TRUE(logged(logLines(), "msg=computer_helper_handshakes_crowded limit=4"));
}

TEST_F(BoundedHandshakeTest, HandshakeHasADeadlineButAuthenticatedConnectionsDoNot) {
  auto c = connect();
  ASSERT_NE(c, nullptr);
  RawConn silent(endpoint_);
  RawConn halfway(endpoint_);
  halfway.send(request("auth", R"({"nonce":"n-halfway"})", "1"));
  EXPECT_NE(halfway.recv().find("\"nonce\""), std::string::npos);
  EXPECT_TRUE(closed(silent));
  EXPECT_TRUE(closed(halfway));
  // The deadline has passed for the parent's connection too, which stays open.
  EXPECT_TRUE(c->Invoke(within(), "capabilities").ok());
}

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Waits, up to a deadline, until the process has no more threads and descriptors than `threads`
// and `fds`; reports what it had last.
::testing::AssertionResult settlesAt(size_t threads, size_t fds) {
  auto end = Clock::now() + 5s;
  size_t t = 0, f = 0;
  while (Clock::now() < end) {
    t = entries("/proc/self/task");
    f = entries("/proc/self/fd");
    if (t <= threads && f <= fds) return ::testing::AssertionSuccess();
    ::poll(nullptr, 0, 10);
  }
  return ::testing::AssertionFailure()
         << t << " threads (want " << threads << "), " << f << " descriptors (want " << fds << ")";
}

TEST_F(ServerTest, ParentHangingUpMidRequestLeavesNothingBehind) {
  // One connection first, so the counts include what the first one sets up for good.
  auto warm = connect();
  ASSERT_NE(warm, nullptr);
  warm.reset();
  ASSERT_TRUE(settlesAt(entries("/proc/self/task"), entries("/proc/self/fd")));
  size_t threads = entries("/proc/self/task");
  size_t fds = entries("/proc/self/fd");
  for (int i = 0; i < 3; ++i) {
    auto c = connect();
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(c->SendRaw(within(), request("screenshot", R"({"target":{"kind":"block"}})",
                                              "slow" + std::to_string(i))));
    backend_.blocked.wait();
    c.reset();
  }
  backend_.release.raise();
  EXPECT_TRUE(settlesAt(threads, fds));
  auto after = connect();
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->Invoke(within(), "capabilities").ok());
}

}  // namespace
}  // namespace qel::server::testing
