#include "linux/x11/clipboard.h"

#include <poll.h>

#include <algorithm>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/x11/keyboard.h"
#include "x11/protocol.h"

namespace qel::x11::provider {

using contract::helperError;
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

Result<uint16_t> sendClipboardProbeLocked(Conn& c) {
  Result<uint32_t> clipboard = c.atomLocked("CLIPBOARD");
  if (!clipboard.ok()) return clipboard.error();
  if (*clipboard == 0) return Error::make("x11: the CLIPBOARD atom is unavailable");
  return c.send(proto::GetSelectionOwner{*clipboard}.encode());
}

Error clipboardProbeAnswerLocked(Conn& c, const Result<uint16_t>& sent) {
  if (!sent.ok()) return sent.error();
  return c.answerTo<proto::GetSelectionOwner>(*sent).error();
}

Result<std::unique_ptr<Clipboard>> Clipboard::New(std::unique_ptr<Conn> conn,
                                                  std::chrono::milliseconds getTimeout) {
  std::unique_ptr<Clipboard> c(new Clipboard(std::move(conn)));
  c->getTimeout_ = getTimeout;
  Conn& x = *c->conn_;
  Atoms& a = c->atoms_;
  {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(5));
    ScopedCancel end(cancel);
    Lock lock(x, ctx);
    std::pair<uint32_t*, const char*> wanted[] = {{&a.clipboard, "CLIPBOARD"},
                                                  {&a.utf8, "UTF8_STRING"},
                                                  {&a.str, "STRING"},
                                                  {&a.text, "TEXT"},
                                                  {&a.targets, "TARGETS"},
                                                  {&a.atom, "ATOM"},
                                                  {&a.incr, "INCR"},
                                                  {&a.properties[0], "QEL_CLIPBOARD"},
                                                  {&a.stamp, "QEL_CLIPBOARD_TIME"},
                                                  {&a.properties[1], "QEL_CLIPBOARD_1"},
                                                  {&a.properties[2], "QEL_CLIPBOARD_2"},
                                                  {&a.properties[3], "QEL_CLIPBOARD_3"}};
    for (auto [slot, name] : wanted) {
      Result<uint32_t> atom = x.atomLocked(name);
      if (!atom.ok()) return fmt::errorf("x11 clipboard: intern %s: %w", {name, atom.error()});
      *slot = *atom;
    }
    if (a.clipboard == 0 || a.utf8 == 0 || a.str == 0 || a.stamp == 0 ||
        std::count(std::begin(a.properties), std::end(a.properties), 0u) != 0) {
      return Error::make("x11 clipboard: the server refused the selection atoms");
    }
    c->maxPropertyBytes_ = x.setup().maxRequestLen > 64 ? x.setup().maxRequestLen - 32 : 204800;
    c->win_ = x.setup().resourceBase | 1;
    proto::CreateWindow create;
    create.window = c->win_;
    create.parent = x.setup().root;
    create.borderWidth = 1;
    // PropertyNotify on its own window gives the server time that each conversion carries.
    create.eventMask = proto::kPropertyChangeMask;
    Result<uint16_t> created = x.send(create.encode());
    Error err = created.ok() ? x.syncSince(*created) : created.error();
    if (err) return fmt::errorf("x11 clipboard: create window: %w", {err});
  }
  auto [doneCtx, cancelDone] = withCancel(Context::background());
  c->doneCtx_ = doneCtx;
  c->cancelDone_ = cancelDone;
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
  std::call_once(closeOnce_, [&] {
    done_.raise();
    cancelDone_();
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
    conn_->close();
  });
}

// ---- callers ----

Error Clipboard::Set(const Context& ctx, const std::string& text) {
  if (text.size() > maxPropertyBytes_) {
    return helperError(code::kUnsupported,
                       fmt::sprintf("clipboard text is %d bytes and does not fit one X11 "
                                    "ChangeProperty (%d bytes); an INCR transfer is not "
                                    "implemented",
                                    {text.size(), maxPropertyBytes_}));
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
    if (::poll(p, 3, ctx.pollTimeoutMs()) < 0 && errno != EINTR) return sysError("poll", errno);
  }
}

Result<uint16_t> Clipboard::send(const Encoded& req) {
  // The loop is the connection's only writer; the lock states that contract, uncontended.
  Lock lock(*conn_, doneCtx_);
  Result<uint16_t> seq = conn_->send(req);
  sent_ = conn_->lastSequence();
  return seq;
}

uint64_t Clipboard::widen(uint16_t wire) {
  Lock lock(*conn_, doneCtx_);
  return conn_->widen(wire);
}

void Clipboard::answer(const std::shared_ptr<Response>& r, std::string text, Error err) {
  r->text = std::move(text);
  r->err = std::move(err);
  r->ready.raise();
}

Error Clipboard::tooLong() {
  return helperError(code::kUnsupported,
                     fmt::sprintf("the clipboard text exceeds %d bytes", {kMaxClipboardRead}));
}

// ---- the reader ----

void Clipboard::readLoop() {
  // Reads straight into the packet being framed, so a 256 KiB property reply is read in a few
  // large reads and copied once; bytes read past a packet's end start the next one.
  std::string next;
  auto fill = [&](std::string& s, size_t n) -> bool {
    size_t have = s.size();
    if (have >= n) return true;
    // Sized once per packet: growing the string again after each read would clear the rest
    // of a 256 KiB reply as many times as the socket hands it over in parts.
    s.resize(std::max(n, have + 4096));
    while (have < n) {
      Result<size_t> got = readSome(doneCtx_, conn_->fd(), s.data() + have, s.size() - have);
      if (!got.ok() || *got == 0) return false;
      have += *got;
    }
    s.resize(have);
    return true;
  };
  for (;;) {
    std::string packet = std::move(next);
    next.clear();
    if (!fill(packet, 32)) break;
    PacketHead head = framePacket(std::string_view(packet).substr(0, 32));
    if (head.extra > kMaxPacketExtra) break;  // implausible reply length
    size_t total = head.total();
    if (!fill(packet, total)) break;
    if (packet.size() > total) {
      next.assign(packet, total);
      packet.resize(total);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return packets_.size() < kMaxQueuedPackets || done_.raised(); });
    if (done_.raised()) break;
    packets_.push_back(std::move(packet));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  readerStopped_ = true;
  cv_.notify_all();
}

// ---- the loop ----

void Clipboard::run() {
  for (;;) {
    std::optional<Command> cmd;
    std::optional<std::string> packet;
    bool timedOut = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] {
        return done_.raised() || !cmds_.empty() || !packets_.empty() || readerStopped_;
      };
      if (deadline_) {
        if (!cv_.wait_until(lock, *deadline_, ready)) timedOut = true;
      } else {
        cv_.wait(lock, ready);
      }
      if (done_.raised()) break;
      if (!timedOut) {
        if (!packets_.empty()) {
          packet = std::move(packets_.front());
          packets_.pop_front();
          cv_.notify_all();  // room for the reader
        } else if (!cmds_.empty()) {
          cmd = std::move(cmds_.front());
          cmds_.pop_front();
        } else if (readerStopped_) {
          break;
        }
      }
    }
    if (timedOut) {
      deadline_.reset();
      failPending(helperError(code::kTimeout,
                              fmt::sprintf("the clipboard owner did not answer within %s",
                                           {fmt::sprintf("%gs", {getTimeout_.count() / 1e3})})));
    } else if (packet) {
      handlePacket(std::move(*packet));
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
  Pending& p = *pending_;
  if (p.stage == Pending::Stage::kConverting || (p.stage == Pending::Stage::kReading && p.incr)) {
    // Its owner may still answer, or (INCR) go on writing: into a property kept aside.
    abandoned_.push_back(Conversion{p.time, p.target, p.property});
  } else if (p.stage == Pending::Stage::kReading) {
    // The owner is done with it: its data must not be taken for a later read's.
    (void)send(proto::DeleteProperty{win_, p.property}.encode());
  }
  std::shared_ptr<Response> resp = std::move(p.resp);
  pending_.reset();
  answer(resp, "", err);
}

void Clipboard::armTimeout() {
  deadline_ = std::chrono::steady_clock::now() + getTimeout_;
}

void Clipboard::handlePacket(std::string bytes) {
  PacketHead head = framePacket(bytes);
  bool ours = pending_ && widen(head.seq) == pending_->seq;
  switch (head.kind) {
    case PacketHead::Kind::kError:
      if (ours) {
        // A request that failed has nothing to answer it later.
        if (pending_->stage == Pending::Stage::kConverting) {
          pending_->stage = Pending::Stage::kRefused;
        }
        ErrorPacket e = ErrorPacket::parse(bytes);
        failPending(x11Error(e.code, e.seq, e.majorOpcode, e.minorOpcode));
      }
      return;
    case PacketHead::Kind::kReply:
      if (ours) handlePropertyReply(Reply(std::move(bytes)));
      return;
    case PacketHead::Kind::kEvent:
      break;
  }
  switch (head.type) {
    case kSelectionClear:  // another client owns CLIPBOARD now
      owner_ = false;
      text_.clear();
      break;
    case kSelectionRequest:
      handleSelectionRequest(proto::SelectionRequestEvent::parse(bytes));
      break;
    case kSelectionNotify:
      handleSelectionNotify(proto::SelectionNotifyEvent::parse(bytes));
      break;
    case kPropertyNotify:
      handlePropertyNotify(head.seq, proto::PropertyNotifyEvent::parse(bytes));
      break;
    default:
      break;
  }
}

void Clipboard::setText(Command& cmd) {
  Result<uint16_t> r = send(proto::SetSelectionOwner{win_, atoms_.clipboard}.encode());
  if (!r.ok()) {
    answer(cmd.resp, "", r.error());
    return;
  }
  owner_ = true;
  text_ = cmd.text;
  answer(cmd.resp, "", Error());
}

void Clipboard::handleSelectionRequest(const proto::SelectionRequestEvent& req) {
  uint32_t requestor = req.requestor, selection = req.selection, target = req.target,
           property = req.property;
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
    if (type != 0 && data.size() <= maxPropertyBytes_) {
      proto::ChangeProperty change{
          proto::kPropModeReplace, requestor, property, type, format, data};
      if (send(change.encode()).ok()) served = property;
    }
  }
  proto::SelectionNotifyEvent ev{proto::kCurrentTime, requestor, selection, target, served};
  (void)send(proto::SendEvent{false, requestor, 0, ev.bytes()}.encode());
}

void Clipboard::beginGet(Command& cmd) {
  if (pending_) {
    answer(cmd.resp, "",
           helperError(code::kUnsupported, "another clipboard read is already in progress"));
    return;
  }
  if (owner_) {
    answer(cmd.resp, text_, Error());
    return;
  }
  Pending p;
  p.resp = cmd.resp;
  p.target = atoms_.utf8;
  p.property = freeProperty();
  pending_ = std::move(p);
  // The property must not exist before the conversion (ICCCM), and the zero-length append
  // changes nothing but makes the server report its time.
  Error err = send(proto::DeleteProperty{win_, pending_->property}.encode()).error();
  if (!err) {
    proto::ChangeProperty stamp{proto::kPropModeAppend, win_, atoms_.stamp, atoms_.str, 8, ""};
    err = send(stamp.encode()).error();
  }
  if (err) {
    failPending(err);
    return;
  }
  pending_->seq = sent_;
  armTimeout();
}

uint32_t Clipboard::freeProperty() {
  for (uint32_t p : atoms_.properties) {
    if (std::none_of(abandoned_.begin(), abandoned_.end(),
                     [&](const Conversion& c) { return c.property == p; })) {
      return p;
    }
  }
  // Every one is kept aside: the oldest is the least likely still to be written.
  uint32_t p = abandoned_.front().property;
  abandoned_.pop_front();
  return p;
}

void Clipboard::handlePropertyNotify(uint16_t seq, const proto::PropertyNotifyEvent& ev) {
  // Only the change made by the pending read's own append: its sequence number names it.
  if (!pending_ || pending_->stage != Pending::Stage::kStamping || ev.window != win_ ||
      ev.atom != atoms_.stamp || widen(seq) != pending_->seq) {
    return;
  }
  // Each conversion gets a time of its own, so no answer to an earlier one can pass for its
  // answer; times of one millisecond are told apart by counting on from the last.
  uint32_t time = ev.time;
  if (lastTime_ && static_cast<int32_t>(time - *lastTime_) <= 0) time = *lastTime_ + 1;
  if (time == proto::kCurrentTime) time = 1;
  lastTime_ = time;
  pending_->time = time;
  if (Error e = convertSelection()) failPending(e);
}

Error Clipboard::convertSelection() {
  Result<uint16_t> seq = send(proto::ConvertSelection{win_, atoms_.clipboard, pending_->target,
                                                      pending_->property, pending_->time}
                                  .encode());
  if (!seq.ok()) return seq.error();
  pending_->seq = sent_;
  pending_->stage = Pending::Stage::kConverting;
  armTimeout();
  return Error();
}

bool Clipboard::Conversion::answeredBy(const proto::SelectionNotifyEvent& ev) const {
  // Owners are to repeat the request's time; one that sends CurrentTime instead is still
  // told apart by the property, which each conversion names afresh.
  return ev.target == target && (ev.time == time || ev.time == proto::kCurrentTime) &&
         (ev.property == 0 || ev.property == property);
}

void Clipboard::handleSelectionNotify(const proto::SelectionNotifyEvent& ev) {
  if (ev.requestor != win_ || ev.selection != atoms_.clipboard) return;
  if (!pending_ || pending_->stage != Pending::Stage::kConverting ||
      !Conversion{pending_->time, pending_->target, pending_->property}.answeredBy(ev)) {
    // A late answer to a read given up on: its property may be named again, once emptied.
    auto late = std::find_if(abandoned_.begin(), abandoned_.end(),
                             [&](const Conversion& c) { return c.answeredBy(ev); });
    if (late != abandoned_.end()) {
      if (ev.property != 0) (void)send(proto::DeleteProperty{win_, ev.property}.encode());
      abandoned_.erase(late);
    }
    return;
  }
  if (ev.property != 0) {
    pending_->stage = Pending::Stage::kReading;
    pending_->offset = 0;
    pending_->ahead.clear();
    readPropertyChunk();
  } else if (pending_->target == atoms_.utf8) {
    pending_->target = atoms_.str;
    if (Error e = convertSelection()) failPending(e);
  } else {
    pending_->stage = Pending::Stage::kRefused;
    failPending(helperError(code::kInvalidTarget,
                            "the clipboard owner offers neither a UTF8_STRING nor a STRING "
                            "target"));
  }
}

void Clipboard::readPropertyChunk() {
  if (Error e = requestChunk()) {
    failPending(e);
    return;
  }
  pending_->seq = sent_;
  armTimeout();
}

Error Clipboard::requestChunk() {
  Result<uint16_t> seq = send(proto::GetProperty{win_, pending_->property, proto::kAnyPropertyType,
                                                 pending_->offset, kChunkUnits}
                                  .encode());
  if (!seq.ok()) return seq.error();
  pending_->offset += kChunkUnits;
  return Error();
}

void Clipboard::handlePropertyReply(const Reply& r) {
  proto::GetPropertyReply p = proto::GetPropertyReply::parse(r);
  uint8_t format = p.format;
  uint32_t type = p.type, after = p.bytesAfter, length = p.length;
  if (type == atoms_.incr && type != 0) {
    pending_->incr = true;
    failPending(helperError(code::kUnsupported,
                            "the clipboard owner uses an INCR (incremental) transfer, which "
                            "this helper does not implement"));
    return;
  }
  if (format != 8) {
    failPending(helperError(
        code::kInvalidTarget,
        fmt::sprintf("the clipboard property carries %d-bit values; text is 8-bit", {format})));
    return;
  }
  size_t n = std::min<size_t>(length, p.value.size());
  size_t have = pending_->buf.size() + n;
  if (have > kMaxClipboardRead) {
    failPending(tooLong());
    return;
  }
  if (after != 0 && pending_->ahead.empty()) {
    // The first chunk tells how many bytes follow: the requests for all of them go out
    // together, so a long text costs one more round trip rather than one per chunk, and
    // before this chunk is copied, so the server starts on them meanwhile. What cannot fit
    // the limit fails now, as it would once read.
    if (have + after > kMaxClipboardRead) {
      failPending(tooLong());
      return;
    }
    pending_->offset = pending_->offset - kChunkUnits + static_cast<uint32_t>((n + 3) / 4);
    for (size_t left = after; left > 0; left -= std::min<size_t>(left, kChunkUnits * 4)) {
      if (Error e = requestChunk()) {
        failPending(e);
        return;
      }
      pending_->ahead.push_back(sent_);
    }
  }
  // Knowing how many bytes follow, the text is copied once, straight from each reply into a
  // buffer of its final size.
  if (pending_->buf.empty() && after <= kMaxClipboardRead - have) {
    pending_->buf.reserve(have + after);
  }
  pending_->buf.append(p.value.substr(0, n));
  if (after != 0) {
    pending_->seq = pending_->ahead.front();
    pending_->ahead.pop_front();
    armTimeout();
    return;
  }
  finishGet(type);
}

void Clipboard::finishGet(uint32_t type) {
  deadline_.reset();
  if (pending_->property != 0) {
    (void)send(proto::DeleteProperty{win_, pending_->property}.encode());
  }
  std::string text = type == atoms_.str ? latin1ToUTF8(pending_->buf) : std::move(pending_->buf);
  std::shared_ptr<Response> resp = std::move(pending_->resp);
  pending_.reset();
  answer(resp, std::move(text), Error());
}

}  // namespace qel::x11::provider
