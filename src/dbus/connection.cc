// The connection over sd-bus. sd-bus is not thread-safe: every use of the sd_bus object, its
// messages and its slots happens under Impl::mu. Messages never leave this file; replies and
// signals are copied into Values while the lock is held, so the waiting threads read only data
// of their own.
#include "dbus/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "foundation/format.h"
#include "foundation/net.h"

namespace qel::dbus {

namespace {

// An eventfd that one thread waits on and others raise. A waiter announces that it is about to
// sleep, so that results delivered while it is busy cost no system call.
class Waker {
 public:
  // Non-blocking, so drain returns at once when the counter is already zero. Close-on-exec keeps
  // the descriptor from leaking into spawned programs. A failed eventfd leaves fd_ at -1, and the
  // destructor then skips the close.
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  // Wakes the waiter only if it sleeps (or is about to).
  void wake() {
    // The exchange clears the flag, so when several threads wake at once only one of them writes.
    if (sleeping_.exchange(false)) raise();
  }
  void raise() const {
    // Writing 1 adds to the eventfd counter, which keeps the descriptor readable until it is
    // drained. An EINTR retries the write.
    uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void drain() const {
    // One read resets the whole counter to zero, so three raises are cleared by a single drain.
    uint64_t v;
    while (::read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
    }
  }
  // Sleeps until woken or the context ends, unless `ready` already holds once the intention to
  // sleep is visible to wakers.
  // With `until`, it also wakes then.
  template <class Ready>
  void sleep(const Context& ctx, Ready ready, std::optional<Clock::time_point> until = {}) {
    // The flag is published before ready is checked. A result that lands after the check then
    // finds the flag set and raises the eventfd, so poll returns at once instead of sleeping
    // through the result.
    sleeping_.store(true);
    if (!ready() && !ctx.done()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
      int timeout = ctx.pollTimeoutMs();
      if (until) {
        // Rounded up, so 0.4 ms left waits 1 ms rather than spinning with 0; a deadline already
        // past clamps to 0. Example: with a 5000 ms context limit and until 120 ms away, the
        // timeout is 120. A negative context timeout (no limit) also takes 120.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        int ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      if (poll(p, 2, timeout) < 0 && errno != EINTR) {
        // Nothing sensible is left to wait on; the caller re-checks its state and the context.
      }
      // Drained only when this waker fired, so the next sleep does not return early on a stale
      // count.
      if (p[0].revents) drain();
    }
    sleeping_.store(false);
  }

 private:
  int fd_;
  std::atomic<bool> sleeping_{false};
};

// Every call a thread makes wakes that thread's one descriptor; a waiter re-checks its own call
// after each wake-up, so wake-ups meant for its other calls do no harm.
std::shared_ptr<Waker> threadWaker() {
  // One waker per thread, created on first use. Handing out a shared_ptr lets a call's state keep
  // the waker alive after the calling thread exits.
  thread_local std::shared_ptr<Waker> w = std::make_shared<Waker>();
  return w;
}

Error sdError(std::string_view what, int r) {
  // sd-bus reports failures as negative errno values, so the sign is flipped here.
  return sysError(what, -r);
}

Result<Value> readValue(sd_bus_message* m, int depth);

// Reads values until the current container ends, or the body ends at depth 0. An empty array
// therefore yields an empty vector rather than an error.
Result<std::vector<Value>> readUntilEnd(sd_bus_message* m, int depth) {
  std::vector<Value> out;
  for (;;) {
    int r = sd_bus_message_at_end(m, 0);
    if (r < 0) return sdError("read message", r);
    if (r > 0) return out;
    auto v = readValue(m, depth);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
}

template <class T>
Result<T> readBasic(sd_bus_message* m, char type) {
  T v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  // r == 0 means no value of this type was there. It is reported as EBADMSG so that every failure
  // carries an errno.
  if (r <= 0) return sdError("read message", r < 0 ? r : -EBADMSG);
  return v;
}

Result<Value> readValue(sd_bus_message* m, int depth) {
  // A message nesting more than 64 containers is refused, which bounds this function's recursion.
  if (depth > 64) return Error::make("dbus: message nested too deeply");
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return sdError("read message", r);
  if (r == 0) return Error::make("dbus: message ends early");
  switch (type) {
    case 'y': {
      auto v = readBasic<uint8_t>(m, type);
      if (!v) return v.error();
      return Value::byte(*v);
    }
    case 'b': {
      // sd-bus reads a boolean into an int, not a bool, and any non-zero value counts as true.
      auto v = readBasic<int>(m, type);
      if (!v) return v.error();
      return Value::boolean(*v != 0);
    }
    case 'n': {
      auto v = readBasic<int16_t>(m, type);
      if (!v) return v.error();
      return Value::int16(*v);
    }
    case 'q': {
      auto v = readBasic<uint16_t>(m, type);
      if (!v) return v.error();
      return Value::uint16(*v);
    }
    case 'i': {
      auto v = readBasic<int32_t>(m, type);
      if (!v) return v.error();
      return Value::int32(*v);
    }
    case 'u': {
      auto v = readBasic<uint32_t>(m, type);
      if (!v) return v.error();
      return Value::uint32(*v);
    }
    case 'x': {
      auto v = readBasic<int64_t>(m, type);
      if (!v) return v.error();
      return Value::int64(*v);
    }
    case 't': {
      auto v = readBasic<uint64_t>(m, type);
      if (!v) return v.error();
      return Value::uint64(*v);
    }
    case 'd': {
      auto v = readBasic<double>(m, type);
      if (!v) return v.error();
      return Value::f64(*v);
    }
    case 's':
    case 'o':
    case 'g': {
      // The pointer points into the message's own buffer. Copying it into std::string is what lets
      // the Value outlive the message.
      auto v = readBasic<const char*>(m, type);
      if (!v) return v.error();
      std::string s = *v ? *v : "";
      if (type == 's') return Value::string(std::move(s));
      if (type == 'o') return Value::objectPath(std::move(s));
      return Value::signatureValue(std::move(s));
    }
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
      // The element signature, for example "s" for an "as" array, is copied before entering the
      // container. The array Value keeps it.
      std::string inner = contents ? contents : "";
      r = sd_bus_message_enter_container(m, type, contents);
      if (r <= 0) return sdError("read message", r < 0 ? r : -EBADMSG);
      auto items = readUntilEnd(m, depth + 1);
      if (!items) return items.error();
      r = sd_bus_message_exit_container(m);
      if (r < 0) return sdError("read message", r);
      if (type == 'a') return Value::array(std::move(inner), std::move(*items));
      if (type == 'r') return Value::structure(std::move(*items));
      // A dict entry must hold exactly two items and a variant exactly one. Any other count, such
      // as a three-item entry, is an error, while structures take any count.
      if (items->size() == 2 && type == 'e') {
        return Value::dictEntry(std::move((*items)[0]), std::move((*items)[1]));
      }
      if (items->size() == 1 && type == 'v') return Value::variant(std::move((*items)[0]));
      return Error::make("dbus: malformed container in message");
    }
    default:
      return fmt::errorf("dbus: unsupported type %q in message", {std::string(1, type)});
  }
}

Result<Body> readBody(sd_bus_message* m) {
  auto args = readUntilEnd(m, 0);
  if (!args) return Error::wrap("dbus: malformed message", args.error());
  return Body{std::move(*args)};
}

Error appendValue(sd_bus_message* m, const Value& v) {
  int r = 0;
  const std::string& sig = v.signature();
  switch (v.type()) {
    case 'b': {
      // sd-bus takes a boolean as an int, so true is passed as 1.
      int b = *v.asBool() ? 1 : 0;
      r = sd_bus_message_append_basic(m, 'b', &b);
      break;
    }
// Each case copies the typed getter's value into a local and passes that local's address.
#define QEL_APPEND(c, getter)                  \
  case c: {                                    \
    auto x = *v.getter();                      \
    r = sd_bus_message_append_basic(m, c, &x); \
    break;                                     \
  }
      QEL_APPEND('y', asByte)
      QEL_APPEND('n', asInt16)
      QEL_APPEND('q', asUint16)
      QEL_APPEND('i', asInt32)
      QEL_APPEND('u', asUint32)
      QEL_APPEND('x', asInt64)
      QEL_APPEND('t', asUint64)
      QEL_APPEND('d', asDouble)
#undef QEL_APPEND
    case 's':
      // For string types sd-bus takes the character pointer itself, not its address.
      r = sd_bus_message_append_basic(m, 's', v.asString()->c_str());
      break;
    case 'o':
      r = sd_bus_message_append_basic(m, 'o', v.asObjectPath()->c_str());
      break;
    case 'g':
      r = sd_bus_message_append_basic(m, 'g', v.asSignature()->c_str());
      break;
    case 'v': {
      const Value* inner = v.variantInner();
      if (!inner) return Error::make("dbus: empty variant");
      r = sd_bus_message_open_container(m, 'v', inner->signature().c_str());
      if (r >= 0) {
        if (Error e = appendValue(m, *inner)) return e;
        r = sd_bus_message_close_container(m);
      }
      break;
    }
    case 'a':
    case '(':
    case '{': {
      // Value spells structures and dict entries by their signature brackets, '(' and '{'. sd-bus
      // names the same containers 'r' and 'e'.
      char kind = v.type() == 'a' ? 'a' : (v.type() == '(' ? 'r' : 'e');
      // Examples: "as" becomes "s", "(is)" becomes "is" and "{sv}" becomes "sv". The size check
      // keeps a one-character signature from underflowing.
      std::string contents =
          kind == 'a' ? sig.substr(1) : sig.substr(1, sig.size() >= 2 ? sig.size() - 2 : 0);
      r = sd_bus_message_open_container(m, kind, contents.c_str());
      if (r >= 0) {
        for (const Value& item : *v.items()) {
          if (Error e = appendValue(m, item)) return e;
        }
        r = sd_bus_message_close_container(m);
      }
      break;
    }
    default:
      return fmt::errorf("dbus: cannot send a value of type %q", {sig});
  }
  // Catches a negative result from the append itself and from opening or closing a container.
  if (r < 0) return fmt::errorf("dbus: cannot send a value of type %s: %s", {sig, errnoText(-r)});
  return {};
}

// The Error's text is the error message, else its name, else a fixed text. The payload keeps name
// and message as given, either possibly empty.
Error remoteError(const sd_bus_error* e) {
  std::string name = e && e->name ? e->name : "";
  std::string message = e && e->message ? e->message : "";
  std::string text = message.empty() ? name : message;
  if (text.empty()) text = "dbus: error reply";
  return Error::withPayload(std::move(text), RemoteError{std::move(name), std::move(message)});
}

// The OpenStep payload records which phase of opening failed.
Error openError(OpenStep step, std::string text) {
  return Error::withPayload(std::move(text), step);
}

}  // namespace

// Shared by the Pending handle, the connection's pending map and sd-bus, which receives a raw
// pointer as userdata. conn keeps the Impl alive for as long as any state exists.
struct Pending::State {
  std::shared_ptr<Connection::Impl> conn;
  std::shared_ptr<Waker> waker;
  sd_bus_slot* slot = nullptr;  // guarded by conn->mu

  mutable std::mutex mu;
  bool done = false;  // guarded by mu
  // Set together with done. It is read only after done has been seen under mu.
  std::optional<Result<Body>> result;

  // The first finish wins and later ones are dropped: a reply racing a cancel, or failAll after a
  // reply. The wake happens after the lock is released.
  void finish(Result<Body> r) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      result.emplace(std::move(r));
      done = true;
    }
    waker->wake();
  }
};

// Has its own Waker rather than the thread's, because next may be called from any thread.
struct Subscription::State {
  std::shared_ptr<Connection::Impl> conn;
  size_t capacity = 0;
  Waker waker;

  mutable std::mutex mu;
  std::deque<Signal> queue;  // guarded by mu
  size_t dropped = 0;
  Error ended;

  void push(Signal s) {
    {
      std::lock_guard lk(mu);
      // A full queue drops the newest signal, keeps the older ones and counts the loss. A capacity
      // of 0 drops every signal.
      if (queue.size() >= capacity) {
        dropped++;
        return;
      }
      queue.push_back(std::move(s));
    }
    waker.wake();
  }
  void end(const Error& why) {
    {
      std::lock_guard lk(mu);
      // Only the first reason is kept.
      if (!ended) ended = why;
    }
    waker.wake();
  }
};

struct Connection::Impl {
  std::mutex mu;
  sd_bus* bus = nullptr;  // guarded by mu
  sd_bus_slot* filter = nullptr;
  Error broken;                                                                  // guarded by mu
  bool stopping = false;                                                         // guarded by mu
  // Keyed by the raw pointer that onReply receives as userdata. The shared_ptr value keeps the
  // state alive while it is outstanding.
  std::unordered_map<Pending::State*, std::shared_ptr<Pending::State>> pending;  // mu
  std::vector<std::shared_ptr<Subscription::State>> subs;                        // mu
  Waker wake;  // raised to make the owner thread look at the socket again
  std::thread owner;

  // With mu held: every outstanding call and every subscription learns the error.
  void failAll(const Error& why) {
    // The map is moved out and then cleared, so it is surely empty afterwards whatever state the
    // move leaves it in.
    auto calls = std::move(pending);
    pending.clear();
    for (auto& [_, st] : calls) st->finish(why);
    for (auto& s : subs) s->end(why);
  }

  // Runs inside sd_bus_process, so on the owner thread with mu held. A state missing from the map
  // was cancelled by wait or the destructor, and its reply is ignored. keep holds the state alive
  // past the erase while finish runs.
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* st = static_cast<Pending::State*>(userdata);
    Impl& c = *st->conn;
    auto it = c.pending.find(st);
    if (it == c.pending.end()) return 0;
    std::shared_ptr<Pending::State> keep = std::move(it->second);
    c.pending.erase(it);
    if (sd_bus_message_is_method_error(m, nullptr)) {
      keep->finish(remoteError(sd_bus_message_get_error(m)));
    } else {
      keep->finish(readBody(m));
    }
    return 0;
  }

  // The bus filter sees every incoming message. Only signals are parsed, only while at least one
  // subscription exists, and each subscription gets its own copy.
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* c = static_cast<Impl*>(userdata);
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
    if (c->subs.empty()) return 0;
    auto body = readBody(m);
    // A signal whose body cannot be parsed is dropped without telling anyone.
    if (!body) return 0;
    auto str = [](const char* s) { return std::string(s ? s : ""); };
    Signal sig{str(sd_bus_message_get_sender(m)), str(sd_bus_message_get_path(m)),
               str(sd_bus_message_get_interface(m)), str(sd_bus_message_get_member(m)),
               std::move(*body)};
    for (auto& s : c->subs) s->push(sig);
    return 0;
  }

  // The owner thread. With mu held it processes until sd-bus has nothing more to do. It then
  // releases mu for the poll, so other threads can send or cancel, and retakes it before touching
  // the bus again.
  void run() {
    std::unique_lock lk(mu);
    while (!stopping) {
      int r;
      do {
        r = sd_bus_process(bus, nullptr);
      } while (r > 0 && !stopping);
      if (stopping) break;
      // An error from either process or get_events ends the connection for good.
      int events = r < 0 ? r : sd_bus_get_events(bus);
      if (events < 0) {
        // Keeps an earlier reason, such as the one close sets.
        if (!broken) broken = Error::wrap("dbus: connection lost", sdError("read", events));
        failAll(broken);
        return;
      }
      int fd = sd_bus_get_fd(bus);
      lk.unlock();
      // The event mask was taken before the lock was released. The wake descriptor lets send (when
      // output is queued) and close interrupt this poll so the mask is read again.
      pollfd p[2] = {{fd, static_cast<short>(events), 0}, {wake.fd(), POLLIN, 0}};
      // A poll failure other than EINTR just restarts the loop.
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        lk.lock();
        continue;
      }
      if (p[1].revents) wake.drain();
      lk.lock();
    }
  }
};

// Unref'ing the slot cancels the callback, and erasing the entry makes any late reply find
// nothing. Both happen under mu, so they cannot interleave with onReply.
Pending::~Pending() {
  if (!s_) return;
  Connection::Impl& c = *s_->conn;
  std::lock_guard lk(c.mu);
  if (s_->slot) s_->slot = sd_bus_slot_unref(s_->slot);
  c.pending.erase(s_.get());
}

Pending::Pending(Pending&& o) noexcept : s_(std::move(o.s_)) {}

Pending& Pending::operator=(Pending&& o) noexcept {
  if (this != &o) {
    // old takes this call's state and releases it, cancelling the call, when it goes out of scope.
    Pending old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

bool Pending::ready() const {
  // A handle with no call counts as ready.
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Result<Body> Pending::wait(const Context& ctx) {
  if (!s_) return Error::make("dbus: no call");
  State& s = *s_;
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (s.done) return *s.result;
    }
    // On cancellation the slot and map entry are dropped under the connection lock first, and then
    // finish records the context's error. Because finish keeps the first result, a reply that
    // landed just before still wins and is what gets returned.
    if (ctx.done()) {
      {
        Connection::Impl& c = *s.conn;
        std::lock_guard lk(c.mu);
        if (s.slot) s.slot = sd_bus_slot_unref(s.slot);
        c.pending.erase(&s);
      }
      s.finish(ctx.err());
      std::lock_guard lk(s.mu);
      return *s.result;
    }
    // Sleeps on the calling thread's waker. A wake-up meant for another of that thread's calls
    // just leads to another check.
    s.waker->sleep(ctx, [&] {
      std::lock_guard lk(s.mu);
      return s.done;
    });
  }
}

// Like wait, but bounded by within and without cancelling. false on timeout or context end leaves
// the call pending, so wait can still collect it.
bool Pending::arrived(const Context& ctx, Clock::duration within) {
  if (!s_) return true;
  State& s = *s_;
  Clock::time_point until = Clock::now() + within;
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (s.done) return true;
    }
    if (ctx.done() || Clock::now() >= until) return false;
    s.waker->sleep(
        ctx,
        [&] {
          std::lock_guard lk(s.mu);
          return s.done;
        },
        until);
  }
}

Subscription::~Subscription() {
  if (!s_) return;
  Connection::Impl& c = *s_->conn;
  std::lock_guard lk(c.mu);
  // Once removed from subs, the state receives no more pushes.
  std::erase(c.subs, s_);
}

Subscription::Subscription(Subscription&& o) noexcept : s_(std::move(o.s_)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Subscription old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Result<Signal> Subscription::next(const Context& ctx) {
  if (!s_) return Error::make("dbus: no subscription");
  State& s = *s_;
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      // Queued signals are handed out before the ended error, so everything received before the
      // end still reaches the caller.
      if (!s.queue.empty()) {
        Signal sig = std::move(s.queue.front());
        s.queue.pop_front();
        return sig;
      }
      if (s.ended) return s.ended;
    }
    if (ctx.done()) return ctx.err();
    s.waker.sleep(ctx, [&] {
      std::lock_guard lk(s.mu);
      return !s.queue.empty() || static_cast<bool>(s.ended);
    });
  }
}

size_t Subscription::dropped() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->mu);
  return s_->dropped;
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  close();
}

// Builds the bus, authenticates on the calling thread, installs the signal filter and only then
// starts the owner thread. Each failure is tagged with the OpenStep where it happened.
Result<std::shared_ptr<Connection>> Connection::open(const Context& ctx,
                                                     const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return openError(OpenStep::kConnect, sdError("dbus: new connection", r).text());
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> b(raw, &sd_bus_close_unref);
  if ((r = sd_bus_set_address(b.get(), address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(b.get(), 1)) < 0 || (r = sd_bus_negotiate_fds(b.get(), 0)) < 0) {
    return openError(OpenStep::kConnect,
                     fmt::sprintf("dbus: address %q: %s", {address, errnoText(-r)}));
  }
  if ((r = sd_bus_start(b.get())) < 0) {
    return openError(OpenStep::kConnect,
                     fmt::sprintf("dbus: connect %s: %s", {address, errnoText(-r)}));
  }
  // Authentication and Hello run here, on the caller's thread, before anyone else sees the bus.
  for (;;) {
    r = sd_bus_process(b.get(), nullptr);
    if (r < 0) {
      return openError(OpenStep::kAuthenticate,
                       fmt::sprintf("dbus: authenticate to %s: %s", {address, errnoText(-r)}));
    }
    // Readiness is checked before r, so a processing step that completes the handshake ends the
    // loop.
    if (sd_bus_is_ready(b.get()) > 0) break;
    // Progress was made, so processing runs again without polling.
    if (r > 0) continue;
    if (ctx.done()) return openError(OpenStep::kAuthenticate, ctx.err().text());
    int events = sd_bus_get_events(b.get());
    if (events < 0) {
      return openError(OpenStep::kAuthenticate,
                       fmt::sprintf("dbus: authenticate to %s: %s", {address, errnoText(-events)}));
    }
    // The context's descriptor is polled too, so cancelling the context interrupts the handshake
    // wait.
    pollfd p[2] = {{sd_bus_get_fd(b.get()), static_cast<short>(events), 0}, {ctx.fd(), POLLIN, 0}};
    if (poll(p, 2, ctx.pollTimeoutMs()) < 0 && errno != EINTR) {
      return openError(OpenStep::kAuthenticate, sysError("poll", errno).text());
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->bus = b.release();
  // The filter is installed before the owner thread starts, so no incoming signal is processed
  // without it.
  r = sd_bus_add_filter(impl->bus, &impl->filter, &Impl::onMessage, impl.get());
  if (r < 0) {
    sd_bus_close_unref(impl->bus);
    return openError(OpenStep::kHello, sdError("dbus: add filter", r).text());
  }
  // The thread gets a raw Impl pointer. close joins the thread, and the destructor calls close.
  impl->owner = std::thread([p = impl.get()] { p->run(); });
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

namespace {
Result<std::string> sessionAddress() {
  // Example: with only XDG_RUNTIME_DIR=/run/user/1000 set, the address becomes
  // "unix:path=/run/user/1000/bus".
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a && *a) return std::string(a);
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir && *dir) return "unix:path=" + std::string(dir) + "/bus";
  return Error::make("dbus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set");
}
}  // namespace

Result<std::shared_ptr<Connection>> Connection::openSession(const Context& ctx) {
  auto addr = sessionAddress();
  if (!addr) return openError(OpenStep::kConnect, addr.error().text());
  return open(ctx, *addr);
}

Result<std::shared_ptr<Connection>> Connection::session(const Context& ctx) {
  // A process-wide cache; Shared is made with new and never deleted. mu is held across open, so
  // concurrent callers wait for one connection instead of each opening their own.
  static std::mutex mu;
  struct Shared {
    std::string address;
    std::shared_ptr<Connection> conn;
  };
  static Shared* shared = new Shared();
  auto addr = sessionAddress();
  if (!addr) return openError(OpenStep::kConnect, addr.error().text());
  std::lock_guard lk(mu);
  // Kept while it works and the environment still names the same bus.
  if (shared->conn && !shared->conn->broken() && shared->address == *addr) return shared->conn;
  // Replacing the cached connection only drops this cache's reference. Other holders keep theirs.
  auto c = open(ctx, *addr);
  if (!c) return c.error();
  shared->address = *addr;
  shared->conn = *c;
  return *c;
}

Pending Connection::send(const Call& call) {
  auto st = std::make_shared<Pending::State>();
  st->conn = impl_;
  // The Pending wakes the thread that sends, through that thread's waker.
  st->waker = threadWaker();
  Impl& c = *impl_;
  std::lock_guard lk(c.mu);
  // On a broken connection the Pending comes back already finished with the reason.
  if (c.broken) {
    st->finish(c.broken);
    return Pending(st);
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(
      c.bus, &m, call.destination.empty() ? nullptr : call.destination.c_str(), call.path.c_str(),
      call.interface.empty() ? nullptr : call.interface.c_str(), call.member.c_str());
  if (r < 0) {
    st->finish(fmt::errorf("dbus: call %s.%s on %s: %s",
                           {call.interface, call.member, call.path, errnoText(-r)}));
    return Pending(st);
  }
  // msg releases this function's reference to the message on every path out of the function.
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> msg(m, &sd_bus_message_unref);
  for (const Value& arg : call.args) {
    if (Error e = appendValue(m, arg)) {
      st->finish(e);
      return Pending(st);
    }
  }
  // UINT64_MAX: no time limit of sd-bus's own; the caller's context bounds the wait.
  r = sd_bus_call_async(c.bus, &st->slot, m, &Impl::onReply, st.get(), UINT64_MAX);
  if (r < 0) {
    st->finish(sdError("dbus: send", r));
    return Pending(st);
  }
  // Entered in the map only after sd-bus accepted the call. A failed send never appears there.
  c.pending.emplace(st.get(), st);
  int events = sd_bus_get_events(c.bus);
  // The message may still sit in sd-bus's output queue. The owner's poll may be armed without
  // POLLOUT, so it is woken to read the events again.
  if (events >= 0 && (events & POLLOUT)) c.wake.raise();
  return Pending(st);
}

Result<Body> Connection::call(const Context& ctx, const Call& call) {
  return send(call).wait(ctx);
}

Result<Value> Connection::getProperty(const Context& ctx, const std::string& destination,
                                      const std::string& path, const std::string& interface,
                                      const std::string& name) {
  auto body = this->call(ctx, Call{destination,
                                   path,
                                   "org.freedesktop.DBus.Properties",
                                   "Get",
                                   {Value::string(interface), Value::string(name)}});
  if (!body) return body.error();
  // Properties.Get answers with one variant.
  auto v = body->single("v");
  if (!v) return v.error();
  return readVariant(*v);
}

Result<std::map<std::string, Value>> Connection::getAll(const Context& ctx,
                                                        const std::string& destination,
                                                        const std::string& path,
                                                        const std::string& interface) {
  auto body = this->call(ctx, Call{destination,
                                   path,
                                   "org.freedesktop.DBus.Properties",
                                   "GetAll",
                                   {Value::string(interface)}});
  if (!body) return body.error();
  // Properties.GetAll answers with one a{sv} dictionary.
  auto v = body->single("a{sv}");
  if (!v) return v.error();
  return readVardict(*v);
}

Error Connection::setProperty(const Context& ctx, const std::string& destination,
                              const std::string& path, const std::string& interface,
                              const std::string& name, Value value) {
  auto body = this->call(
      ctx, Call{destination,
                path,
                "org.freedesktop.DBus.Properties",
                "Set",
                {Value::string(interface), Value::string(name), Value::variant(std::move(value))}});
  return body.error();
}

// Each subscription has its own capacity. On a broken connection the subscription starts ended, so
// next returns the reason at once.
Subscription Connection::subscribe(size_t capacity) {
  auto st = std::make_shared<Subscription::State>();
  st->conn = impl_;
  st->capacity = capacity;
  std::lock_guard lk(impl_->mu);
  if (impl_->broken) {
    st->ended = impl_->broken;
  } else {
    impl_->subs.push_back(st);
  }
  return Subscription(st);
}

std::string Connection::uniqueName() const {
  std::lock_guard lk(impl_->mu);
  const char* name = nullptr;
  // Returns an empty name when the bus is gone or the lookup fails.
  if (!impl_->bus || sd_bus_get_unique_name(impl_->bus, &name) < 0 || !name) return "";
  return name;
}

Error Connection::broken() const {
  std::lock_guard lk(impl_->mu);
  return impl_->broken;
}

// Can be called more than once. The owner thread is taken out under mu but joined with mu
// released, because run needs mu to leave its loop.
void Connection::close() {
  Impl& c = *impl_;
  std::thread owner;
  {
    std::lock_guard lk(c.mu);
    if (!c.broken) c.broken = Error::make("dbus: connection closed");
    c.stopping = true;
    owner = std::move(c.owner);
  }
  // Raised outside the lock so the owner's poll returns and the loop sees stopping.
  c.wake.raise();
  if (owner.joinable()) owner.join();
  std::lock_guard lk(c.mu);
  // After the join no callback can run, so every remaining call and subscription learns broken
  // here.
  c.failAll(c.broken);
  c.subs.clear();
  if (c.bus) {
    // Both unref calls return null, so a second close skips this block.
    c.filter = sd_bus_slot_unref(c.filter);
    // Close without flushing: a peer that stopped reading must not hold us here. Slots of
    // calls still held by their Pending keep the object until they are dropped.
    c.bus = sd_bus_close_unref(c.bus);
  }
}

}  // namespace qel::dbus
