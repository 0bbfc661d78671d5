// The launched helper under hostile peers and exhausted resources: it keeps serving, and only
// its parent ends it.
#include <sys/resource.h>

#include "helper_process.h"
#include "support/proc.h"

namespace qel::launch_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

class ResourcesTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Bootstrap(Via::kStdio));
    ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  }

  // Lowers one of the running helper's limits.
  void limit(int resource, rlim_t soft) {
    rlimit now;
    ASSERT_EQ(::prlimit(proc_.pid(), static_cast<__rlimit_resource>(resource), nullptr, &now), 0);
    rlimit lower{soft, now.rlim_max};
    ASSERT_EQ(::prlimit(proc_.pid(), static_cast<__rlimit_resource>(resource), &lower, nullptr), 0)
        << std::strerror(errno);
  }

  std::vector<Fd> idlePeers(int n) {
    std::vector<Fd> peers;
    for (int i = 0; i < n; ++i) {
      Result<Fd> fd = dialUnix(endpoint_);
      EXPECT_TRUE(fd.ok()) << fd.error().text();
      if (fd.ok()) peers.push_back(std::move(*fd));
    }
    return peers;
  }

  // A new parent connection gets in within the deadline, trying again while the helper is still
  // giving back what the idle peers held.
  void reconnectAndCall() {
    auto [ctx, cancel] = withTimeout(Context::background(), kTimeout);
    ScopedCancel end(cancel);
    Error last;
    while (!ctx.done()) {
      Result<std::unique_ptr<client::Connection>> c = client::Connection::Open(ctx, endpoint_, id_);
      if (c.ok()) {
        expectHeadlessCapabilities((*c)->Call(ctx, "capabilities"));
        return;
      }
      last = c.error();
    }
    FAIL() << "no new connection: " << last.text() << "; stderr: " << proc_.err();
  }

  void stopInOrder() {
    conn_.reset();
    CloseTransport();
    expectExit(0);
    EXPECT_FALSE(fileExists(endpoint_));
  }
};

TEST_F(ResourcesTest, RunningOutOfDescriptorsPausesAcceptingWithoutEnding) {
  // UndefinedBehaviorSanitizer opens a pipe to check memory it inspects; without a descriptor
  // it reports valid objects as broken.
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need descriptors of their own";
  std::string fds = "/proc/" + std::to_string(proc_.pid()) + "/fd";
  limit(RLIMIT_NOFILE, qel::testing::dirEntries(fds) + 6);
  std::vector<Fd> idle = idlePeers(20);
  Error logged = proc_.waitForStderr("msg=computer_helper_accept_failed");
  ASSERT_FALSE(logged) << logged.text();
  // The parent's connection is untouched.
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  idle.clear();
  ASSERT_NO_FATAL_FAILURE(reconnectAndCall());
  stopInOrder();
  // Once per shortage, not once per retry.
  size_t said =
      count(proc_.err(), "msg=computer_helper_accept_failed error=\"too many open files\"");
  EXPECT_GE(said, 1u);
  EXPECT_LE(said, 3u) << proc_.err();
}

TEST_F(ResourcesTest, AThreadThatCannotStartClosesOnlyItsConnection) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  rlimit stack;
  ASSERT_EQ(::prlimit(proc_.pid(), RLIMIT_STACK, nullptr, &stack), 0);
  rlim_t perThread = stack.rlim_cur == RLIM_INFINITY ? (8 << 20) : stack.rlim_cur;
  // Room for about two more threads.
  limit(RLIMIT_AS, qel::testing::statusKiB(proc_.pid(), "VmSize") * 1024 + perThread * 5 / 2);
  std::vector<Fd> idle = idlePeers(12);
  Error logged = proc_.waitForStderr("msg=computer_helper_connection_dropped");
  ASSERT_FALSE(logged) << logged.text();
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  idle.clear();
  ASSERT_NO_FATAL_FAILURE(reconnectAndCall());
  limit(RLIMIT_AS, RLIM_INFINITY);
  stopInOrder();
}

TEST_F(ResourcesTest, OversizedMessagesCostLittleAndEndOnlyTheirConnection) {
  auto [ctx, cancel] = withTimeout(Context::background(), kTimeout);
  ScopedCancel end(cancel);
  // Before authenticating: one endless string.
  Result<Fd> hostile = dialUnix(endpoint_);
  ASSERT_TRUE(hostile.ok());
  std::string chunk(1 << 20, 'a');
  Error e = writeAll(ctx, hostile->get(), R"({"method":"auth","request_id":")");
  for (int i = 0; i < 100 && !e; ++i) e = writeAll(ctx, hostile->get(), chunk);
  EXPECT_TRUE(e) << "the helper read 100 MB of a hello";

  // After authenticating: 20 MB of tiny list elements.
  Result<std::unique_ptr<client::Connection>> c = client::Connection::Open(ctx, endpoint_, id_);
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::string zeros;
  for (int i = 0; i < (1 << 17); ++i) zeros += "0,0,0,0,0,0,0,0,";
  e = (*c)->SendRaw(ctx, R"({"version":3,"request_id":"z","method":"windows","params":[)");
  for (int i = 0; i < 10 && !e; ++i) e = (*c)->SendRaw(ctx, zeros);
  EXPECT_FALSE((*c)->Receive(ctx).ok());

  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  // It was 1.5 GB for the list before; the bound leaves room for sanitizers' own use.
  EXPECT_LT(qel::testing::statusKiB(proc_.pid(), "VmHWM"), 200 * 1024);
  stopInOrder();
}

}  // namespace
}  // namespace qel::launch_test
