/*
 * Tests Context cancellation trees and deadlines, and the Signal type. Each Context and Signal
 * exposes a file descriptor that becomes readable once it is done or raised, and readable checks
 * that state without blocking.
 */
#include "foundation/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace qel {
namespace {

bool readable(int fd) {
  // A zero timeout makes poll return at once; a result of 1 means the descriptor is readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ContextTest, CancelReachesDescendantsWithTheFirstReason) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, unused] = withCancel(child);
  EXPECT_FALSE(grandchild.done());
  EXPECT_FALSE(readable(grandchild.fd()));

  Error why = Error::make("transport closed");
  cancelParent(why);
  // The second reason is ignored: the parent and all its descendants keep the first error they
  // were cancelled with.
  cancelParent(Error::make("second reason"));
  for (const Context& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c.done());
    EXPECT_TRUE(c.err().is(why));
    EXPECT_TRUE(readable(c.fd()));
  }
}

TEST(ContextTest, CancellingAChildLeavesTheParentAlone) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.err().is(Context::canceled()));
  EXPECT_FALSE(parent.done());
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancelParent] = withCancel(Context::background());
  cancelParent();
  auto [child, unused] = withCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(readable(child.fd()));
}

TEST(ContextTest, DeadlineEndsTheContextAndBoundsChildren) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(20));
  // A child cannot outlive its parent, so the one-hour request takes on the parent's 20 ms
  // deadline. Once that deadline has passed, pollTimeoutMs is 0.
  auto [child, unused] = withTimeout(ctx, std::chrono::hours(1));
  EXPECT_EQ(child.deadline(), ctx.deadline());
  EXPECT_GE(ctx.pollTimeoutMs(), 0);
  ctx.wait();
  EXPECT_TRUE(ctx.err().is(Context::deadlineExceeded()));
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.pollTimeoutMs(), 0);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] { c(); });
  ctx.wait();
  t.join();
  EXPECT_TRUE(ctx.done());
}

TEST(SignalTest, RaisedOnceSeenByAll) {
  Signal s;
  EXPECT_FALSE(s.raised());
  std::thread waiter([&] { s.wait(); });
  // raise returns true only the first time it is called, and the waiter wakes either way.
  EXPECT_TRUE(s.raise());
  EXPECT_FALSE(s.raise());
  waiter.join();
  EXPECT_TRUE(s.raised());
  EXPECT_TRUE(readable(s.fd()));
  EXPECT_TRUE(readable(s.fd()));  // observing does not consume it
}

}  // namespace
}  // namespace qel
