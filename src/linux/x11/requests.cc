// Request framing, replies matched to requests, and the core requests.
#include <sys/socket.h>

#include <algorithm>

#include "foundation/format.h"
#include "linux/x11/conn.h"

namespace qel::x11 {

namespace {

// Larger than any image the helper asks for (8192 x 8192 at 4 bytes per pixel); a length
// beyond it can only come from a broken or hostile server.
constexpr size_t kMaxReply = size_t{256} << 20;

int16_t seq_diff(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(a - b);
}

}  // namespace

std::string errorName(uint8_t code) {
  static constexpr const char* kNames[] = {
      "",         "Request",  "Value",    "Window",   "Pixmap", "Atom",
      "Cursor",   "Font",     "Match",    "Drawable", "Access", "Alloc",
      "Colormap", "GContext", "IDChoice", "Name",     "Length", "Implementation"};
  if (code < std::size(kNames)) return kNames[code];
  return fmt::sprintf("code %d", {code});
}

Error x11Error(uint8_t code, uint16_t seq) {
  return Error::with_payload(fmt::sprintf("X11 error %s on request %d", {errorName(code), seq}),
                             X11Error{code, seq});
}

Lock::Lock(Conn& c, const Context& ctx) : c_(c), lock_(c.mu_), saved_(c.ctx_) {
  c_.ctx_ = ctx;
}

Lock::~Lock() {
  c_.ctx_ = saved_;
}

void Conn::close() {
  // The descriptor itself stays open until the connection is destroyed, so another thread
  // inside a request sees a failed read or write, never a reused descriptor.
  closed_ = true;
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Error Conn::readFull(size_t n, std::string& out) {
  while (rbuf_.size() < n) {
    if (closed_) return Error::make("x11: the connection is closed");
    size_t have = rbuf_.size();
    // Read no further than needed for big packets, so they arrive without a copy.
    size_t want = std::max<size_t>(n - have, 4096);
    rbuf_.resize(have + want);
    Result<size_t> got = read_some(ctx_, fd_.get(), rbuf_.data() + have, want);
    rbuf_.resize(have + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) return Error::make(rbuf_.empty() ? "EOF" : "unexpected EOF");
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

Result<uint16_t> Conn::writeRequest(uint8_t opcode, uint8_t data, std::string_view body) {
  if (body.size() % 4 != 0) {
    return fmt::errorf("x11: request body of %d bytes is not 4-byte aligned", {body.size()});
  }
  if (body.size() + 4 > 0xFFFF * 4) {
    return fmt::errorf("x11: request body of %d bytes exceeds the protocol limit", {body.size()});
  }
  std::string req;
  req.reserve(4 + body.size());
  Writer w;
  w.u8(opcode).u8(data).u16(static_cast<uint16_t>((body.size() + 4) / 4));
  req = w.take();
  req.append(body);
  ++seq;
  if (closed_) return Error::make("x11: the connection is closed");
  if (Error e = write_all(ctx_, fd_.get(), req)) {
    // Part of the request may be on the wire: nothing after it could be framed any more.
    close();
    return e;
  }
  return seq;
}

namespace {

// What a reader does with one packet.
enum class Take { kSkip, kReply, kError };

}  // namespace

Result<Reply> Conn::readReply(uint16_t want) {
  for (;;) {
    // Peek at the header first: a packet is taken whole or not at all, so an interrupted wait
    // leaves the stream framed for the next reader.
    std::string head;
    if (Error e = readFull(32, head)) return e;
    Reader h(head);
    uint8_t kind = h.u8(0);
    if (kind >= 2) continue;  // an event: exactly 32 bytes, never selected, passed over
    uint16_t pseq = h.u16(2);
    if (kind == 0) {
      if (pseq == want) return x11Error(h.u8(1), pseq);
      if (seq_diff(pseq, want) > 0) {
        return fmt::errorf("x11: answer to request %d arrived while waiting for %d", {pseq, want});
      }
      continue;  // a stale error of an earlier request
    }
    size_t extra = size_t{h.u32(4)} * 4;
    if (extra > kMaxReply) {
      close();
      return fmt::errorf("x11: reply of %d bytes exceeds the limit", {extra + 32});
    }
    std::string body;
    if (extra > 0) {
      // Put the header back so that a cancelled wait loses nothing.
      rbuf_.insert(0, head);
      if (Error e = readFull(32 + extra, body)) return e;
    } else {
      body = std::move(head);
    }
    if (pseq == want) return Reply(std::move(body));
    if (seq_diff(pseq, want) > 0) {
      return fmt::errorf("x11: answer to request %d arrived while waiting for %d", {pseq, want});
    }
  }
}

Result<Reply> Conn::request(uint8_t opcode, uint8_t data, std::string_view body) {
  Result<uint16_t> s = writeRequest(opcode, data, body);
  if (!s.ok()) return s.error();
  return readReply(*s);
}

Error Conn::syncSince(uint16_t start) {
  Result<uint16_t> s = writeRequest(43, 0, {});
  if (!s.ok()) return s.error();
  uint16_t sync = *s;
  for (;;) {
    std::string head;
    if (Error e = readFull(32, head)) return e;
    Reader h(head);
    uint8_t kind = h.u8(0);
    if (kind >= 2) continue;
    uint16_t pseq = h.u16(2);
    if (kind == 0) {
      // An error at or after the batch's first request belongs to the batch.
      if (seq_diff(pseq, start) >= 0 && seq_diff(pseq, sync) <= 0) return x11Error(h.u8(1), pseq);
      continue;
    }
    size_t extra = size_t{h.u32(4)} * 4;
    if (extra > 0) {
      std::string skip;
      rbuf_.insert(0, head);
      if (extra > kMaxReply) {
        close();
        return fmt::errorf("x11: reply of %d bytes exceeds the limit", {extra + 32});
      }
      if (Error e = readFull(32 + extra, skip)) return e;
    }
    if (pseq == sync) return Error();
  }
}

namespace {

std::string name_body(std::string_view name) {
  Writer w;
  w.u16(static_cast<uint16_t>(name.size())).u16(0).bytes(name).pad();
  return w.take();
}

}  // namespace

Result<uint8_t> Conn::queryExtensionLocked(std::string_view name) {
  if (auto it = exts.find(name); it != exts.end()) return it->second;
  Result<Reply> r = request(98, 0, name_body(name));
  if (!r.ok()) return r.error();
  uint8_t opcode = r->u8(8) != 0 ? r->u8(9) : 0;
  exts.emplace(std::string(name), opcode);
  return opcode;
}

uint32_t Conn::atomLocked(std::string_view name) {
  if (auto it = atoms.find(name); it != atoms.end()) return it->second;
  Result<Reply> r = request(16, 0, name_body(name));
  if (!r.ok() || r->u32(8) == 0) return 0;
  atoms.emplace(std::string(name), r->u32(8));
  return r->u32(8);
}

Result<std::optional<Reply>> Conn::propertyLocked(uint32_t window, uint32_t property, uint32_t type,
                                                  uint32_t length) {
  if (property == 0) return x11Error(5, seq);
  Writer w;
  w.u32(window).u32(property).u32(type).u32(0).u32(length);
  Result<Reply> r = request(20, 0, w.data());
  if (!r.ok()) return r.error();
  if (r->u32(16) == 0) return std::optional<Reply>();
  return std::optional<Reply>(std::move(*r));
}

std::vector<uint32_t> Conn::property32Locked(uint32_t window, uint32_t property) {
  Result<std::optional<Reply>> r = propertyLocked(window, property, 0, 4096);
  if (!r.ok() || !*r || (*r)->u8(1) != 32) return {};
  const Reply& p = **r;
  size_t n = std::min<size_t>(p.u32(16), p.body().size() / 4);
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = p.u32(32 + 4 * i);
  return out;
}

std::string Conn::propertyBytesLocked(uint32_t window, uint32_t property, uint32_t type,
                                      uint32_t length) {
  Result<std::optional<Reply>> r = propertyLocked(window, property, type, length);
  if (!r.ok() || !*r || (*r)->u8(1) != 8) return {};
  const Reply& p = **r;
  size_t n = std::min<size_t>(p.u32(16), p.body().size());
  return std::string(p.body().substr(0, n));
}

Result<Tree> Conn::queryTreeLocked(uint32_t window) {
  Writer w;
  w.u32(window);
  Result<Reply> r = request(15, 0, w.data());
  if (!r.ok()) return r.error();
  Tree t{r->u32(8), r->u32(12), {}};
  size_t n = std::min<size_t>(r->u16(16), r->body().size() / 4);
  t.children.resize(n);
  for (size_t i = 0; i < n; ++i) t.children[i] = r->u32(32 + 4 * i);
  return t;
}

Result<WindowAttributes> Conn::windowAttributesLocked(uint32_t window) {
  Writer w;
  w.u32(window);
  Result<Reply> r = request(3, 0, w.data());
  if (!r.ok()) return r.error();
  return WindowAttributes{r->u32(8), r->u16(12), r->u8(26), r->u8(27) != 0};
}

Result<std::pair<uint16_t, uint16_t>> Conn::geometryLocked(uint32_t drawable) {
  Writer w;
  w.u32(drawable);
  Result<Reply> r = request(14, 0, w.data());
  if (!r.ok()) return r.error();
  return std::pair{r->u16(16), r->u16(18)};
}

Result<std::pair<int16_t, int16_t>> Conn::translateLocked(uint32_t src, uint32_t dst, int16_t x,
                                                          int16_t y) {
  Writer w;
  w.u32(src).u32(dst).i16(x).i16(y);
  Result<Reply> r = request(40, 0, w.data());
  if (!r.ok()) return r.error();
  if (r->u8(1) == 0) return Error::make("x11: windows are on different screens");
  return std::pair{r->i16(12), r->i16(14)};
}

Result<uint32_t> Conn::inputFocusLocked() {
  Result<Reply> r = request(43, 0, {});
  if (!r.ok()) return r.error();
  return r->u32(8);
}

Error Conn::setInputFocusLocked(uint32_t window) {
  Writer w;
  w.u32(window).u32(0);
  return writeRequest(42, 2, w.data()).error();
}

Error Conn::sendEventLocked(uint32_t destination, uint32_t mask, std::string_view event) {
  Writer w;
  w.u32(destination)
      .u32(mask)
      .bytes(event.substr(0, 32))
      .zeros(32 - std::min<size_t>(event.size(), 32));
  return writeRequest(25, 0, w.data()).error();
}

Error Conn::loadKeyboardMapLocked() {
  Writer w;
  w.u8(minKeycode).u8(static_cast<uint8_t>(maxKeycode - minKeycode + 1)).u16(0);
  Result<Reply> r = request(101, 0, w.data());
  if (!r.ok()) return r.error();
  keymapWidth = r->u8(1);
  size_t n = r->body().size() / 4;
  keymap.resize(n);
  for (size_t i = 0; i < n; ++i) keymap[i] = r->u32(32 + 4 * i);
  return Error();
}

Error Conn::initExtensionsLocked() {
  if (Error e = loadKeyboardMapLocked()) return e;

  if (Result<uint8_t> op = queryExtensionLocked("XTEST"); op.ok() && *op != 0) {
    xtestOpcode = *op;
    Writer w;
    w.u8(2).u8(0).u16(2);
    Result<Reply> v = request(xtestOpcode, 0, w.data());
    if (!v.ok()) {
      xtestOpcode = 0;
    } else {
      xtestMajor = v->u8(1);
      xtestMinor = static_cast<uint8_t>(v->u16(8));
      if (xtestMajor < 2) xtestOpcode = 0;
    }
  }

  if (Result<uint8_t> op = queryExtensionLocked("RANDR"); op.ok() && *op != 0) {
    Writer w;
    w.u32(1).u32(4);
    Result<Reply> v = request(*op, 0, w.data());
    if (v.ok()) {
      randrMajor = v->u32(8);
      randrMinor = v->u32(12);
      if (randrMajor != 0 && randrMinor >= 2) randrOpcode = *op;
    }
  }
  return Error();
}

}  // namespace qel::x11
