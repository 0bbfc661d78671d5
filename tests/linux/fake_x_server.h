// A scripted stand-in for an X server. It reads what the client writes and answers with bytes
// the test chose, so tests can produce what a real server will not do on demand: cut-short or
// lying replies, errors and events interleaved with replies, sequence numbers near the wrap.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "foundation/net.h"
#include "support/scoped_env.h"
#include "x11/conn.h"
#include "x11/wire.h"

namespace qel::x11::fake {

// Every wait, of the fake and of the client under test, ends within this: a broken test fails
// instead of hanging.
inline constexpr std::chrono::seconds kWait{10};

// ---- packets the server sends ----

// One 32-byte reply, error or event, optionally followed by a reply's extra data.
class Packet {
 public:
  static Packet reply(uint16_t seq) { return Packet(1).u16(2, seq); }
  static Packet error(uint8_t code, uint16_t seq) { return Packet(0).u8(1, code).u16(2, seq); }
  static Packet event(uint8_t type, uint16_t seq) { return Packet(type).u16(2, seq); }

  Packet& u8(size_t off, uint8_t v) {
    fixed_.at(off) = static_cast<char>(v);
    return *this;
  }
  Packet& u16(size_t off, uint16_t v) {
    return u8(off, static_cast<uint8_t>(v)).u8(off + 1, static_cast<uint8_t>(v >> 8));
  }
  Packet& u32(size_t off, uint32_t v) {
    return u16(off, static_cast<uint16_t>(v)).u16(off + 2, static_cast<uint16_t>(v >> 16));
  }
  // Extra data after the fixed bytes, zero-padded to a multiple of 4; bytes 4-7 follow it
  // unless set by `length`.
  Packet& extra(std::string_view bytes) {
    extra_.assign(bytes);
    extra_.append(pad4(extra_.size()), '\0');
    if (!lengthSet_) u32(4, static_cast<uint32_t>(extra_.size() / 4));
    return *this;
  }
  // Bytes 4-7 as given: a lying reply length, or whatever an event carries there.
  Packet& length(uint32_t units) {
    lengthSet_ = true;
    return u32(4, units);
  }
  std::string bytes() const { return fixed_ + extra_; }

 private:
  explicit Packet(uint8_t first) : fixed_(32, '\0') { fixed_[0] = static_cast<char>(first); }
  std::string fixed_;
  std::string extra_;
  bool lengthSet_ = false;
};

// Little-endian 32-bit values, for a reply's extra data.
inline std::string le32s(std::initializer_list<uint32_t> values) {
  Writer w;
  for (uint32_t v : values) w.u32(v);
  return w.take();
}

// ---- the setup reply ----

struct FakeVisual {
  uint32_t id = 0;
  uint8_t cls = 4;  // TrueColor
  uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff;
};

struct FakeDepth {
  uint8_t depth = 24;
  std::vector<FakeVisual> visuals;
};

struct FakeScreen {
  uint32_t root = 0;
  uint16_t width = 0, height = 0;
  uint32_t rootVisual = 0;
  uint8_t rootDepth = 24;
  std::vector<FakeDepth> depths;
};

struct FakeFormat {
  uint8_t depth = 0, bitsPerPixel = 0, scanlinePad = 0;
};

// A screen like a typical 24-bit server's, with ids derived from `root` so that the screens
// of one reply differ everywhere.
inline FakeScreen fakeScreen(uint32_t root, uint16_t width, uint16_t height) {
  FakeScreen s;
  s.root = root;
  s.width = width;
  s.height = height;
  s.rootVisual = root + 0x21;
  s.rootDepth = 24;
  s.depths = {
      {24,
       {{root + 0x21, 4, 0xff0000, 0x00ff00, 0x0000ff}, {root + 0x22, 5, 0xff, 0xff00, 0xff0000}}},
      {1, {}},
      {32, {{root + 0x40, 4, 0xff0000, 0x00ff00, 0x0000ff}}},
  };
  return s;
}

struct SetupParams {
  size_t vendorLength = 5;     // not a multiple of 4, so the padding after it matters
  uint8_t imageByteOrder = 0;  // 0 LSBFirst, 1 MSBFirst
  uint32_t resourceBase = 0x00600000;
  uint32_t resourceMask = 0x001fffff;
  uint16_t maxRequestUnits = 0xffff;
  uint8_t minKeycode = 8, maxKeycode = 255;
  std::vector<FakeFormat> formats = {{1, 1, 32}, {24, 32, 32}, {32, 32, 32}};
  std::vector<FakeScreen> screens = {fakeScreen(0x4a1, 1920, 1080)};
};

// Where each part starts, as offsets into the additional data (the reply less its 8-byte
// header), so tests can cut the reply inside any list.
struct SetupLayout {
  size_t formats = 0;
  std::vector<size_t> screens, depths, visuals;
  size_t end = 0;
};

struct SetupReply {
  std::string bytes;
  SetupLayout layout;
};

inline SetupReply setupReply(const SetupParams& p) {
  SetupReply out;
  Writer d;
  d.u32(12101007).u32(p.resourceBase).u32(p.resourceMask).u32(256);
  d.u16(static_cast<uint16_t>(p.vendorLength)).u16(p.maxRequestUnits);
  d.u8(static_cast<uint8_t>(p.screens.size())).u8(static_cast<uint8_t>(p.formats.size()));
  d.u8(p.imageByteOrder).u8(0).u8(32).u8(32).u8(p.minKeycode).u8(p.maxKeycode).zeros(4);
  d.bytes(std::string(p.vendorLength, 'v')).pad();
  out.layout.formats = d.size();
  for (const FakeFormat& f : p.formats) d.u8(f.depth).u8(f.bitsPerPixel).u8(f.scanlinePad).zeros(5);
  for (const FakeScreen& s : p.screens) {
    out.layout.screens.push_back(d.size());
    d.u32(s.root).u32(s.root + 1).u32(0xffffff).u32(0).u32(0);
    d.u16(s.width).u16(s.height).u16(508).u16(285).u16(1).u16(1);
    d.u32(s.rootVisual).u8(0).u8(0).u8(s.rootDepth).u8(static_cast<uint8_t>(s.depths.size()));
    for (const FakeDepth& dp : s.depths) {
      out.layout.depths.push_back(d.size());
      d.u8(dp.depth).u8(0).u16(static_cast<uint16_t>(dp.visuals.size())).zeros(4);
      for (const FakeVisual& v : dp.visuals) {
        out.layout.visuals.push_back(d.size());
        d.u32(v.id).u8(v.cls).u8(8).u16(256).u32(v.red).u32(v.green).u32(v.blue).zeros(4);
      }
    }
  }
  out.layout.end = d.size();
  Writer h;
  h.u8(1).u8(0).u16(11).u16(0).u16(static_cast<uint16_t>(d.size() / 4));
  out.bytes = h.take() + d.take();
  return out;
}

// `reply` with only the first `additional` bytes (a multiple of 4) of its additional data and
// a length field that says so: a well-framed reply whose lists run short.
inline std::string cutSetup(const std::string& reply, size_t additional) {
  std::string out = reply.substr(0, 8 + additional);
  out[6] = static_cast<char>(additional / 4);
  out[7] = static_cast<char>(additional / 4 >> 8);
  return out;
}

// A refusal: status 0 (Failed) or 2 (Authenticate) with its reason text.
inline std::string refusedSetup(uint8_t status, std::string_view reason) {
  Writer w;
  w.u8(status).u8(static_cast<uint8_t>(reason.size())).u16(11).u16(0);
  w.u16(static_cast<uint16_t>((reason.size() + pad4(reason.size())) / 4));
  w.bytes(reason).pad();
  return w.take();
}

// ---- the Xauthority file ----

// One record: family, then address, display number, name and data, each behind a big-endian
// 16-bit length.
inline std::string authRecord(uint16_t family, std::string_view address, std::string_view number,
                              std::string_view name, std::string_view data) {
  std::string out;
  auto be16 = [&out](size_t v) {
    out.push_back(static_cast<char>(v >> 8 & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  };
  be16(family);
  for (std::string_view f : {address, number, name, data}) {
    be16(f.size());
    out.append(f);
  }
  return out;
}

using ::qel::testing::ScopedEnv;

// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qel-x11-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = tmpl;
  }
  ~TempDir() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    for (auto d = dirs_.rbegin(); d != dirs_.rend(); ++d) ::rmdir(d->c_str());
    ::rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `data` to `name` inside the directory and gives the file's path.
  std::string write(const std::string& name, std::string_view data) {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) ADD_FAILURE() << "cannot write " << file;
    files_.push_back(file);
    return file;
  }
  // Makes the directory `name` inside and gives its path.
  std::string mkdir(const std::string& name) {
    std::string dir = path_ + "/" + name;
    if (::mkdir(dir.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir " << dir;
    dirs_.push_back(dir);
    return dir;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_, dirs_;
};

// ---- what the server saw ----

struct SeenSetup {
  std::string raw;
  uint8_t byteOrder = 0;
  uint16_t major = 0, minor = 0;
  std::string authName, authData;
};

struct SeenRequest {
  uint16_t seq = 0;  // as the server counts: one per request read
  uint8_t opcode = 0, data = 0;
  uint16_t length = 0;  // the length field, in 4-byte units
  std::string raw;      // the whole request, header included
  std::string_view body() const { return std::string_view(raw).substr(4); }
  Reader reader() const { return Reader(body()); }
};

// The name carried by a QueryExtension or InternAtom request.
inline std::string nameOf(const SeenRequest& r) {
  Reader b = r.reader();
  return std::string(b.bytes(4, b.u16(0)));
}

// The server's end of one connection, used by a script on the fake's thread.
class Peer {
 public:
  explicit Peer(Context stop) : stop_(std::move(stop)) {}

  void attach(Fd fd) { fd_ = std::move(fd); }

  // The sequence number of the last request the client wrote before the script starts, when
  // the test moved the connection's counter.
  void setLastSeq(uint16_t seq) { lastSeq_ = seq; }

  // Exactly `n` bytes; none at end of stream, on a reset, or when the fake is stopped. A wait
  // that times out is a test failure.
  std::optional<std::string> read(size_t n) {
    while (buf_.size() < n) {
      auto [ctx, cancel] = withTimeout(stop_, kWait);
      ScopedCancel end(cancel);
      char tmp[4096];
      Result<size_t> got = readSome(ctx, fd_.get(), tmp, sizeof tmp);
      if (!got.ok()) {
        if (!stop_.done() && ctx.done()) ADD_FAILURE() << "fake X server: no bytes in time";
        return std::nullopt;
      }
      if (*got == 0) return std::nullopt;
      buf_.append(tmp, *got);
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::optional<SeenSetup> readSetup() {
    std::optional<std::string> head = read(12);
    if (!head) return std::nullopt;
    Reader h(*head);
    size_t n = h.u16(6), d = h.u16(8);
    std::optional<std::string> rest = read(n + pad4(n) + d + pad4(d));
    if (!rest) return std::nullopt;
    SeenSetup s{*head + *rest,      h.u8(0),
                h.u16(2),           h.u16(4),
                rest->substr(0, n), rest->substr(n + pad4(n), d)};
    std::lock_guard lock(mu_);
    setup_ = s;
    return s;
  }

  // The next request, recorded; none at end of stream.
  std::optional<SeenRequest> next() {
    std::optional<std::string> head = read(4);
    if (!head) return std::nullopt;
    Reader h(*head);
    SeenRequest r;
    r.opcode = h.u8(0);
    r.data = h.u8(1);
    r.length = h.u16(2);
    if (r.length == 0) {
      ADD_FAILURE() << "fake X server: a request with length 0 (BIG-REQUESTS is not enabled)";
      return std::nullopt;
    }
    std::optional<std::string> body = read(size_t{r.length} * 4 - 4);
    if (!body) return std::nullopt;
    r.raw = *head + *body;
    r.seq = ++lastSeq_;
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    return r;
  }

  bool send(std::string_view bytes) {
    auto [ctx, cancel] = withTimeout(stop_, kWait);
    ScopedCancel end(cancel);
    return !writeAll(ctx, fd_.get(), bytes);
  }

  // Answers each request with the bytes `answer` gives (none for an empty text) until the
  // client hangs up.
  void serve(const std::function<std::string(const SeenRequest&)>& answer) {
    while (std::optional<SeenRequest> r = next()) {
      std::string out = answer(*r);
      if (!out.empty() && !send(out)) return;
    }
  }
  // Records requests without answering until the client hangs up.
  void recordUntilEof() {
    serve([](const SeenRequest&) { return std::string(); });
  }
  // Reads until the client hangs up; the number of bytes that arrived meanwhile.
  size_t countUntilEof() {
    size_t n = buf_.size();
    buf_.clear();
    while (read(1)) ++n;
    return n;
  }
  // Ends the connection in both directions, as a crashing server would.
  void hangUp() { ::shutdown(fd_.get(), SHUT_RDWR); }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::optional<SeenSetup> setup() const {
    std::lock_guard lock(mu_);
    return setup_;
  }

 private:
  Context stop_;
  Fd fd_;
  std::string buf_;
  uint16_t lastSeq_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::optional<SeenSetup> setup_;
};

using Script = std::function<void(Peer&)>;

// The fake: one thread that runs a script against one connection, either one end of a
// socketpair or the first connection accepted on a listening socket. Stopping it ends every
// wait of the script, and it is always joined.
class FakeXServer {
 public:
  FakeXServer() : FakeXServer(withCancel(Context::background())) {}
  ~FakeXServer() { stop(); }
  FakeXServer(const FakeXServer&) = delete;
  FakeXServer& operator=(const FakeXServer&) = delete;

  // Makes the socketpair: the server keeps one end and the client end is returned.
  Fd clientEnd() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return Fd();
    }
    peer_.attach(Fd(fds[1]));
    return Fd(fds[0]);
  }

  // Runs `script` against the socketpair's server end.
  void start(Script script) {
    thread_ = std::thread([this, s = std::move(script)] { s(peer_); });
  }

  // Accepts one connection on `listener` (owned by the caller) and runs `script` on it.
  void startAccepting(int listener, Script script) {
    thread_ = std::thread([this, listener, s = std::move(script)] {
      auto [ctx, cancel] = withTimeout(stopCtx_, kWait);
      ScopedCancel end(cancel);
      if (Error e = waitReady(ctx, listener, POLLIN)) {
        if (!stopCtx_.done()) ADD_FAILURE() << "fake X server: no connection: " << e.text();
        return;
      }
      Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) {
        ADD_FAILURE() << "accept: " << std::strerror(errno);
        return;
      }
      peer_.attach(std::move(fd));
      s(peer_);
    });
  }

  // Waits for the script to end by itself; each of its waits is bounded.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Ends the script's waits at once and joins it.
  void stop() {
    cancel_();
    join();
  }

  std::vector<SeenRequest> requests() const { return peer_.requests(); }
  std::optional<SeenSetup> setup() const { return peer_.setup(); }

 private:
  explicit FakeXServer(std::pair<Context, CancelFn> stop)
      : stopCtx_(std::move(stop.first)), cancel_(std::move(stop.second)), peer_(stopCtx_) {}

  Context stopCtx_;
  CancelFn cancel_;
  Peer peer_;
  std::thread thread_;
};

// A display number that no local X server uses, claimed by binding its abstract socket name
// (the bind is the atomic test) on a number whose socket file does not exist. Until `listen`
// the name is bound without a listener, so a dial to it is refused.
class AbstractDisplay {
 public:
  AbstractDisplay() {
    int first = 3000 + static_cast<int>(::getpid() % 3000);
    for (int i = 0; i < 3000 && !fd_.valid(); ++i) {
      int n = first + i;
      std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) continue;
      Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) continue;
      fd_ = std::move(fd);
      number_ = n;
    }
    if (!fd_.valid()) ADD_FAILURE() << "no free X display number for an abstract socket";
  }

  int number() const { return number_; }
  std::string display() const { return ":" + std::to_string(number_); }
  void listen() {
    if (::listen(fd_.get(), 4) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  int fd() const { return fd_.get(); }
  // Whether a client has connected and not been accepted; connect on a unix socket completes
  // at once, so no waiting is needed.
  bool hasPendingConnection() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  Fd fd_;
  int number_ = -1;
};

}  // namespace qel::x11::fake
