// A D-Bus client connection: the process's shared session bus, or a private connection to a
// given address. Many calls may be outstanding at once; each waits only as long as its caller's
// context allows, and nothing has a time limit of its own.
//
// Threading. Each connection has one owner thread that reads the socket, matches replies to
// calls and copies signals into subscription queues. Request threads send their calls
// themselves (the bytes go out on the caller's thread, no hand-over) and then wait for their
// reply on a per-thread wake-up descriptor together with their context, so a reply costs one
// wake-up and nothing more. Everything here may be used from any number of threads.
//
// Locks, in the only order they may be taken:
//   1. the connection's `mu` guards the wire library's state (sending, reading, dispatching),
//      the table of outstanding calls, the subscriptions and the closed mark; held for short
//      sections, never while waiting for the socket;
//   2. a call's or a subscription's own lock guards its result or its queue; taken under `mu`
//      by the owner thread when it delivers, or alone by the waiting thread.
// No lock of this layer is held while user code runs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbus/value.h"
#include "foundation/context.h"
#include "foundation/error.h"

namespace qel::dbus {

// Carried by errors that a peer answered with (an error reply); the error's text is the
// message, or the name when the message is empty.
struct RemoteError {
  std::string name;
  std::string message;
};

// Carried by errors of opening a connection: which step failed.
enum class OpenStep { kConnect, kAuthenticate, kHello };

struct Call {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
};

// An incoming signal.
struct Signal {
  std::string sender;  // unique name of the sending connection
  std::string path;
  std::string interface;
  std::string member;
  Body body;
};

class Connection;

// A call in flight. Dropping it before its reply forgets the call (the reply, if it comes, is
// discarded).
class Pending {
 public:
  Pending() = default;
  ~Pending();
  Pending(Pending&&) noexcept;
  Pending& operator=(Pending&&) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Waits for the reply or the end of the context (then the call is forgotten and the
  // context's error returned). An error reply comes back as an error with a RemoteError.
  Result<Body> wait(const Context& ctx);
  bool ready() const;
  // Waits until the reply has arrived, `within` has passed or the context has ended, and unlike
  // wait keeps the call either way; true when the reply is there.
  bool arrived(const Context& ctx, Clock::duration within);

  struct State;

 private:
  friend class Connection;
  explicit Pending(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Signals delivered to one subscriber, at most `capacity` kept; later ones are dropped while
// the queue is full. Dropping the subscription ends the delivery.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next signal, waiting as long as the context allows; an error once the connection is
  // closed or lost and the queue is empty.
  Result<Signal> next(const Context& ctx);
  // Number of signals dropped because the queue was full.
  size_t dropped() const;

  struct State;

 private:
  friend class Connection;
  explicit Subscription(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The process's shared connection to the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus), opened on first use and kept for the life of the process; replaced
  // only once it is lost or the environment names another bus. A failed attempt is not
  // remembered.
  static Result<std::shared_ptr<Connection>> session(const Context& ctx);
  // A new private connection to `address`, authenticated as the current user, with Hello sent
  // and answered. Errors carry an OpenStep.
  static Result<std::shared_ptr<Connection>> open(const Context& ctx, const std::string& address);
  // A new private connection to the user's session bus.
  static Result<std::shared_ptr<Connection>> openSession(const Context& ctx);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a call without waiting; many may be outstanding.
  Pending send(const Call& call);
  // send() and wait().
  Result<Body> call(const Context& ctx, const Call& call);

  // org.freedesktop.DBus.Properties: Get (the variant's content), GetAll (variants unwrapped)
  // and Set (the value is wrapped in a variant).
  Result<Value> getProperty(const Context& ctx, const std::string& destination,
                            const std::string& path, const std::string& interface,
                            const std::string& name);
  Result<std::map<std::string, Value>> getAll(const Context& ctx, const std::string& destination,
                                              const std::string& path,
                                              const std::string& interface);
  Error setProperty(const Context& ctx, const std::string& destination, const std::string& path,
                    const std::string& interface, const std::string& name, Value value);

  // Every signal that reaches this connection (after the bus daemon's match rules) is copied
  // into the queue. Match rules are the caller's business (org.freedesktop.DBus.AddMatch).
  Subscription subscribe(size_t capacity);

  // The unique name the bus gave this connection (":1.42").
  std::string uniqueName() const;
  // Fails outstanding calls and subscriptions, stops the owner thread and closes the socket.
  // Idempotent. The process goes on either way: nothing here ever exits.
  void close();
  // The error every call now fails with: closed here, or lost. No error while open.
  Error broken() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::dbus
