/*
 * Implements cancellable contexts. Each context has a mutex-guarded shared state holding its
 * cancel reason, an optional deadline, weak links to its children and an eventfd-backed Signal.
 * deriveContext creates a child state, links it to its parent and returns it with a CancelFn.
 * Cancelling marks the state, raises its signal so that poll() on fd() wakes, and then cancels the
 * children that still exist. Deadlines are never signalled: err() compares them with the clock on
 * each call, and waiters pass pollTimeoutMs() as the poll time-out.
 */
#include "foundation/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qel {

// Close-on-exec keeps the descriptor out of spawned processes; non-blocking means the single write
// in raise() cannot stall.
Signal::Signal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Signal::~Signal() {
  if (fd_ >= 0) close(fd_);
}

bool Signal::raise() {
  // The atomic exchange lets exactly one caller write to the descriptor; every later call returns
  // false at once.
  if (raised_.exchange(true)) return false;
  // The counter is written once and never read back: the descriptor stays readable for good.
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  return true;
}

bool Signal::raised() const {
  return raised_.load();
}

void Signal::wait() const {
  pollfd p{fd_, POLLIN, 0};
  // Loops until raised; a poll failure other than EINTR ends the wait early, and once raised the
  // descriptor stays readable, so poll returns at once.
  while (!raised() && (poll(&p, 1, -1) >= 0 || errno == EINTR)) {
  }
}

namespace detail {

struct ContextState {
  std::mutex mu;
  bool cancelled = false;
  Error reason;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  Signal signal;  // raised on cancel; the root never raises it

  // Children are collected under the lock but cancelled after it is released, so no two states'
  // locks are held at once. Swapping the list out empties it, and a child derived later sees
  // cancelled and is never added.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      reason = why;
      kids.swap(children);
    }
    signal.raise();
    // The links are weak: a child already destroyed is skipped, and a parent never keeps its
    // children alive.
    for (auto& w : kids) {
      if (auto c = w.lock()) c->cancel(why);
    }
  }
};

}  // namespace detail

const Error& Context::canceled() {
  static const Error e = Error::make("context canceled");
  return e;
}

const Error& Context::deadlineExceeded() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

Context Context::background() {
  static const auto root = std::make_shared<detail::ContextState>();
  return Context(root);
}

bool Context::done() const {
  return !err().ok();
}

Error Context::err() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return s_->reason;
  }
  // A cancel reason takes precedence over an expired deadline. The deadline is read without the
  // lock because deriveContext sets it before the state is shared.
  if (s_->deadline && Clock::now() >= *s_->deadline) return deadlineExceeded();
  return Error();
}

int Context::fd() const {
  return s_->signal.fd();
}

std::optional<Clock::time_point> Context::deadline() const {
  return s_->deadline;
}

int Context::pollTimeoutMs() const {
  if (!s_->deadline) return -1;
  auto left = *s_->deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up so that a wake-up never comes before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // With 1.2 ms left this gives 2; very distant deadlines clamp to INT32_MAX to fit poll's int
  // time-out.
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

void Context::wait() const {
  pollfd p{fd(), POLLIN, 0};
  while (!done()) {
    // Deadline expiry wakes poll through its time-out and cancellation through the descriptor; a
    // poll failure other than EINTR returns before the context ends.
    if (poll(&p, 1, pollTimeoutMs()) < 0 && errno != EINTR) return;
  }
}

void CancelFn::operator()(Error reason) const {
  // A default-constructed CancelFn has no state and does nothing.
  if (s_) s_->cancel(reason);
}

std::pair<Context, CancelFn> deriveContext(const Context& parent,
                                           std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<detail::ContextState>();
  child->deadline = parent.s_->deadline;
  // The earlier deadline wins: a parent deadline of now+5s and a requested now+10s keeps now+5s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  Error inherited;
  {
    std::lock_guard lock(parent.s_->mu);
    if (parent.s_->cancelled) {
      inherited = parent.s_->reason;
    } else {
      // Forget children that are gone, so a long-lived parent does not accumulate entries.
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const auto& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  // Done after the parent's lock is released. A child of an already cancelled parent starts
  // cancelled with the parent's reason and is never linked.
  if (inherited) child->cancel(inherited);
  return {Context(child), CancelFn(child)};
}

}  // namespace qel
