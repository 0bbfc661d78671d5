// Test-side X peers: a tiny X client, spoken through the product's own connection, that makes
// the windows the tests look at; the other X programs (window manager, terminal, xdotool) run
// as children that end with the fixture; and a bounded poll for the server to reach a state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "support/spawn.h"
#include "x11/conn.h"
#include "x11/wire.h"
#include "xvfb.h"

namespace qel::testing {

// Polls `cond` every few milliseconds until it holds; false once `limit` has passed. Other
// processes (the window manager above all) act asynchronously, so tests wait for the state
// they need rather than for a guessed time.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

// A program on the test's X server: the test process's own display, cookie file and Wayland
// socket must not leak into it. Its standard streams go to /dev/null unless changed.
inline Spawn onDisplay(std::vector<std::string> argv, const std::string& display) {
  return Spawn{.argv = std::move(argv),
               .env = {{"DISPLAY", display},
                       {"XAUTHORITY", "/nonexistent"},
                       {"WAYLAND_DISPLAY", std::nullopt}},
               .fds = {{0, Stdio::null()}, {1, Stdio::null()}, {2, Stdio::null()}}};
}

// Starts `s`; nothing, and a failed test, when it cannot start.
inline std::unique_ptr<Child> startChild(const Spawn& s) {
  Result<std::unique_ptr<Child>> c = Child::start(s);
  if (!c.ok()) {
    ADD_FAILURE() << "cannot start " << s.argv.at(0) << ": " << c.error().text();
    return nullptr;
  }
  return std::move(*c);
}

// A program run against the test's X server, its output discarded; stopped with SIGTERM and
// reaped when the handle goes, unless it has already ended.
inline std::unique_ptr<Child> spawnOnDisplay(std::vector<std::string> argv,
                                             const std::string& display) {
  return startChild(onDisplay(std::move(argv), display));
}

// Waits (at most 10 s) for a program to end by itself; its exit code, or -1.
inline int waitExit(Child& c) {
  Result<int> status = c.wait(std::chrono::seconds(10));
  return status.ok() ? exitCode(*status) : -1;
}

// How a fixture window is made.
struct WindowPlan {
  uint32_t parent = 0;  // 0: the root
  int16_t x = 0, y = 0;
  uint16_t width = 100, height = 100;
  bool inputOnly = false;
  std::optional<uint32_t> background;  // CWBackPixel
  bool overrideRedirect = false;
  std::optional<std::string> wmClass;  // raw WM_CLASS bytes, type STRING
  std::optional<std::string> wmName;   // WM_NAME, type STRING
  bool map = true;
};

// A ClientMessage event of format 32 about `window`, with up to five data words.
inline std::string clientMessage(uint32_t window, uint32_t type, std::vector<uint32_t> data) {
  data.resize(5);
  x11::Writer w;
  w.u8(33).u8(32).u16(0).u32(window).u32(type);
  for (uint32_t v : data) w.u32(v);
  return w.take();
}

// One client connection to the test's server. Every call completes with a round trip, so the
// server has acted on it (though a window manager may still be reacting) when it returns.
class XClient {
 public:
  static std::unique_ptr<XClient> dial(const std::string& display) {
    ScopedEnv env({{"XAUTHORITY", "/nonexistent"}});
    auto c = x11::dialX11(display);
    if (!c.ok()) {
      ADD_FAILURE() << "test client cannot connect: " << c.error().text();
      return nullptr;
    }
    return std::unique_ptr<XClient>(new XClient(std::move(*c)));
  }

  x11::Conn& conn() { return *c_; }
  uint32_t root() const { return c_->setup().root; }

  // Runs `f` with the connection's lock held, bounded by 10 s.
  template <class F>
  auto Locked(F&& f) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    ScopedCancel end(cancel);
    x11::Lock lock(*c_, ctx);
    return f(*c_);
  }

  uint32_t atom(std::string_view name) {
    return Locked([&](x11::Conn& c) { return c.atomLocked(name).value(); });
  }

  // The new window's id, or 0 after reporting the failure.
  uint32_t Create(const WindowPlan& s) {
    uint32_t id = c_->setup().resourceBase | next_++;
    x11::Writer w;
    w.u32(id).u32(s.parent != 0 ? s.parent : root()).i16(s.x).i16(s.y);
    w.u16(s.width).u16(s.height).u16(0).u16(s.inputOnly ? 2 : 1).u32(0);
    uint32_t mask = (s.background ? 0x2u : 0u) | (s.overrideRedirect ? 0x200u : 0u);
    w.u32(mask);
    if (s.background) w.u32(*s.background);  // values in mask-bit order
    if (s.overrideRedirect) w.u32(1);
    bool ok = Run("CreateWindow", [&](x11::Conn& c) { return c.writeRequest(1, 0, w.data()); });
    if (ok && s.wmClass) ok = setText(id, "WM_CLASS", "STRING", *s.wmClass);
    if (ok && s.wmName) ok = setText(id, "WM_NAME", "STRING", *s.wmName);
    if (ok && s.map) ok = map(id);
    return ok ? id : 0;
  }

  bool map(uint32_t window) { return Simple("MapWindow", 8, window); }
  bool unmap(uint32_t window) { return Simple("UnmapWindow", 10, window); }
  bool Destroy(uint32_t window) { return Simple("DestroyWindow", 4, window); }

  // Focus straight to `window` (revert-to Parent, CurrentTime), as a client may do itself.
  bool focus(uint32_t window) {
    return Run("SetInputFocus", [&](x11::Conn& c) {
      return c.writeRequest(42, 2, x11::Writer().u32(window).u32(0).data());
    });
  }

  bool setProperty(uint32_t window, std::string_view name, std::string_view type, uint8_t format,
                   std::string_view data) {
    uint32_t prop = atom(name), typeAtom = atom(type);
    x11::Writer w;
    w.u32(window).u32(prop).u32(typeAtom).u8(format).zeros(3);
    w.u32(static_cast<uint32_t>(data.size() / (format / 8))).bytes(data).pad();
    return Run("ChangeProperty", [&](x11::Conn& c) { return c.writeRequest(18, 0, w.data()); });
  }
  bool setText(uint32_t window, std::string_view name, std::string_view type,
               std::string_view text) {
    return setProperty(window, name, type, 8, text);
  }
  bool setAtoms(uint32_t window, std::string_view name, const std::vector<std::string>& atoms) {
    x11::Writer data;
    for (const std::string& a : atoms) data.u32(atom(a));
    return setProperty(window, name, "ATOM", 32, data.data());
  }

  // Sends `event` to the root window for the window manager (SubstructureNotify and
  // SubstructureRedirect), as EWMH requests are sent.
  bool sendToRoot(const std::string& event) {
    return Run("SendEvent", [&](x11::Conn& c) -> Result<uint16_t> {
      if (Error e = c.sendEventLocked(c.setup().root, 0x180000, event)) return e;
      return c.seq();
    });
  }

  std::vector<uint32_t> property32(uint32_t window, std::string_view name) {
    uint32_t prop = atom(name);
    return Locked([&](x11::Conn& c) { return c.property32Locked(window, prop).value(); });
  }
  std::vector<uint32_t> rootProperty32(std::string_view name) { return property32(root(), name); }
  uint32_t activeWindow() {
    std::vector<uint32_t> v = rootProperty32("_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v[0];
  }
  // The window manager's stacking list, bottom first.
  std::vector<uint32_t> stacking() { return rootProperty32("_NET_CLIENT_LIST_STACKING"); }

  std::optional<x11::Tree> Tree(uint32_t window) {
    auto t = Locked([&](x11::Conn& c) { return c.queryTreeLocked(window); });
    if (!t.ok()) return std::nullopt;
    return *t;
  }
  std::optional<std::pair<uint16_t, uint16_t>> Size(uint32_t window) {
    auto g = Locked([&](x11::Conn& c) { return c.geometryLocked(window); });
    if (!g.ok()) return std::nullopt;
    return *g;
  }
  std::optional<std::pair<int16_t, int16_t>> origin(uint32_t window) {
    auto o = Locked([&](x11::Conn& c) { return c.translateLocked(window, c.setup().root, 0, 0); });
    if (!o.ok()) return std::nullopt;
    return *o;
  }

 private:
  explicit XClient(std::unique_ptr<x11::Conn> c) : c_(std::move(c)) {}

  // Writes one request and collects its error, if any, with a round trip.
  template <class F>
  bool Run(const char* what, F&& write) {
    Error err = Locked([&](x11::Conn& c) -> Error {
      Result<uint16_t> seq = write(c);
      if (!seq.ok()) return seq.error();
      return c.syncSince(*seq);
    });
    if (err) ADD_FAILURE() << what << ": " << err.text();
    return !err;
  }
  bool Simple(const char* what, uint8_t opcode, uint32_t window) {
    return Run(what, [&](x11::Conn& c) {
      return c.writeRequest(opcode, 0, x11::Writer().u32(window).data());
    });
  }

  std::unique_ptr<x11::Conn> c_;
  uint32_t next_ = 1;
};

// The openbox window manager on the test's server, with the system's default configuration
// rather than the user's; ready once it has announced itself through EWMH.
class Openbox {
 public:
  static std::unique_ptr<Openbox> Start(const std::string& display, XClient& x) {
    auto ob = std::unique_ptr<Openbox>(new Openbox());
    ob->child_ = spawnOnDisplay(
        {"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"}, display);
    if (!ob->child_) return nullptr;
    bool ready = waitFor([&] {
      std::vector<uint32_t> check = x.rootProperty32("_NET_SUPPORTING_WM_CHECK");
      return !check.empty() && check[0] != 0 && !x.rootProperty32("_NET_SUPPORTED").empty();
    });
    if (!ready) {
      ADD_FAILURE() << "openbox did not announce itself within 10 s";
      return nullptr;
    }
    // Windows mapped while openbox is still starting are taken on without focus. It answers
    // _NET_REQUEST_FRAME_EXTENTS only from its event loop, which it enters once started, so
    // the answer on a probe window shows that it is running. The request is repeated in case
    // the first one came before openbox listened for it.
    uint32_t probe = x.Create({.map = false});
    uint32_t request = x.atom("_NET_REQUEST_FRAME_EXTENTS");
    ready = probe != 0 && waitFor([&, tries = 0]() mutable {
              if (tries++ % 30 == 0) x.sendToRoot(clientMessage(probe, request, {}));
              return !x.property32(probe, "_NET_FRAME_EXTENTS").empty();
            });
    if (probe != 0) x.Destroy(probe);
    if (!ready) {
      ADD_FAILURE() << "openbox did not start its event loop within 10 s";
      return nullptr;
    }
    return ob;
  }

 private:
  Openbox() = default;
  std::unique_ptr<Child> child_;
};

}  // namespace qel::testing
