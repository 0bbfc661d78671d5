// The desktop portal client: a private session-bus connection to org.freedesktop.portal.Desktop,
// the portal's request pattern (call, get a request object, wait for its Response signal), the
// screenshot request and the RemoteDesktop session that carries the keyboard and, with a
// screen-cast monitor source, the pointer.
#pragma once

#include <atomic>
#include <chrono>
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

#include "dbus/connection.h"
#include "dbus/value.h"
#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/error.h"

namespace qel::portal {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObject = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
inline constexpr const char* kRequestPathPrefix = "/org/freedesktop/portal/desktop/request/";

// Keyboard (1) and pointer (2) in the portal's device-type mask.
inline constexpr uint32_t kDeviceTypes = 3;
inline constexpr uint32_t kPointerDevice = 2;
// Monitors in ScreenCast's source-type mask.
inline constexpr uint32_t kMonitorSource = 1;

// "the portal request was denied by the user"
const Error& errPortalDenied();
// "the requested XDG portal interface is not available"
const Error& errPortalUnavailable();
// The user said no, the portal refused, or the interface is missing: retrying cannot help.
bool isPermanentPortalFailure(const Error& err);

// A Response's result dictionary, variants unwrapped; nothing when the Response had none.
using Results = std::optional<std::map<std::string, dbus::Value>>;

// A non-empty string field of a response.
Result<std::string> portalString(const Results& results, std::string_view key);
// A non-empty object path field; a string is accepted too, as portals send both.
Result<std::string> portalObjectPath(const Results& results, std::string_view key);
// One screen-cast stream of a started session: its PipeWire node and the rectangle it shows in
// the compositor's coordinate space, which is the root coordinates of pointer actions.
struct Stream {
  uint32_t node = 0;
  int32_t x = 0, y = 0;           // "position"; a stream without one lies at the origin
  int32_t width = 0, height = 0;  // "size"; a stream without one covers nothing
  friend bool operator==(const Stream&, const Stream&) = default;
};
// The "streams" field (a(ua{sv})) of a Start response; none when it is absent.
Result<std::vector<Stream>> portalStreams(const Results& results);

// The request object path a portal method answers with.
Result<std::string> requestPathOf(const Result<dbus::Body>& reply);

// "qel_<pid>_<seq>".
std::string requestToken(int64_t pid, uint64_t seq);
// The request object the portal makes for `token` of the connection named `uniqueName`.
std::string predictRequestPath(std::string_view uniqueName, std::string_view token);
// The local path of a file:// URI, percent-escapes decoded; any other text as it is.
std::string fileURIPath(std::string_view uri);
// Go's rendering of a duration: 2m0s, 1.5s, 300ms.
std::string durationText(std::chrono::nanoseconds d);

// Receives single key events; the portal client is one, tests have others.
class KeySink {
 public:
  virtual ~KeySink() = default;
  // One keysym pressed (true) or released (false).
  virtual Error sendKeySym(const Context& ctx, int32_t keysym, bool pressed) = 0;
};

// Receives pointer events; the portal client is one, tests have others.
class PointerSink {
 public:
  virtual ~PointerSink() = default;
  // The pointer to (x, y) in the coordinates of the stream whose node is `node`.
  virtual Error movePointer(const Context& ctx, uint32_t node, double x, double y) = 0;
  // A button, by its Linux code (BTN_LEFT 0x110), pressed (true) or released (false).
  virtual Error sendButton(const Context& ctx, int32_t button, bool pressed) = 0;
  // Wheel steps on an axis (0 vertical, 1 horizontal); positive is down or right.
  virtual Error sendScroll(const Context& ctx, uint32_t axis, int32_t steps) = 0;
};

// What the pointer of the RemoteDesktop session can use.
struct PointerSession {
  bool granted = false;         // the session was started with the pointer device
  std::vector<Stream> streams;  // its monitor streams
};

class PortalClient final : public KeySink, public PointerSink {
 public:
  // Time limits. The defaults are the product's; tests shorten them.
  struct Limits {
    std::chrono::nanoseconds response = std::chrono::seconds(120);  // a request's Response
    std::chrono::nanoseconds version = std::chrono::seconds(5);     // each interface version read
    // Closing the RemoteDesktop session at shut-down: a portal that never answers must not
    // keep the helper from exiting.
    std::chrono::nanoseconds close = std::chrono::seconds(3);
    // Opening the connection, so that a wedged bus cannot hold the callers waiting on it.
    std::chrono::nanoseconds connect = std::chrono::seconds(10);
  };

  // A private connection to the user's session bus.
  static Result<std::shared_ptr<PortalClient>> newPortalClient(const Limits& limits);
  static Result<std::shared_ptr<PortalClient>> newPortalClient() {
    return newPortalClient(Limits{});
  }
  ~PortalClient() override;
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // Ends the RemoteDesktop session, if any, and closes the connection.
  void Close();

  // Screenshot and RemoteDesktop interfaces available; probed once, on first call.
  std::pair<bool, bool> interfaces();
  // The pointer can go through the RemoteDesktop session: it offers the pointer device and the
  // ScreenCast interface is there for a monitor source. Part of the same one-time probe.
  bool pointerAvailable();
  Error lastInputError();

  std::string nextToken();
  std::string requestPath(std::string_view token) const;
  Error addMatch(const std::string& path);
  // Takes the rule of addMatch away again; the outcome is not reported.
  void removeMatch(const std::string& path);

  // A portal call: given the token, makes the method call and gives the request path the
  // portal answered with.
  using PortalCall = std::function<Result<std::string>(const std::string& token)>;
  Result<Results> request(const Context& ctx, const PortalCall& call);

  // A screenshot of everything, as the file the portal wrote (read, then deleted).
  Result<Bytes> CaptureScreenshot(const Context& ctx);

  // The RemoteDesktop session for input, started on first need; with the pointer when the probe
  // found it available, so that one consent dialog covers both.
  Error ensureInputSession(const Context& ctx);
  struct Started {
    std::string session;  // the handle
    PointerSession pointer;
  };
  Result<Started> startRemoteSession(const Context& ctx, bool withPointer);
  Error selectDevices(const Context& ctx, const std::string& session, uint32_t types);
  // A monitor source (several allowed) for the RemoteDesktop session, through ScreenCast.
  Error selectSources(const Context& ctx, const std::string& session);
  // The Start response's results.
  Result<Results> startSession(const Context& ctx, const std::string& session);
  std::pair<std::string, bool> sessionState();
  PointerSession pointerSession();
  void markLegacy();
  Error sendKeySym(const Context& ctx, int32_t keysym, bool pressed) override;
  Error movePointer(const Context& ctx, uint32_t node, double x, double y) override;
  Error sendButton(const Context& ctx, int32_t button, bool pressed) override;
  Error sendScroll(const Context& ctx, uint32_t axis, int32_t steps) override;

  const std::shared_ptr<dbus::Connection>& connection() const { return conn_; }

 private:
  PortalClient(std::shared_ptr<dbus::Connection> conn, const Limits& limits);

  void probeLocked();
  // Session.Close under its own limit, bound to no request; the outcome is not reported.
  void closeSession(const std::string& session);
  uint32_t interfaceVersion(const char* interface);
  // A uint32 property of the portal object; 0 when it cannot be read.
  uint32_t portalProperty(const char* interface, const char* name);
  // A RemoteDesktop request whose call has a current form and an older one without the
  // session handle; `args` are the older form's arguments.
  Result<Results> twoFormRequest(
      const Context& ctx, const char* member, const std::string& session,
      const std::function<std::vector<dbus::Value>(const std::string&)>& args);
  Result<dbus::Body> callPortal(const Context& ctx, const char* interface, const char* member,
                                std::vector<dbus::Value> args);

  const std::shared_ptr<dbus::Connection> conn_;
  const Limits limits_;
  std::atomic<uint64_t> tokenSeq_{0};

  std::mutex mu_;  // guards the fields below
  bool probed_ = false;
  bool shotReady_ = false;
  bool remoteReady_ = false;
  // The ScreenCast interface reported a non-zero version (probed only with RemoteDesktop).
  bool castReady_ = false;
  // RemoteDesktop's AvailableDeviceTypes has the pointer (probed only with ScreenCast).
  bool pointerDevice_ = false;
  std::string session_;
  bool sessionReady_ = false;
  bool starting_ = false;
  bool rdLegacy_ = false;
  Error inputError_;
  // The started session's pointer: granted or not, and its monitor streams.
  PointerSession pointer_;
};

}  // namespace qel::portal
