#include "linux/x11/clipboard.h"

#include <poll.h>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/x11/keyboard.h"

namespace qel::x11 {

using contract::helper_error;
namespace code = contract::code;

namespace {

constexpr uint32_t kChunkUnits = 65536;              // 256 KiB per GetProperty
constexpr size_t kMaxPacketExtra = size_t{1} << 24;  // 16 MiB
constexpr size_t kMaxQueuedPackets = 16;

}  // namespace

const Error& errClipboardClosed() {
  static const Error e = Error::make("the X11 clipboard connection is closed");
  return e;
}

std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  for (uint32_t cp : codepoints(s)) out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  return out;
}

std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  for (char ch : s) out += utf8(static_cast<unsigned char>(ch));
  return out;
}

Error clipboardProbeLocked(Conn& c) {
  uint32_t clipboard = c.atomLocked("CLIPBOARD");
  if (clipboard == 0) return Error::make("x11: the CLIPBOARD atom is unavailable");
  return c.request(23, 0, Writer().u32(clipboard).data()).error();
}

Result<std::unique_ptr<Clipboard>> Clipboard::New(std::unique_ptr<Conn> conn,
                                                  std::chrono::milliseconds get_timeout) {
  std::unique_ptr<Clipboard> c(new Clipboard(std::move(conn)));
  c->get_timeout_ = get_timeout;
  Conn& x = *c->conn_;
  Atoms& a = c->atoms_;
  {
    auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(5));
    ScopedCancel end(cancel);
    Lock lock(x, ctx);
    a.clipboard = x.atomLocked("CLIPBOARD");
    a.utf8 = x.atomLocked("UTF8_STRING");
    a.str = x.atomLocked("STRING");
    a.text = x.atomLocked("TEXT");
    a.targets = x.atomLocked("TARGETS");
    a.atom = x.atomLocked("ATOM");
    a.incr = x.atomLocked("INCR");
    a.property = x.atomLocked("QEL_CLIPBOARD");
    if (a.clipboard == 0 || a.utf8 == 0 || a.property == 0) {
      return Error::make("x11 clipboard: the server refused the selection atoms");
    }
    c->max_property_bytes_ = x.maxRequestLen > 64 ? x.maxRequestLen - 32 : 204800;
    c->win_ = x.resourceBase | 1;
    Writer w;
    w.u32(c->win_).u32(x.root).i16(0).i16(0).u16(1).u16(1).u16(1).u16(0).u32(0).u32(0);
    Result<uint16_t> created = x.writeRequest(1, 0, w.data());
    Error err = created.ok() ? x.syncSince(0) : created.error();
    if (err) return fmt::errorf("x11 clipboard: create window: %w", {err});
  }
  auto [done_ctx, cancel_done] = with_cancel(Context::background());
  c->done_ctx_ = done_ctx;
  c->cancel_done_ = cancel_done;
  Clipboard* self = c.get();
  c->reader_ = std::thread([self] { self->readLoop(); });
  c->loop_ = std::thread([self] { self->run(); });
  return c;
}

Clipboard::~Clipboard() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (loop_.joinable()) loop_.join();
}

void Clipboard::Close() {
  std::call_once(close_once_, [&] {
    done_.raise();
    cancel_done_();
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
    conn_->close();
  });
}

// ---- callers ----

Error Clipboard::Set(const Context& ctx, const std::string& text) {
  if (text.size() > max_property_bytes_) {
    return helper_error(code::kUnsupported,
                        fmt::sprintf("clipboard text is %d bytes and does not fit one X11 "
                                     "ChangeProperty (%d bytes); an INCR transfer is not "
                                     "implemented",
                                     {text.size(), max_property_bytes_}));
  }
  return roundTrip(ctx, Command{true, text, nullptr}).error();
}

Result<std::string> Clipboard::Get(const Context& ctx) {
  return roundTrip(ctx, Command{false, "", nullptr});
}

Result<std::string> Clipboard::roundTrip(const Context& ctx, Command cmd) {
  auto resp = std::make_shared<Response>();
  cmd.resp = resp;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || done_.raised()) return errClipboardClosed();
    cmds_.push_back(std::move(cmd));
  }
  cv_.notify_all();
  pollfd p[3] = {{resp->ready.fd(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}, {done_.fd(), POLLIN, 0}};
  for (;;) {
    if (resp->ready.raised()) {
      if (resp->err) return resp->err;
      return std::move(resp->text);
    }
    if (Error e = ctx.err()) {
      // Not yet taken by the loop: withdraw it; taken: it runs to its end, its answer dropped.
      std::lock_guard lock(mu_);
      for (auto it = cmds_.begin(); it != cmds_.end(); ++it) {
        if (it->resp == resp) {
          cmds_.erase(it);
          break;
        }
      }
      return e;
    }
    if (done_.raised()) return errClipboardClosed();
    if (::poll(p, 3, ctx.poll_timeout_ms()) < 0 && errno != EINTR) return sys_error("poll", errno);
  }
}

void Clipboard::answer(const std::shared_ptr<Response>& r, std::string text, Error err) {
  r->text = std::move(text);
  r->err = std::move(err);
  r->ready.raise();
}

// ---- the reader ----

void Clipboard::readLoop() {
  std::string buf;
  auto fill = [&](size_t n) -> bool {
    while (buf.size() < n) {
      char chunk[65536];
      Result<size_t> got = read_some(done_ctx_, conn_->fd(), chunk, sizeof chunk);
      if (!got.ok() || *got == 0) return false;
      buf.append(chunk, *got);
    }
    return true;
  };
  for (;;) {
    if (!fill(32)) break;
    Reader h(buf);
    uint8_t type = h.u8(0) & 0x7F;
    size_t total = 32;
    if (type == 1 || type == 35) {
      size_t extra = size_t{h.u32(4)} * 4;
      if (extra > kMaxPacketExtra) break;  // implausible reply length
      total += extra;
    }
    if (!fill(total)) break;
    std::string packet = buf.substr(0, total);
    buf.erase(0, total);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return packets_.size() < kMaxQueuedPackets || done_.raised(); });
    if (done_.raised()) break;
    packets_.push_back(std::move(packet));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  reader_stopped_ = true;
  cv_.notify_all();
}

// ---- the loop ----

void Clipboard::run() {
  for (;;) {
    std::optional<Command> cmd;
    std::optional<std::string> packet;
    bool timed_out = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] {
        return done_.raised() || !cmds_.empty() || !packets_.empty() || reader_stopped_;
      };
      if (deadline_) {
        if (!cv_.wait_until(lock, *deadline_, ready)) timed_out = true;
      } else {
        cv_.wait(lock, ready);
      }
      if (done_.raised()) break;
      if (!timed_out) {
        if (!packets_.empty()) {
          packet = std::move(packets_.front());
          packets_.pop_front();
          cv_.notify_all();  // room for the reader
        } else if (!cmds_.empty()) {
          cmd = std::move(cmds_.front());
          cmds_.pop_front();
        } else if (reader_stopped_) {
          break;
        }
      }
    }
    if (timed_out) {
      deadline_.reset();
      failPending(helper_error(code::kTimeout,
                               fmt::sprintf("the clipboard owner did not answer within %s",
                                            {fmt::sprintf("%gs", {get_timeout_.count() / 1e3})})));
    } else if (packet) {
      handlePacket(*packet);
    } else if (cmd) {
      if (cmd->write) {
        setText(*cmd);
      } else {
        beginGet(*cmd);
      }
    }
  }
  std::deque<Command> orphans;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    orphans.swap(cmds_);
  }
  failPending(errClipboardClosed());
  for (Command& c : orphans) answer(c.resp, "", errClipboardClosed());
}

void Clipboard::failPending(const Error& err) {
  deadline_.reset();
  if (!pending_) return;
  std::shared_ptr<Response> resp = std::move(pending_->resp);
  pending_.reset();
  answer(resp, "", err);
}

void Clipboard::armTimeout() {
  deadline_ = std::chrono::steady_clock::now() + get_timeout_;
}

void Clipboard::handlePacket(const std::string& bytes) {
  Reader p(bytes);
  switch (p.u8(0) & 0x7F) {
    case 0:
      if (pending_ && p.u16(2) == pending_->seq) failPending(x11Error(p.u8(1), p.u16(2)));
      break;
    case 1:
      if (pending_ && p.u16(2) == pending_->seq) handlePropertyReply(p);
      break;
    case 29:  // SelectionClear: another client owns CLIPBOARD now
      owner_ = false;
      text_.clear();
      break;
    case 30:
      handleSelectionRequest(p);
      break;
    case 31:
      handleSelectionNotify(p);
      break;
    default:
      break;
  }
}

void Clipboard::setText(Command& cmd) {
  Result<uint16_t> r =
      conn_->writeRequest(22, 0, Writer().u32(win_).u32(atoms_.clipboard).u32(0).data());
  if (!r.ok()) {
    answer(cmd.resp, "", r.error());
    return;
  }
  owner_ = true;
  text_ = cmd.text;
  answer(cmd.resp, "", Error());
}

void Clipboard::handleSelectionRequest(const Reader& p) {
  uint32_t requestor = p.u32(12), selection = p.u32(16), target = p.u32(20), property = p.u32(24);
  if (property == 0) property = target;  // old-style requestors
  uint32_t served = 0;
  if (selection == atoms_.clipboard && owner_) {
    std::string data;
    uint32_t type = 0;
    uint8_t format = 8;
    if (target == atoms_.targets) {
      Writer w;
      w.u32(atoms_.targets).u32(atoms_.utf8).u32(atoms_.str).u32(atoms_.text);
      data = w.take();
      type = atoms_.atom;
      format = 32;
    } else if (target == atoms_.utf8 || target == atoms_.text) {
      data = text_;
      type = target;
    } else if (target == atoms_.str) {
      data = utf8ToLatin1(text_);
      type = atoms_.str;
    }
    if (type != 0 && data.size() <= max_property_bytes_) {
      Writer w;
      w.u32(requestor).u32(property).u32(type).u8(format).zeros(3);
      w.u32(static_cast<uint32_t>(format == 32 ? data.size() / 4 : data.size()));
      w.bytes(data).pad();
      if (conn_->writeRequest(18, 0, w.data()).ok()) served = property;
    }
  }
  Writer ev;
  ev.u8(31).u8(0).u16(0).u32(0).u32(requestor).u32(selection).u32(target).u32(served).zeros(8);
  (void)conn_->writeRequest(25, 0, Writer().u32(requestor).u32(0).bytes(ev.data()).data());
}

void Clipboard::beginGet(Command& cmd) {
  if (pending_) {
    answer(cmd.resp, "",
           helper_error(code::kUnsupported, "another clipboard read is already in progress"));
    return;
  }
  if (owner_) {
    answer(cmd.resp, text_, Error());
    return;
  }
  pending_ = Pending{cmd.resp, atoms_.utf8, atoms_.property, 0, 0, {}};
  if (Error e = convertSelection()) failPending(e);
}

Error Clipboard::convertSelection() {
  Writer w;
  w.u32(win_).u32(atoms_.clipboard).u32(pending_->target).u32(atoms_.property).u32(0);
  Result<uint16_t> seq = conn_->writeRequest(24, 0, w.data());
  if (!seq.ok()) return seq.error();
  pending_->seq = *seq;
  pending_->property = atoms_.property;
  armTimeout();
  return Error();
}

void Clipboard::handleSelectionNotify(const Reader& p) {
  if (!pending_ || p.u32(8) != win_ || p.u32(12) != atoms_.clipboard) return;
  uint32_t property = p.u32(20);
  if (property != 0) {
    pending_->property = property;
    pending_->offset = 0;
    readPropertyChunk();
  } else if (pending_->target == atoms_.utf8) {
    pending_->target = atoms_.str;
    if (Error e = convertSelection()) failPending(e);
  } else {
    failPending(helper_error(code::kInvalidTarget,
                             "the clipboard owner offers neither a UTF8_STRING nor a STRING "
                             "target"));
  }
}

void Clipboard::readPropertyChunk() {
  Writer w;
  w.u32(win_).u32(pending_->property).u32(0).u32(pending_->offset).u32(kChunkUnits);
  Result<uint16_t> seq = conn_->writeRequest(20, 0, w.data());
  if (!seq.ok()) {
    failPending(seq.error());
    return;
  }
  pending_->seq = *seq;
  armTimeout();
}

void Clipboard::handlePropertyReply(const Reader& p) {
  uint8_t format = p.u8(1);
  uint32_t type = p.u32(8), after = p.u32(12), length = p.u32(16);
  if (type == atoms_.incr && type != 0) {
    failPending(helper_error(code::kUnsupported,
                             "the clipboard owner uses an INCR (incremental) transfer, which "
                             "this helper does not implement"));
    return;
  }
  if (format != 8) {
    failPending(helper_error(
        code::kInvalidTarget,
        fmt::sprintf("the clipboard property carries %d-bit values; text is 8-bit", {format})));
    return;
  }
  size_t carried = p.size() > 32 ? p.size() - 32 : 0;
  size_t n = std::min<size_t>(length, carried);
  pending_->buf.append(p.data().substr(32, n));
  if (pending_->buf.size() > kMaxClipboardRead) {
    failPending(helper_error(code::kUnsupported, fmt::sprintf("the clipboard text exceeds %d bytes",
                                                              {kMaxClipboardRead})));
    return;
  }
  if (after != 0) {
    pending_->offset += static_cast<uint32_t>((n + 3) / 4);
    readPropertyChunk();
    return;
  }
  finishGet(type);
}

void Clipboard::finishGet(uint32_t type) {
  deadline_.reset();
  if (pending_->property != 0) {
    (void)conn_->writeRequest(19, 0, Writer().u32(win_).u32(pending_->property).data());
  }
  std::string text = type == atoms_.str ? latin1ToUTF8(pending_->buf) : std::move(pending_->buf);
  std::shared_ptr<Response> resp = std::move(pending_->resp);
  pending_.reset();
  answer(resp, std::move(text), Error());
}

}  // namespace qel::x11
