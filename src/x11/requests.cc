// Request framing, replies matched to requests, and the core requests.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/format.h"
#include "x11/conn.h"

namespace qel::x11 {

namespace {

// Larger than any image the helper asks for (8192 x 8192 at 4 bytes per pixel); a length
// beyond it can only come from a broken or hostile server.
constexpr size_t kMaxReply = size_t{256} << 20;

}  // namespace

std::string errorName(uint8_t code) {
  static constexpr const char* kNames[] = {
      "",         "Request",  "Value",    "Window",   "Pixmap", "Atom",
      "Cursor",   "Font",     "Match",    "Drawable", "Access", "Alloc",
      "Colormap", "GContext", "IDChoice", "Name",     "Length", "Implementation"};
  if (code < std::size(kNames)) return kNames[code];
  return fmt::sprintf("code %d", {code});
}

Error x11Error(uint8_t code, uint16_t seq, uint8_t major, uint16_t minor) {
  return Error::withPayload(fmt::sprintf("X11 error %s on request %d", {errorName(code), seq}),
                            X11Error{code, seq, major, minor});
}

const Error& errDifferentScreens() {
  static const Error e = Error::make("x11: windows are on different screens");
  return e;
}

// The analysis cannot follow the lock through the reference member; the declarations say
// what these do.
Lock::Lock(Conn& c, const Context& ctx) QEL_NO_THREAD_SAFETY_ANALYSIS
    : c_(c),
      saved_(Context::background()) {
  c_.mu_.lock();
  saved_ = c_.ctx_;
  c_.ctx_ = ctx;
}

Lock::~Lock() QEL_NO_THREAD_SAFETY_ANALYSIS {
  if (!c_.held_.empty()) c_.releaseHeldLocked();
  c_.ctx_ = saved_;
  c_.mu_.unlock();
}

void Conn::withShortContext(const std::function<void()>& fn) {
  // Long enough for a busy server, short enough not to hold up a shut-down.
  constexpr auto kShortWait = std::chrono::seconds(2);
  auto [ctx, cancel] = withTimeout(Context::background(), kShortWait);
  ScopedCancel end(cancel);
  Context saved = ctx_;
  ctx_ = ctx;
  fn();
  ctx_ = saved;
}

void Conn::close() {
  // The descriptor itself stays open until the connection is destroyed, so another thread
  // inside a request sees a failed read or write, never a reused descriptor.
  closed_ = true;
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Error Conn::readFull(size_t n, std::string& out) {
  if (rbuf_.size() < n) {
    // The buffer grows towards the packet's size as its bytes arrive, doubling, so that a size
    // the server only announces costs no memory, and clearing new room stays linear overall.
    // Growing and shrinking it around every read would clear the rest again each time, which
    // for a screenful of pixels costs more than reading them.
    constexpr size_t kFirstRoom = size_t{1} << 20;
    size_t have = rbuf_.size();
    size_t cap = std::max<size_t>(std::min(n, have + kFirstRoom), have + 4096);
    rbuf_.resize(cap);
    while (have < n) {
      if (have == cap) {
        cap = std::min(n, cap * 2);
        rbuf_.resize(cap);
      }
      Error err;
      if (closed_) {
        err = Error::make("x11: the connection is closed");
      } else if (Result<size_t> got = readSome(ctx_, fd_.get(), rbuf_.data() + have, cap - have);
                 !got.ok()) {
        err = got.error();
      } else if (*got == 0) {
        err = Error::make(have == 0 ? "EOF" : "unexpected EOF");
      } else {
        have += *got;
        continue;
      }
      rbuf_.resize(have);
      return err;
    }
    rbuf_.resize(have);
  }
  if (rbuf_.size() == n) {
    out.swap(rbuf_);
    rbuf_.clear();
  } else {
    out.assign(rbuf_, 0, n);
    rbuf_.erase(0, n);
  }
  return Error();
}

Error Conn::skipPending() {
  while (pending_ > 0) {
    char sink[16384];
    size_t n = std::min(pending_, sizeof sink);
    if (Error e = readBody(sink, n)) return e;
  }
  return Error();
}

Error Conn::readBody(char* to, size_t n) {
  if (n > pending_) {
    return fmt::errorf("x11: %d bytes asked of a reply with %d left", {n, pending_});
  }
  // First what came in with the head, then straight from the socket into the caller's memory.
  size_t take = std::min(n, rbuf_.size());
  std::memcpy(to, rbuf_.data(), take);
  rbuf_.erase(0, take);
  pending_ -= take;
  for (size_t have = take; have < n;) {
    if (closed_) return Error::make("x11: the connection is closed");
    Result<size_t> got = readSome(ctx_, fd_.get(), to + have, n - have);
    if (!got.ok()) return got.error();
    if (*got == 0) return Error::make("unexpected EOF");
    have += *got;
    pending_ -= *got;
  }
  return Error();
}

namespace {

// A send that carries `fd` as SCM_RIGHTS ancillary data with its bytes.
ssize_t sendWithFd(int sock, const char* data, size_t n, int fd, int flags) {
  iovec iov{const_cast<char*>(data), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  return ::sendmsg(sock, &msg, flags);
}

}  // namespace

Error Conn::writeAll(std::string_view data, size_t& written, int fd) {
  written = 0;
  while (written < data.size()) {
    if (Error e = waitReady(ctx_, fd_.get(), POLLOUT)) return e;
    // MSG_DONTWAIT: a send larger than the free buffer space comes back partial instead of
    // blocking past the context.
    const char* from = data.data() + written;
    size_t n = data.size() - written;
    ssize_t sent = fd >= 0 ? sendWithFd(fd_.get(), from, n, fd, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::send(fd_.get(), from, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysError("write", errno);
    }
    // The descriptor went with the first bytes that went out.
    if (sent > 0) fd = -1;
    written += static_cast<size_t>(sent);
  }
  return Error();
}

Result<uint16_t> Conn::writeRequest(uint8_t opcode, uint8_t data, std::string_view body, int fd) {
  if (body.size() % 4 != 0) {
    return fmt::errorf("x11: request body of %d bytes is not 4-byte aligned", {body.size()});
  }
  if (body.size() + 4 > 0xFFFF * 4) {
    return fmt::errorf("x11: request body of %d bytes exceeds the protocol limit", {body.size()});
  }
  if (closed_) return Error::make("x11: the connection is closed");
  // A context that has already ended sends nothing: the stream and the count stay as they
  // were, and the connection stays usable for the next caller.
  if (Error e = ctx_.err()) return e;
  std::string req;
  req.reserve(4 + body.size());
  Writer w;
  w.u8(opcode).u8(data).u16(static_cast<uint16_t>((body.size() + 4) / 4));
  req = w.take();
  req.append(body);
  size_t written = 0;
  Error e = writeAll(req, written, fd);
  if (e && written > 0) {
    // Part of the request is on the wire. The rest follows on a short context of its own, so
    // that the stream stays framed and the connection usable (for the releases of keys pressed
    // so far, among others); only a server that takes nothing more closes it.
    withShortContext([&]() QEL_REQUIRES(mu_) {
      size_t more = 0;
      e = writeAll(std::string_view(req).substr(written), more);
    });
    if (e) {
      ++sent_;
      close();
    }
  }
  if (e) return e;
  return static_cast<uint16_t>(++sent_);
}

void Conn::noteEvent(const PacketHead& p, std::string_view packet) {
  // MappingNotify: byte 4 says what changed, 0 the modifiers, 1 the keyboard, 2 the pointer
  // buttons, which the keyboard map does not hold.
  if (p.type != kMappingNotify || packet.size() < 32) return;
  if (packet[4] == 0 || packet[4] == 1) keymapStale_ = true;
}

Result<std::pair<PacketHead, std::string>> Conn::readPacket() {
  // What a streamed reply's reader left unread is passed over first.
  if (Error e = skipPending()) return e;
  // Take a packet whole or not at all, so an interrupted wait leaves the stream framed for
  // the next reader.
  std::string head;
  if (Error e = readFull(32, head)) return e;
  PacketHead p = framePacket(head);
  if (p.kind == PacketHead::Kind::kEvent) noteEvent(p, head);
  if (p.kind == PacketHead::Kind::kEvent && p.extra == 0) return std::pair{p, std::move(head)};
  if (p.kind == PacketHead::Kind::kError) return std::pair{p, std::move(head)};
  if (p.extra > kMaxReply) {
    close();
    return fmt::errorf("x11: reply of %d bytes exceeds the limit", {p.extra + 32});
  }
  if (p.extra == 0) return std::pair{p, std::move(head)};
  // Put the header back so that a cancelled wait loses nothing.
  rbuf_.insert(0, head);
  std::string whole;
  if (Error e = readFull(p.total(), whole)) return e;
  return std::pair{p, std::move(whole)};
}

Result<Reply> Conn::readReply(uint16_t wantWire) {
  return readReplyOrHead(wantWire, false);
}

Result<Reply> Conn::readReplyHead(uint16_t wantWire) {
  return readReplyOrHead(wantWire, true);
}

Result<Reply> Conn::readReplyOrHead(uint16_t wantWire, bool headOnly) {
  uint64_t want = widen(wantWire);
  for (;;) {
    if (headOnly) {
      // Events, errors and replies without extra data come whole; a reply with extra data
      // stops after its head when it is the one awaited.
      if (Error e = skipPending()) return e;
      std::string head;
      if (Error e = readFull(32, head)) return e;
      PacketHead p = framePacket(head);
      bool mine = p.kind == PacketHead::Kind::kReply && widen(p.seq) == want;
      if (mine && p.extra > kMaxReply) {
        close();
        return fmt::errorf("x11: reply of %d bytes exceeds the limit", {p.extra + 32});
      }
      if (mine) {
        pending_ = static_cast<size_t>(p.extra);
        return Reply(std::move(head));
      }
      rbuf_.insert(0, head);
    }
    Result<std::pair<PacketHead, std::string>> r = readPacket();
    if (!r.ok()) return r.error();
    auto& [p, bytes] = *r;
    if (p.kind == PacketHead::Kind::kEvent) continue;  // never selected: passed over
    uint64_t got = widen(p.seq);
    if (got > want) {
      return fmt::errorf("x11: answer to request %d arrived while waiting for %d",
                         {p.seq, wantWire});
    }
    if (got < want) continue;  // a stale answer to an earlier request
    if (p.kind == PacketHead::Kind::kError) {
      ErrorPacket e = ErrorPacket::parse(bytes);
      return x11Error(e.code, e.seq, e.majorOpcode, e.minorOpcode);
    }
    return Reply(std::move(bytes));
  }
}

Result<Reply> Conn::request(uint8_t opcode, uint8_t data, std::string_view body) {
  Result<uint16_t> s = writeRequest(opcode, data, body);
  if (!s.ok()) return s.error();
  return readReply(*s);
}

Error Conn::syncSince(uint16_t startWire) {
  uint64_t start = widen(startWire);
  Result<uint16_t> s = send(proto::GetInputFocus{}.encode());
  if (!s.ok()) return s.error();
  uint64_t sync = sent_;
  for (;;) {
    Result<std::pair<PacketHead, std::string>> r = readPacket();
    if (!r.ok()) return r.error();
    auto& [p, bytes] = *r;
    if (p.kind == PacketHead::Kind::kEvent) continue;
    uint64_t got = widen(p.seq);
    if (p.kind == PacketHead::Kind::kError) {
      // An error at or after the batch's first request belongs to the batch.
      if (got >= start && got <= sync) {
        ErrorPacket e = ErrorPacket::parse(bytes);
        return x11Error(e.code, e.seq, e.majorOpcode, e.minorOpcode);
      }
      continue;
    }
    if (got == sync) return Error();
  }
}

Result<uint16_t> Conn::fakeInputLocked(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  if (extensions_.xtestOpcode == 0) return Error::make("x11: the XTEST extension is unavailable");
  Result<uint16_t> s = send(proto::XTestFakeInput{extensions_.xtestOpcode, type, detail,
                                                  proto::kCurrentTime, setup_.root, x, y}
                                .encode());
  if (!s.ok()) return s;
  if (type == kKeyPress || type == kButtonPress) {
    held_.emplace_back(type, detail);
  } else if (type == kKeyRelease || type == kButtonRelease) {
    auto pressed = std::make_pair(static_cast<uint8_t>(type - 1), detail);
    if (auto it = std::find(held_.rbegin(), held_.rend(), pressed); it != held_.rend()) {
      held_.erase(std::next(it).base());
    }
  }
  return s;
}

void Conn::releaseHeldLocked() {
  std::vector<std::pair<uint8_t, uint8_t>> held;
  held.swap(held_);
  withShortContext([&]() QEL_REQUIRES(mu_) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      auto release = static_cast<uint8_t>(it->first + 1);
      if (!fakeInputLocked(release, it->second, 0, 0).ok()) break;
    }
    (void)syncSince(seq());
  });
}

void Conn::settleLocked() {
  withShortContext([&]() QEL_REQUIRES(mu_) { (void)syncSince(seq()); });
}

Result<uint8_t> Conn::queryExtensionLocked(std::string_view name) {
  if (auto it = exts_.find(name); it != exts_.end()) return it->second;
  Result<proto::QueryExtensionReply> r = call(proto::QueryExtension{name});
  if (!r.ok()) return r.error();
  uint8_t opcode = r->present ? r->majorOpcode : 0;
  exts_.emplace(std::string(name), opcode);
  return opcode;
}

Result<uint32_t> Conn::atomLocked(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  Result<proto::InternAtomReply> r = call(proto::InternAtom{name});
  if (!r.ok()) {
    if (asX11Error(r.error())) return uint32_t{0};  // refused: reads of it find nothing
    return r.error();
  }
  if (r->atom == 0) return uint32_t{0};
  atoms_.emplace(std::string(name), r->atom);
  return r->atom;
}

Result<std::optional<Reply>> Conn::propertyLocked(uint32_t window, uint32_t property, uint32_t type,
                                                  uint32_t length) {
  if (property == 0) return x11Error(5, seq(), proto::kGetProperty);
  Result<Reply> r = request(proto::GetProperty{window, property, type, 0, length}.encode());
  if (!r.ok()) return r.error();
  if (proto::GetPropertyReply::parse(*r).length == 0) return std::optional<Reply>();
  return std::optional<Reply>(std::move(*r));
}

Result<std::vector<uint32_t>> Conn::property32Locked(uint32_t window, uint32_t property) {
  Result<std::optional<Reply>> r = propertyLocked(window, property, proto::kAnyPropertyType, 4096);
  if (!r.ok()) {
    if (asX11Error(r.error())) return std::vector<uint32_t>{};
    return r.error();
  }
  if (!*r) return std::vector<uint32_t>{};
  proto::GetPropertyReply p = proto::GetPropertyReply::parse(**r);
  if (p.format != 32) return std::vector<uint32_t>{};
  return Reader(p.value).u32s(0, p.length);
}

Result<std::string> Conn::propertyBytesLocked(uint32_t window, uint32_t property, uint32_t type,
                                              uint32_t length) {
  Result<std::optional<Reply>> r = propertyLocked(window, property, type, length);
  if (!r.ok()) {
    if (asX11Error(r.error())) return std::string();
    return r.error();
  }
  if (!*r) return std::string();
  proto::GetPropertyReply p = proto::GetPropertyReply::parse(**r);
  if (p.format != 8) return std::string();
  return std::string(p.value.substr(0, std::min<size_t>(p.length, p.value.size())));
}

Result<Tree> Conn::queryTreeLocked(uint32_t window) {
  return call(proto::QueryTree{window});
}

Result<WindowAttributes> Conn::windowAttributesLocked(uint32_t window) {
  return call(proto::GetWindowAttributes{window});
}

Result<std::pair<uint16_t, uint16_t>> Conn::geometryLocked(uint32_t drawable) {
  Result<proto::GetGeometryReply> r = call(proto::GetGeometry{drawable});
  if (!r.ok()) return r.error();
  return std::pair{r->width, r->height};
}

Result<std::pair<int16_t, int16_t>> Conn::translateLocked(uint32_t src, uint32_t dst, int16_t x,
                                                          int16_t y) {
  Result<proto::TranslateCoordinatesReply> r = call(proto::TranslateCoordinates{src, dst, x, y});
  if (!r.ok()) return r.error();
  if (!r->sameScreen) return errDifferentScreens();
  return std::pair{r->x, r->y};
}

Result<uint32_t> Conn::inputFocusLocked() {
  Result<proto::GetInputFocusReply> r = call(proto::GetInputFocus{});
  if (!r.ok()) return r.error();
  return r->focus;
}

Error Conn::setInputFocusLocked(uint32_t window) {
  return send(proto::SetInputFocus{proto::kRevertToParent, window}.encode()).error();
}

Error Conn::sendEventLocked(uint32_t destination, uint32_t mask, std::string_view event) {
  return send(proto::SendEvent{false, destination, mask, event}.encode()).error();
}

Error Conn::loadKeyboardMapLocked() {
  uint8_t first = setup_.minKeycode, last = setup_.maxKeycode;
  Result<proto::GetKeyboardMappingReply> r =
      call(proto::GetKeyboardMapping{first, static_cast<uint8_t>(last - first + 1)});
  if (!r.ok()) return r.error();
  keymap_ = KeyboardMap{first, last, r->keysymsPerKeycode, std::move(r->keysyms)};
  // A MappingNotify read while waiting came before the reply, so the reply already reflects
  // the change it announced.
  keymapStale_ = false;
  return Error();
}

Result<const KeyboardMap*> Conn::currentKeymapLocked() {
  if (keymapStale_) {
    if (Error e = loadKeyboardMapLocked()) return e;
  }
  return &keymap_;
}

Error Conn::initExtensionsLocked() {
  if (Error e = loadKeyboardMapLocked()) return e;

  Extensions& x = extensions_;
  if (Result<uint8_t> op = queryExtensionLocked("XTEST"); op.ok() && *op != 0) {
    x.xtestOpcode = *op;
    Result<proto::XTestGetVersionReply> v = call(proto::XTestGetVersion{x.xtestOpcode});
    if (!v.ok()) {
      x.xtestOpcode = 0;
    } else {
      x.xtestMajor = v->majorVersion;
      x.xtestMinor = static_cast<uint8_t>(v->minorVersion);
      if (x.xtestMajor < 2) x.xtestOpcode = 0;
    }
  }

  if (Result<uint8_t> op = queryExtensionLocked("RANDR"); op.ok() && *op != 0) {
    Result<proto::RRQueryVersionReply> v = call(proto::RRQueryVersion{*op});
    if (v.ok()) {
      x.randrMajor = v->majorVersion;
      x.randrMinor = v->minorVersion;
      if (x.randrMajor != 0 && x.randrMinor >= 2) x.randrOpcode = *op;
    }
  }
  return Error();
}

}  // namespace qel::x11
