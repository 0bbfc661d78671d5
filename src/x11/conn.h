// One connection to the X server, spoken byte by byte: set-up, request framing, replies and
// errors matched to their requests by sequence number, and the core requests the helper uses.
// Protocol only: failures are plain errors, an X11 error packet carried as X11Error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "foundation/error.h"
#include "foundation/net.h"
#include "foundation/thread_annotations.h"
#include "x11/protocol.h"
#include "x11/wire.h"

namespace qel::x11 {

// An X11 error packet, carried as the payload of the Error that reports it: which request
// failed (its sequence number and opcodes) and how.
struct X11Error {
  uint8_t code = 0;
  uint16_t seq = 0;
  uint8_t majorOpcode = 0;
  uint16_t minorOpcode = 0;
};
Error x11Error(uint8_t code, uint16_t seq, uint8_t major = 0, uint16_t minor = 0);
// The X11 error inside `err`, or nullptr when the failure was something else: the transport
// (a closed connection, a short read, an ended context) or a malformed answer.
inline const X11Error* asX11Error(const Error& err) {
  return err.payload<X11Error>();
}

// "x11: windows are on different screens": TranslateCoordinates answered, without coordinates.
const Error& errDifferentScreens();

// The server answered, but not with what was asked: an X11 error, or coordinates on another
// screen. Every other failure is the transport's (a closed connection, a short read, an ended
// context) and is never mistaken for "nothing there".
inline bool serverRefused(const Error& err) {
  return asX11Error(err) != nullptr || err.is(errDifferentScreens());
}

// The value, or `absent` when the server refused the request (a window that vanished, say); a
// failed transport stays an error.
template <class T>
Result<T> unlessRefused(Result<T> r, T absent) {
  if (!r.ok() && serverRefused(r.error())) return absent;
  return r;
}

using WindowAttributes = proto::GetWindowAttributesReply;
using Tree = proto::QueryTreeReply;

class Lock;

// A memory segment shared with the server through MIT-SHM 1.2 (passed as a descriptor, so no
// System V id exists for other processes to find): the server writes images into it, and
// large images need not cross the socket.
struct SharedSegment {
  SharedSegment() = default;
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  uint32_t id = 0;  // the segment's XID
  uint8_t* data = nullptr;
  size_t size = 0;
};

// The keyboard map the server reported: `width` keysyms for each keycode from minKeycode on.
struct KeyboardMap {
  uint8_t minKeycode = 0, maxKeycode = 0;
  int width = 0;
  std::vector<uint32_t> keysyms;
};

// The extensions the helper drives, as initExtensionsLocked found them; an opcode of 0 means
// the extension is absent or too old to use.
struct Extensions {
  uint8_t xtestOpcode = 0, xtestMajor = 0, xtestMinor = 0;
  uint8_t randrOpcode = 0;
  uint32_t randrMajor = 0, randrMinor = 0;
};

class Conn {
 public:
  explicit Conn(Fd fd) : fd_(std::move(fd)) {}
  // A connection whose set-up a scripted server has already settled.
  Conn(Fd fd, SetupReply setup) : fd_(std::move(fd)), setup_(std::move(setup)) {}

  // What the set-up reply said; fixed once the handshake is done, so read without the lock.
  const SetupReply& setup() const { return setup_; }

  // ---- state learnt after the set-up, under the lock ----
  const KeyboardMap& keymapLocked() const QEL_REQUIRES(mu_) { return keymap_; }
  const Extensions& extensionsLocked() const QEL_REQUIRES(mu_) { return extensions_; }

  // ---- set-up ----
  // Writes the setup request for `display` (its cookie from the Xauthority file) and parses
  // the reply for screen `screen`.
  Error handshake(const std::string& display, int64_t screen) QEL_REQUIRES(mu_);

  // The lock of every exchange below: held through a Lock from the first request written to
  // the last packet read.
  Mutex& mutex() const QEL_RETURN_CAPABILITY(mu_) { return mu_; }

  // ---- sequence numbers; every call below needs the Lock held ----
  // The wire's 16-bit number of the last request written.
  uint16_t seq() const QEL_REQUIRES(mu_) { return static_cast<uint16_t>(sent_); }
  // The full number of the request whose low 16 bits are `wire`, taken within 32768 of the
  // last request written: a number above it names a request never sent.
  uint64_t widen(uint16_t wire) const QEL_REQUIRES(mu_) {
    return sent_ + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(
                       static_cast<uint16_t>(wire - static_cast<uint16_t>(sent_)))));
  }
  uint64_t lastSequence() const QEL_REQUIRES(mu_) { return sent_; }

  // ---- framing ----
  // `fd`, when not -1, travels with the request's first bytes.
  Result<uint16_t> writeRequest(uint8_t opcode, uint8_t data, std::string_view body, int fd = -1)
      QEL_REQUIRES(mu_);
  Result<uint16_t> send(const Encoded& req) QEL_REQUIRES(mu_) {
    return writeRequest(req.opcode, req.data, req.body, req.fd);
  }
  // Reads packets until the reply or error of request `seq`; events and packets of earlier
  // requests are passed over.
  Result<Reply> readReply(uint16_t seq) QEL_REQUIRES(mu_);
  // For replies too large to hold twice: the same as readReply, except that a reply stops after
  // its 32-byte head, and its extra data (pendingBody() bytes) is then read with readBody in
  // pieces the caller chooses. Whatever the caller leaves unread is passed over by the next
  // read on the connection.
  Result<Reply> readReplyHead(uint16_t seq) QEL_REQUIRES(mu_);
  Error readBody(char* to, size_t n) QEL_REQUIRES(mu_);
  size_t pendingBody() const QEL_REQUIRES(mu_) { return pending_; }
  Result<Reply> request(uint8_t opcode, uint8_t data, std::string_view body) QEL_REQUIRES(mu_);
  Result<Reply> request(const Encoded& req) QEL_REQUIRES(mu_) {
    return request(req.opcode, req.data, req.body);
  }
  // Sends a request of protocol.h and parses its reply.
  template <class R>
  Result<typename R::Answer> call(const R& req) QEL_REQUIRES(mu_) {
    Result<Reply> r = request(req.encode());
    if (!r.ok()) return r.error();
    return R::Answer::parse(*r);
  }
  // Pipelining: requests written with send() one after another cost one round trip in all when
  // their answers are then read in the order the requests went out.
  template <class R>
  Result<typename R::Answer> answerTo(uint16_t seq) QEL_REQUIRES(mu_) {
    Result<Reply> r = readReply(seq);
    if (!r.ok()) return r.error();
    return R::Answer::parse(*r);
  }
  // The first error of the requests from `start` on, collected with one GetInputFocus round
  // trip; none when they all succeeded.
  Error syncSince(uint16_t start) QEL_REQUIRES(mu_);

  // ---- core requests ----
  // Failures are returned, the transport's and the server's alike; the callers decide which
  // X11 errors mean "nothing there".
  Result<uint8_t> queryExtensionLocked(std::string_view name) QEL_REQUIRES(mu_);
  // 0 when the server refuses the name (an X11 error); a transport failure is an error.
  Result<uint32_t> atomLocked(std::string_view name) QEL_REQUIRES(mu_);
  Result<std::optional<Reply>> propertyLocked(uint32_t window, uint32_t property, uint32_t type,
                                              uint32_t length) QEL_REQUIRES(mu_);
  // Empty when the property is absent, of another format, or the server refused the read
  // (an X11 error); a transport failure is an error.
  Result<std::vector<uint32_t>> property32Locked(uint32_t window, uint32_t property)
      QEL_REQUIRES(mu_);
  Result<std::string> propertyBytesLocked(uint32_t window, uint32_t property, uint32_t type,
                                          uint32_t length) QEL_REQUIRES(mu_);
  Result<Tree> queryTreeLocked(uint32_t window) QEL_REQUIRES(mu_);
  Result<WindowAttributes> windowAttributesLocked(uint32_t window) QEL_REQUIRES(mu_);
  Result<std::pair<uint16_t, uint16_t>> geometryLocked(uint32_t drawable) QEL_REQUIRES(mu_);
  Result<std::pair<int16_t, int16_t>> translateLocked(uint32_t src, uint32_t dst, int16_t x,
                                                      int16_t y) QEL_REQUIRES(mu_);
  Result<uint32_t> inputFocusLocked() QEL_REQUIRES(mu_);
  Error setInputFocusLocked(uint32_t window) QEL_REQUIRES(mu_);
  Error sendEventLocked(uint32_t destination, uint32_t mask, std::string_view event)
      QEL_REQUIRES(mu_);

  // A new resource id of this client; an error once the server's range is used up.
  Result<uint32_t> newIdLocked() QEL_REQUIRES(mu_);

  // ---- MIT-SHM ----
  // A segment of at least `bytes` that the server can write images into: attached on first
  // use, kept for later calls, replaced by a larger one when one is asked for. nullptr when
  // the server cannot share memory with this client (no MIT-SHM 1.2, a connection that is not
  // a local socket, a segment refused), which is then remembered for the connection, or when
  // no memory could be had this time. Only a failed transport is an error.
  Result<const SharedSegment*> sharedSegmentLocked(size_t bytes) QEL_REQUIRES(mu_);
  // MIT-SHM's major opcode once sharedSegmentLocked has found the extension usable, else 0.
  uint8_t shmOpcodeLocked() const QEL_REQUIRES(mu_) { return shmOpcode_.value_or(0); }
  // The segment attached so far, if any.
  const SharedSegment* attachedSegmentLocked() const QEL_REQUIRES(mu_) { return segment_.get(); }

  // Keyboard map, XTEST and RANDR; run once on the backend's shared connection.
  Error initExtensionsLocked() QEL_REQUIRES(mu_);
  Error loadKeyboardMapLocked() QEL_REQUIRES(mu_);
  // The keyboard map as the server has it now: reloaded first when a MappingNotify read since
  // the last load said that the keyboard or modifier mapping changed (a layout switch).
  Result<const KeyboardMap*> currentKeymapLocked() QEL_REQUIRES(mu_);
  bool keymapStaleLocked() const QEL_REQUIRES(mu_) { return keymapStale_; }

  // ---- XTEST input ----
  // Fakes one key, button or motion event. A key or button it presses stays noted until it is
  // released, and the end of the exchange releases whatever is still down: XTEST state
  // outlives the exchange, the request and the helper itself.
  Result<uint16_t> fakeInputLocked(uint8_t type, uint8_t detail, int16_t x, int16_t y)
      QEL_REQUIRES(mu_);
  // Releases, newest first, what is still held, on a short context of its own, since the
  // exchange's may have ended; then waits for the server to have them.
  void releaseHeldLocked() QEL_REQUIRES(mu_);
  // Waits, on a short context of its own, until the server has handled every request written
  // so far: one that is closed just after writing may lose what it wrote last.
  void settleLocked() QEL_REQUIRES(mu_);

  // Shuts the socket down: requests in flight and later ones fail. Safe from any thread.
  void close();
  int fd() const { return fd_.get(); }

 private:
  friend class Lock;
  // Tests set the sequence counter and read the held inputs through this seam, and only tests.
  friend struct ConnTestSeam;
  // Fills `out` with exactly `n` bytes, keeping what a cancelled wait had already read so
  // that the stream stays framed for the next reader.
  Error readFull(size_t n, std::string& out) QEL_REQUIRES(mu_);
  Result<Reply> readReplyOrHead(uint16_t seq, bool headOnly) QEL_REQUIRES(mu_);
  // Reads and drops what a streamed reply's reader left unread.
  Error skipPending() QEL_REQUIRES(mu_);
  // Takes note of an event that the reader passes over: the only one that matters is the
  // MappingNotify every client receives unasked.
  void noteEvent(const PacketHead& p, std::string_view packet) QEL_REQUIRES(mu_);
  // One whole packet: its head and, for replies, all its bytes.
  Result<std::pair<PacketHead, std::string>> readPacket() QEL_REQUIRES(mu_);
  // Writes all of `data`, `fd` (when not -1) with its first bytes; `written` tells how many
  // bytes went out.
  Error writeAll(std::string_view data, size_t& written, int fd = -1) QEL_REQUIRES(mu_);
  // Whether the server can map memory of ours: MIT-SHM 1.2 over a local socket.
  Result<bool> shmUsableLocked() QEL_REQUIRES(mu_);
  const Context& ctx() const QEL_REQUIRES(mu_) { return ctx_; }
  // Runs `fn` with the exchange's context replaced by a short one of its own.
  void withShortContext(const std::function<void()>& fn) QEL_REQUIRES(mu_);

  mutable Mutex mu_;
  Fd fd_;
  SetupReply setup_;
  std::atomic<bool> closed_{false};
  Context ctx_ QEL_GUARDED_BY(mu_) = Context::background();
  std::string rbuf_ QEL_GUARDED_BY(mu_);    // bytes read from the socket and not yet handed out
  uint64_t sent_ QEL_GUARDED_BY(mu_) = 0;   // requests written, never wrapping
  size_t pending_ QEL_GUARDED_BY(mu_) = 0;  // extra bytes of a streamed reply not yet read
  KeyboardMap keymap_ QEL_GUARDED_BY(mu_);
  bool keymapStale_ QEL_GUARDED_BY(mu_) = false;
  Extensions extensions_ QEL_GUARDED_BY(mu_);
  std::map<std::string, uint32_t, std::less<>> atoms_ QEL_GUARDED_BY(mu_);
  std::map<std::string, uint8_t, std::less<>> exts_ QEL_GUARDED_BY(mu_);
  std::vector<std::pair<uint8_t, uint8_t>> held_ QEL_GUARDED_BY(mu_);
  uint32_t nextId_ QEL_GUARDED_BY(mu_) = 1;
  std::optional<uint8_t> shmOpcode_ QEL_GUARDED_BY(mu_);  // unset until first asked; 0 unusable
  std::unique_ptr<SharedSegment> segment_ QEL_GUARDED_BY(mu_);
};

// Holds the connection's lock for one whole exchange; the context bounds every wait inside it.
class QEL_SCOPED_CAPABILITY Lock {
 public:
  Lock(Conn& c, const Context& ctx) QEL_ACQUIRE(c.mutex());
  ~Lock() QEL_RELEASE();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Conn& c_;
  Context saved_;
};

// ---- set-up (pure parts exposed for tests) ----

struct DisplayName {
  std::string number;  // used as text in the socket path
  int64_t screen = 0;
};
Result<DisplayName> parseDisplay(std::string_view value);

struct Cookie {
  std::string name;
  std::string data;
};
// The first MAGIC-COOKIE record for `display` (or for any display) in the Xauthority file;
// empty when there is none.
Cookie x11Auth(const std::string& display);
Cookie x11AuthFrom(std::string_view file, const std::string& display);

// Dials the server of `displayValue` (its filesystem socket, then the abstract one, 3 s each)
// and completes the set-up exchange within 5 s.
Result<std::unique_ptr<Conn>> dialX11(const std::string& displayValue,
                                      const Context& ctx = Context::background());

// The name of an X11 error code ("Window"), or "code %d".
std::string errorName(uint8_t code);

}  // namespace qel::x11
