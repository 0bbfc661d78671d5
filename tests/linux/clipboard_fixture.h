// Clipboard peers for the tests: programs run to completion with their output captured (xclip
// -o), and a raw X client, spoken through the product's own connection, that owns or asks
// for CLIPBOARD in ways xclip will not (never answering, 32-bit data, hand-made properties).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "x11/conn.h"
#include "x11/wire.h"
#include "x_client.h"
#include "xvfb.h"

namespace qel::testing {

struct RunResult {
  int status = -1;  // exit code, or -1 when it did not exit normally in time
  std::string out;
};

// Runs a program against `display` and collects its standard output (at most 10 s).
inline RunResult runCapture(const std::vector<std::string>& argv, const std::string& display) {
  Spawn s = onDisplay(argv, display);
  s.fds[1] = Stdio::pipe();
  Ran ran = run(s, std::chrono::seconds(10));
  RunResult r;
  if (!ran.startError.empty()) return r;
  r.status = ran.killed ? -1 : exitCode(ran.status);
  r.out = std::move(ran.out);
  return r;
}

// A file holding `data`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& data) {
    char tmpl[] = "/tmp/qel-clip-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    if (fd >= 0) ::close(fd);
    std::ofstream(path_, std::ios::binary) << data;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline uint32_t selectionOwner(XClient& x, uint32_t selection) {
  auto r =
      x.Locked([&](x11::Conn& c) { return c.request(23, 0, x11::Writer().u32(selection).data()); });
  return r.ok() ? r->u32(8) : 0;
}

// xclip owning CLIPBOARD with the contents of a file, in the foreground so that the fixture
// can stop it; ready once the server names a new owner.
class Xclip {
 public:
  static std::unique_ptr<Xclip> own(XClient& x, const std::string& display, const std::string& data,
                                    const std::string& target = "") {
    auto c = std::unique_ptr<Xclip>(new Xclip(data));
    uint32_t clipboard = x.atom("CLIPBOARD");
    uint32_t before = selectionOwner(x, clipboard);
    std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    argv.push_back(c->file_.path());
    c->child_ = spawnOnDisplay(argv, display);
    if (!c->child_) return nullptr;
    // Reading a large file takes xclip a moment before it asks for the selection.
    if (!waitFor([&] {
          uint32_t now = selectionOwner(x, clipboard);
          return now != 0 && now != before;
        })) {
      ADD_FAILURE() << "xclip did not take CLIPBOARD";
      return nullptr;
    }
    return c;
  }

 private:
  explicit Xclip(const std::string& data) : file_(data) {}
  TempFile file_;
  std::unique_ptr<Child> child_;
};

// A bare X client for the roles xclip does not play. Its atoms are interned and its window
// made before any selection traffic, through the connection's own request functions; after
// that it reads the socket itself, since Conn::readReply passes events over.
class RawPeer {
 public:
  static std::unique_ptr<RawPeer> dial(const std::string& display) {
    ScopedEnv env({{"XAUTHORITY", "/nonexistent"}});
    auto c = x11::dialX11(display);
    if (!c.ok()) {
      ADD_FAILURE() << "raw peer cannot connect: " << c.error().text();
      return nullptr;
    }
    auto p = std::unique_ptr<RawPeer>(new RawPeer(std::move(*c)));
    x11::Conn& x = *p->c_;
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    ScopedCancel end(cancel);
    x11::Lock lock(x, ctx);
    for (const char* name : {"CLIPBOARD", "UTF8_STRING", "STRING", "TARGETS", "MULTIPLE", "INCR",
                             "ATOM", "QEL_CLIPBOARD", "QEL_TEST_PROP"}) {
      p->atoms_[name] = x.atomLocked(name).value();
    }
    p->win_ = x.setup().resourceBase | 1;
    x11::Writer w;
    w.u32(p->win_).u32(x.setup().root).i16(0).i16(0).u16(1).u16(1).u16(0).u16(1).u32(0).u32(0);
    Result<uint16_t> seq = x.writeRequest(1, 0, w.data());
    Error err = seq.ok() ? x.syncSince(*seq) : seq.error();
    if (err) {
      ADD_FAILURE() << "raw peer window: " << err.text();
      return nullptr;
    }
    return p;
  }

  uint32_t atom(const std::string& name) { return atoms_.at(name); }
  uint32_t window() const { return win_; }
  x11::Conn& conn() { return *c_; }

  void Write(uint8_t opcode, uint8_t data, const std::string& body) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    ScopedCancel end(cancel);
    x11::Lock lock(*c_, ctx);
    Result<uint16_t> seq = c_->writeRequest(opcode, data, body);
    EXPECT_TRUE(seq.ok()) << "opcode " << int{opcode} << ": " << seq.error().text();
  }

  void own() { Write(22, 0, x11::Writer().u32(win_).u32(atom("CLIPBOARD")).u32(0).data()); }
  void grabServer() { Write(36, 0, ""); }

  // mode 0 Replace, 2 Append; the length counts format units.
  void ChangeProperty(uint32_t window, uint32_t property, uint32_t type, uint8_t format,
                      const std::string& data, uint8_t mode = 0) {
    x11::Writer w;
    w.u32(window).u32(property).u32(type).u8(format).zeros(3);
    w.u32(static_cast<uint32_t>(data.size() / (format / 8))).bytes(data).pad();
    Write(18, mode, w.data());
  }

  // A large value in appends, since one request carries at most about 256 KiB.
  void changePropertyInChunks(uint32_t window, uint32_t property, uint32_t type,
                              const std::string& data) {
    constexpr size_t kChunk = 196608;
    for (size_t off = 0; off == 0 || off < data.size(); off += kChunk) {
      ChangeProperty(window, property, type, 8, data.substr(off, kChunk), off == 0 ? 0 : 2);
    }
  }

  // Answers a SelectionRequest (as owners must, through SendEvent, repeating its time);
  // property 0 refuses.
  void Notify(const x11::Reader& req, uint32_t property) {
    x11::Writer ev;
    ev.u8(31).u8(0).u16(0).u32(req.u32(4)).u32(req.u32(12)).u32(req.u32(16)).u32(req.u32(20));
    ev.u32(property).zeros(8);
    Write(25, 0, x11::Writer().u32(req.u32(12)).u32(0).bytes(ev.data()).data());
  }

  // Waits until the server has carried out every request written so far. Events that arrive
  // meanwhile are dropped.
  bool sync() {
    Write(43, 0, "");  // GetInputFocus
    return Next(1).has_value();
  }

  // Asks `owner`'s window for CLIPBOARD as a requestor would, by a SelectionRequest sent
  // straight to it, and waits for the answer: once it is back, the client of that window has
  // handled every event this peer sent it before.
  bool askThrough(uint32_t owner) {
    x11::Writer ev;
    ev.u8(30).u8(0).u16(0).u32(0).u32(owner).u32(win_).u32(atom("CLIPBOARD"));
    ev.u32(atom("UTF8_STRING")).u32(atom("QEL_TEST_PROP")).zeros(4);
    Write(25, 0, x11::Writer().u32(owner).u32(0).bytes(ev.data()).data());
    return Next(31).has_value();
  }

  void convert(uint32_t target, uint32_t property) {
    x11::Writer w;
    w.u32(win_).u32(atom("CLIPBOARD")).u32(target).u32(property).u32(0);
    Write(24, 0, w.data());
  }

  // The next packet of `type` (top bit cleared) within `limit`; other packets are dropped.
  std::optional<std::string> Next(uint8_t type,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (buf_.size() >= 32) {
        x11::Reader h(buf_);
        size_t total = 32;
        uint8_t t = h.u8(0) & 0x7F;
        if (t == 1 || t == 35) total += size_t{h.u32(4)} * 4;
        if (buf_.size() < total) break;
        std::string packet = buf_.substr(0, total);
        buf_.erase(0, total);
        if (t == type) return packet;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{c_->fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(c_->fd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  explicit RawPeer(std::unique_ptr<x11::Conn> c) : c_(std::move(c)) {}
  std::unique_ptr<x11::Conn> c_;
  std::map<std::string, uint32_t> atoms_;
  uint32_t win_ = 0;
  std::string buf_;
};

}  // namespace qel::testing
