// Cancellation in Go's manner: a context is cancelled with a reason, observed by polling a file
// descriptor alongside a socket, inherited by its children, and optionally bounded by a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/error.h"

namespace qel {

// A one-shot signal: raised once, observable by any number of waiters, also through poll().
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns true for the call that raised it.
  bool raise();
  bool raised() const;
  // Readable once raised; never drained.
  int fd() const { return fd_; }
  void wait() const;

 private:
  int fd_;
  std::atomic<bool> raised_{false};
};

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();

  // Has the context ended (cancelled, or past its deadline)?
  bool done() const;
  // Why it ended: the cancel reason, Canceled or DeadlineExceeded; no error while live.
  Error err() const;
  // Readable once cancelled. Deadlines do not make it readable: use remaining() as the poll
  // time-out (see wait_readable in net.h).
  int fd() const;
  std::optional<Clock::time_point> deadline() const;
  // Milliseconds left until the deadline for poll(): -1 without a deadline, 0 when passed.
  int pollTimeoutMs() const;
  // Blocks until the context ends.
  void wait() const;

  static const Error& canceled();          // "context canceled"
  static const Error& deadlineExceeded();  // "context deadline exceeded"

 private:
  friend std::pair<Context, class CancelFn> deriveContext(const Context& parent,
                                                          std::optional<Clock::time_point>);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels its context, and with it every context derived from it. Idempotent; the first reason
// wins. Destroying it does not cancel.
class CancelFn {
 public:
  CancelFn() = default;
  void operator()(Error reason = Context::canceled()) const;

 private:
  friend std::pair<Context, CancelFn> deriveContext(const Context& parent,
                                                    std::optional<Clock::time_point>);
  explicit CancelFn(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// A child context; its deadline is the earlier of the parent's and the one given.
std::pair<Context, CancelFn> deriveContext(const Context& parent,
                                           std::optional<Clock::time_point> deadline);
inline std::pair<Context, CancelFn> withCancel(const Context& parent) {
  return deriveContext(parent, std::nullopt);
}
inline std::pair<Context, CancelFn> withDeadline(const Context& parent,
                                                 Clock::time_point deadline) {
  return deriveContext(parent, deadline);
}
inline std::pair<Context, CancelFn> withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

// Cancels the context when it goes out of scope (Go's defer cancel()).
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFn fn) : fn_(std::move(fn)) {}
  ~ScopedCancel() { fn_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFn fn_;
};

}  // namespace qel
