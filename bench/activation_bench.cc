// How long activating a window takes under a real window manager (Xvfb and openbox): the
// product's activateLocked, which returns once the manager reports the window active, against
// a fixed 45 ms wait followed by the same final check, and the manager's own reaction time.
// Prints medians; needs Xvfb and openbox installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "../tests/linux/xvfb.h"
#include "linux/x11/windows.h"
#include "support/spawn.h"
#include "x11/conn.h"
#include "x11/wire.h"

namespace {

using qel::Clock;
using qel::Error;
using qel::x11::Conn;

using Millis = std::chrono::duration<double, std::milli>;

bool waitFor(const std::function<bool()>& cond) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

uint32_t rootProperty(Conn& c, const char* name) {
  std::vector<uint32_t> v = c.property32Locked(c.setup().root, c.atomLocked(name).value()).value();
  return v.empty() ? 0 : v[0];
}

Error sendToRoot(Conn& c, uint32_t window, uint32_t type) {
  qel::x11::Writer ev;
  ev.u8(33).u8(32).u16(0).u32(window).u32(type).zeros(20);
  return c.sendEventLocked(c.setup().root, 0x180000, ev.data());
}

// A mapped top-level window; 0 on failure.
uint32_t makeWindow(Conn& c, uint32_t id, int16_t x, bool map) {
  qel::x11::Writer w;
  w.u32(id).u32(c.setup().root).i16(x).i16(50).u16(300).u16(200).u16(0).u16(1).u32(0).u32(0);
  auto seq = c.writeRequest(1, 0, w.data());
  if (!seq.ok() || c.syncSince(*seq)) return 0;
  if (map) {
    seq = c.writeRequest(8, 0, qel::x11::Writer().u32(id).data());
    if (!seq.ok() || c.syncSince(*seq)) return 0;
  }
  return id;
}

// The activation the product had before: always the whole 45 ms, then the check.
Error activateFixed(Conn& c, uint32_t window) {
  if (Error e = sendToRoot(c, window, c.atomLocked("_NET_ACTIVE_WINDOW").value())) return e;
  if (Error e = c.syncSince(c.seq())) return e;
  std::this_thread::sleep_for(std::chrono::milliseconds(45));
  if (qel::x11::provider::activeWindowLocked(c).value() == window) return Error();
  return c.setInputFocusLocked(window);
}

// The manager's reaction alone: the request, then asking again without any pause.
Error activateBusy(Conn& c, uint32_t window) {
  if (Error e = sendToRoot(c, window, c.atomLocked("_NET_ACTIVE_WINDOW").value())) return e;
  if (Error e = c.syncSince(c.seq())) return e;
  while (qel::x11::provider::activeWindowLocked(c).value() != window) {
  }
  return Error();
}

// Activates a and b in turn `rounds` times each; the median time of one activation.
double median(Conn& c, uint32_t a, uint32_t b, int rounds,
              const std::function<Error(Conn&, uint32_t)>& activate, int* misses) {
  std::vector<double> times;
  for (int i = 0; i < 2 * rounds; ++i) {
    uint32_t target = i % 2 == 0 ? a : b;
    auto start = Clock::now();
    Error e = activate(c, target);
    times.push_back(Millis(Clock::now() - start).count());
    if (e || rootProperty(c, "_NET_ACTIVE_WINDOW") != target) ++*misses;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  auto x = qel::testing::Xvfb::Start({.screen = "1024x768x24"});
  if (!x) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ::setenv("XAUTHORITY", "/nonexistent", 1);
  auto dialed = qel::x11::dialX11(x->display());
  if (!dialed.ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", dialed.error().text().c_str());
    return 1;
  }
  Conn& c = **dialed;
  qel::x11::Lock lock(c, qel::Context::background());

  auto wm = qel::testing::Child::start(
      {.argv = {"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"},
       .fds = {{1, qel::testing::Stdio::null()}, {2, qel::testing::Stdio::null()}}});
  if (!wm.ok()) {
    std::fprintf(stderr, "cannot start openbox\n");
    return 1;
  }
  // Ready once it answers _NET_REQUEST_FRAME_EXTENTS, which it does from its event loop.
  uint32_t probe = makeWindow(c, c.setup().resourceBase | 1, 0, false);
  uint32_t request = c.atomLocked("_NET_REQUEST_FRAME_EXTENTS").value();
  uint32_t extents = c.atomLocked("_NET_FRAME_EXTENTS").value();
  int tries = 0;
  bool ready = probe != 0 && waitFor([&] {
                 if (tries++ % 30 == 0) (void)sendToRoot(c, probe, request);
                 (void)c.syncSince(c.seq());
                 return !c.property32Locked(probe, extents).value().empty();
               });
  uint32_t a = makeWindow(c, c.setup().resourceBase | 2, 40, true);
  uint32_t b = makeWindow(c, c.setup().resourceBase | 3, 500, true);
  ready = ready && a != 0 && b != 0 &&
          waitFor([&] { return rootProperty(c, "_NET_ACTIVE_WINDOW") == b; });
  if (!ready) {
    std::fprintf(stderr, "openbox did not take the windows on\n");
    return 1;
  }

  int misses = 0;
  double polled = median(c, a, b, 200, qel::x11::provider::activateLocked, &misses);
  double busy = median(c, a, b, 200, activateBusy, &misses);
  double fixed = median(c, a, b, 20, activateFixed, &misses);
  std::printf("activateLocked (polls _NET_ACTIVE_WINDOW): median %.2f ms over 400\n", polled);
  std::printf("window manager reaction (busy polling):    median %.2f ms over 400\n", busy);
  std::printf("fixed 45 ms wait + final check:            median %.2f ms over 40\n", fixed);
  std::printf("activations that did not take effect: %d\n", misses);

  return misses == 0 ? 0 : 1;
}
