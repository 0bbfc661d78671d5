// One connection to the X server, spoken byte by byte: set-up, request framing, replies and
// errors matched to their requests by sequence number, and the core requests the helper uses.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "linux/x11/wire.h"

namespace qel::x11 {

struct PixmapFormat {
  uint8_t bitsPerPixel = 0;
  uint8_t scanlinePad = 0;
};

struct Visual {
  uint32_t id = 0;
  uint8_t cls = 0;  // 4 TrueColor, 5 DirectColor
  uint32_t redMask = 0, greenMask = 0, blueMask = 0;
};

// An X11 error packet, carried as the payload of the Error that reports it.
struct X11Error {
  uint8_t code = 0;
  uint16_t seq = 0;
};
Error x11Error(uint8_t code, uint16_t seq);
// The X11 error inside `err`, or nullptr when the failure was something else.
inline const X11Error* asX11Error(const Error& err) {
  return err.payload<X11Error>();
}

// One reply: the fixed 32 bytes followed by the extra data its length announced.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::string raw) : raw_(std::move(raw)) {}

  Reader reader() const { return Reader(raw_); }
  uint8_t u8(size_t off) const { return reader().u8(off); }
  uint16_t u16(size_t off) const { return reader().u16(off); }
  int16_t i16(size_t off) const { return reader().i16(off); }
  uint32_t u32(size_t off) const { return reader().u32(off); }
  // The extra data after the first 32 bytes.
  std::string_view body() const { return std::string_view(raw_).substr(32); }
  const std::string& raw() const { return raw_; }
  size_t size() const { return raw_.size(); }

 private:
  std::string raw_;
};

struct WindowAttributes {
  uint32_t visual = 0;
  uint16_t cls = 0;      // 1 InputOutput, 2 InputOnly
  uint8_t mapState = 0;  // 0 Unmapped, 1 Unviewable, 2 Viewable
  bool overrideRedirect = false;
};

struct Tree {
  uint32_t root = 0, parent = 0;
  std::vector<uint32_t> children;
};

class Conn;

// Holds the connection's lock for one whole exchange; the context bounds every wait inside it.
class Lock {
 public:
  Lock(Conn& c, const Context& ctx);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Conn& c_;
  std::unique_lock<std::mutex> lock_;
  Context saved_;
};

class Conn {
 public:
  explicit Conn(Fd fd) : fd_(std::move(fd)) {}

  // ---- what the set-up reply said ----
  uint16_t seq = 0;
  uint32_t root = 0;
  uint32_t rootVisual = 0;
  uint8_t rootDepth = 0;
  uint16_t rootWidth = 0, rootHeight = 0;
  bool lsbOrder = true;
  uint32_t resourceBase = 0;
  size_t maxRequestLen = 0;
  uint8_t minKeycode = 0, maxKeycode = 0;
  int keymapWidth = 0;
  std::vector<uint32_t> keymap;
  std::map<uint8_t, PixmapFormat> formats;
  std::map<uint32_t, Visual> visuals;
  std::map<std::string, uint32_t, std::less<>> atoms;
  std::map<std::string, uint8_t, std::less<>> exts;
  uint8_t xtestOpcode = 0, xtestMajor = 0, xtestMinor = 0;
  uint8_t randrOpcode = 0;
  uint32_t randrMajor = 0, randrMinor = 0;

  // ---- set-up ----
  // Writes the setup request for `display` (its cookie from the Xauthority file) and parses
  // the reply for screen `screen`.
  Error handshake(const std::string& display, int64_t screen);

  // ---- framing; every call below needs the Lock held ----
  Result<uint16_t> writeRequest(uint8_t opcode, uint8_t data, std::string_view body);
  // Reads packets until the reply or error of request `seq`; events and packets of earlier
  // requests are passed over.
  Result<Reply> readReply(uint16_t seq);
  Result<Reply> request(uint8_t opcode, uint8_t data, std::string_view body);
  // The first error of the requests from `start` on, collected with one GetInputFocus round
  // trip; none when they all succeeded.
  Error syncSince(uint16_t start);

  // ---- core requests ----
  Result<uint8_t> queryExtensionLocked(std::string_view name);
  uint32_t atomLocked(std::string_view name);
  Result<std::optional<Reply>> propertyLocked(uint32_t window, uint32_t property, uint32_t type,
                                              uint32_t length);
  std::vector<uint32_t> property32Locked(uint32_t window, uint32_t property);
  std::string propertyBytesLocked(uint32_t window, uint32_t property, uint32_t type,
                                  uint32_t length);
  Result<Tree> queryTreeLocked(uint32_t window);
  Result<WindowAttributes> windowAttributesLocked(uint32_t window);
  Result<std::pair<uint16_t, uint16_t>> geometryLocked(uint32_t drawable);
  Result<std::pair<int16_t, int16_t>> translateLocked(uint32_t src, uint32_t dst, int16_t x,
                                                      int16_t y);
  Result<uint32_t> inputFocusLocked();
  Error setInputFocusLocked(uint32_t window);
  Error sendEventLocked(uint32_t destination, uint32_t mask, std::string_view event);

  // Keyboard map, XTEST and RANDR; run once on the backend's shared connection.
  Error initExtensionsLocked();
  Error loadKeyboardMapLocked();

  // Shuts the socket down: requests in flight and later ones fail. Safe from any thread.
  void close();
  int fd() const { return fd_.get(); }

 private:
  friend class Lock;
  // Fills `out` with exactly `n` bytes, keeping what a cancelled wait had already read so
  // that the stream stays framed for the next reader.
  Error readFull(size_t n, std::string& out);
  const Context& ctx() const { return ctx_; }

  std::mutex mu_;
  Fd fd_;
  std::atomic<bool> closed_{false};
  Context ctx_ = Context::background();
  std::string rbuf_;  // bytes read from the socket and not yet handed out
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

// Dials the server of `display_value` (its filesystem socket, then the abstract one, 3 s each)
// and completes the set-up exchange within 5 s.
Result<std::unique_ptr<Conn>> dialX11(const std::string& display_value,
                                      const Context& ctx = Context::background());

// The name of an X11 error code ("Window"), or "code %d".
std::string errorName(uint8_t code);

}  // namespace qel::x11
