// Serving over each launch transport and every orderly way out: the transport ending, or
// SIGTERM/SIGINT (once or twice).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "helper_process.h"

namespace qel::launch_test {
namespace {

struct Ending {
  const char* name;
  std::vector<int> signals;  // none: the parent ends the launch transport
};

void PrintTo(const Ending& e, std::ostream* os) {
  *os << e.name;
}

const Ending kEndings[] = {
    {"TransportClosed", {}},
    {"Sigterm", {SIGTERM}},
    {"Sigint", {SIGINT}},
    // Sent back to back: the second must not take the default action and kill the helper.
    {"SigtermTwice", {SIGTERM, SIGTERM}},
    {"SigintTwice", {SIGINT, SIGINT}},
    {"SigtermThenSigint", {SIGTERM, SIGINT}},
};

class ShutdownTest : public LaunchTest,
                     public ::testing::WithParamInterface<std::tuple<Via, Ending>> {};

TEST_P(ShutdownTest, ExitsZeroAndRemovesSocket) {
  const auto& [via, ending] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Bootstrap(via));
  expectExactAnnouncement();
  ASSERT_NO_FATAL_FAILURE(expectSocketMode0600());
  // An answered call means serving has begun, so the signal handling is in place; the
  // connection stays open across the shutdown on purpose.
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());

  if (ending.signals.empty()) CloseTransport();
  for (int sig : ending.signals) ASSERT_EQ(::kill(proc_.pid(), sig), 0);
  ASSERT_NO_FATAL_FAILURE(expectExit(0));

  EXPECT_FALSE(fileExists(endpoint_));
  EXPECT_TRUE(linesStartingWith(proc_.err(), "qel-computer: ").empty()) << proc_.err();
  expectStdoutIsAnnouncementOnly();
}

INSTANTIATE_TEST_SUITE_P(Table, ShutdownTest,
                         ::testing::Combine(::testing::Values(Via::kStdio, Via::kSocketSeparate,
                                                              Via::kSocketJoined),
                                            ::testing::ValuesIn(kEndings)),
                         [](const auto& tp) {
                           return viaName(std::get<0>(tp.param)) + "_" + std::get<1>(tp.param).name;
                         });

// Kills a process that has not exited by the deadline, so that the client library's blocking
// waits cannot hang the suite.
class Watchdog {
 public:
  explicit Watchdog(pid_t pid) : pidfd_(pidfdOpen(pid)) {
    thread_ = std::thread([this] {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout).count());
      if (pidfd_.valid() && ::poll(&p, 1, ms) == 0) {
        pidfdKill(pidfd_.get(), SIGKILL);
      }
    });
  }
  ~Watchdog() { thread_.join(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  Fd pidfd_;
  std::thread thread_;
};

struct ClientTransport {
  const char* name;
  client::Helper::Transport transport;
};

void PrintTo(const ClientTransport& t, std::ostream* os) {
  *os << t.name;
}

class ClientLaunchTest : public LaunchTest,
                         public ::testing::WithParamInterface<ClientTransport> {};

TEST_P(ClientLaunchTest, AuthenticatesAndStopsWhenTransportCloses) {
  client::Helper::Options options;
  options.binary = QEL_HELPER_BINARY;
  options.transport = GetParam().transport;
  options.stderrPath = dir_ + "/stderr.log";
  options.startTimeout = kTimeout;

  // Declared first so it outlives the helper and still guards the helper's own clean-up.
  std::optional<Watchdog> watchdog;
  Result<std::unique_ptr<client::Helper>> helper = client::Helper::Launch(options);
  ASSERT_TRUE(helper.ok()) << helper.error().text();
  watchdog.emplace((*helper)->pid());
  const std::string endpoint = (*helper)->endpoint();

  {
    auto [ctx, cancel] = withTimeout(Context::background(), kTimeout);
    ScopedCancel end(cancel);
    Result<std::unique_ptr<client::Connection>> conn = (*helper)->Connect(ctx);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_NO_FATAL_FAILURE(expectHeadlessCapabilities((*conn)->Call(ctx, "capabilities")));
  }
  EXPECT_TRUE(fileExists(endpoint));

  Result<int> status = (*helper)->CloseTransport();
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(*status, 0) << statusText(*status);
  EXPECT_FALSE(fileExists(endpoint));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, ClientLaunchTest,
    ::testing::Values(ClientTransport{"Stdio", client::Helper::Transport::kStdio},
                      ClientTransport{"Socket", client::Helper::Transport::kSocket}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace qel::launch_test
