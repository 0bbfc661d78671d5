// The pointer of a Wayland session through the real portal frontend: a RemoteDesktop session
// that also selects a ScreenCast monitor source, with our test backend answering, recording the
// pointer events it receives and offering the streams the control file names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "contract/codec.h"
#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/router.h"
#include "portal_actions.h"
#include "portal_peers.h"
#include "support/scoped_env.h"

namespace qel::linux_backend {
namespace {

using qel::testing::keyAction;
using qel::testing::pointerAction;
using qel::testing::typeAction;

using contract::Action;
using qel::testing::RealPortal;
using qel::testing::ScopedEnv;

constexpr char kWithScreenCast[] =
    "org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.RemoteDesktop;"
    "org.freedesktop.impl.portal.Access;org.freedesktop.impl.portal.ScreenCast;";
constexpr char kWithoutScreenCast[] =
    "org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.RemoteDesktop;"
    "org.freedesktop.impl.portal.Access;";

// The replies of a Wayland desktop without ScreenCast, as they were before the pointer could go
// through the portal: they must stay byte for byte.
constexpr char kKeyboardOnlyCapabilities[] =
    R"({"backend":"wayland","display_server":"wayland","capture":true,"input":true,)"
    R"("ax":false,"background_window_input":false,"delivery_modes":["background"],)"
    R"("capture_permission":"prompt-or-granted","input_permission":"prompt-or-granted",)"
    R"("ax_permission":"unavailable","display_count":0,"accessibility":false,)"
    R"("window_capture":false,"screen_capture":true,"semantic_actions":false,)"
    R"("keyboard":true,"pointer":false,"scroll":false,"drag":false,)"
    R"("clipboard_read":false,"clipboard_write":false,"background_input":false,)"
    R"("vision_fallback":false,"desktop":"qeltest"})";
constexpr char kPermissionsDetail[] =
    "AT-SPI accessibility bus unavailable; install at-spi2-core and enable accessibility "
    "(org.a11y.Status.IsEnabled). Wayland: capture and input are granted through XDG portal "
    "prompts on first use.";
std::string keyboardOnlyRefusal(std::string_view kind) {
  return fmt::sprintf(
      "UNSUPPORTED: Wayland input is keyboard-only through RemoteDesktop.NotifyKeyboardKeysym: "
      "%s needs a screencast stream node for absolute pointer positioning; use the "
      "accessibility actions or an X11 session",
      {kind});
}
constexpr char kDenied[] =
    "PERMISSION_DENIED: the RemoteDesktop portal request was denied; approve the input prompt "
    "and retry";

using Lines = std::vector<std::string>;

class PortalPointerTest : public ::testing::Test {
 protected:
  // The real frontend with our backend offering `interfaces`; `control` is in place before the
  // frontend starts, so that it reads the device types from it.
  void Start(const char* interfaces, const std::string& control = "") {
    env_.reset();
    portal_.reset();
    others_.clear();
    RealPortal::Options o;
    o.portals["qeltest.portal"] = RealPortal::backendPortalFile(interfaces);
    portal_ = RealPortal::Start(o, [&](RealPortal& p) {
      p.control(control);
      return true;
    });
    ASSERT_TRUE(portal_);
    env_ = portal_->waylandSession();
  }

  std::unique_ptr<LinuxBackend> Backend() { return std::make_unique<LinuxBackend>(); }

  // An action's reply: "performed", or the error's text.
  std::string act(LinuxBackend& b, const Action& a) {
    Result<contract::ActionResult> r = b.Act(ctx_, a);
    if (!r.ok()) return r.error().text();
    return r->ok ? r->outcome : "not ok";
  }

  static bool isInput(const std::string& line) {
    return line.starts_with("key ") || line.starts_with("pointer-");
  }

  // The input events the backend has received, in order, up to and including `last`; the
  // frontend forwards them in the order the helper sent them. Other lines are kept for
  // requests().
  Lines eventsUntil(const std::string& last) {
    std::optional<std::string> found = portal_->backend().waitLine(last);
    Lines out;
    for (std::string& l : portal_->backend().takeAll()) {
      (isInput(l) ? out : others_).push_back(std::move(l));
    }
    if (found) out.push_back(*found);
    return out;
  }

  // The requests the backend has seen since the last call; input events, session ends and the
  // backend's own start-up lines left out.
  Lines requests() {
    Lines out;
    Lines lines = std::exchange(others_, {});
    for (std::string& l : portal_->backend().takeAll()) lines.push_back(std::move(l));
    for (std::string& l : lines) {
      if (isInput(l) || l.starts_with("owner ") || l == "ready" ||
          l.starts_with("session-close ")) {
        continue;
      }
      out.push_back(std::move(l));
    }
    return out;
  }

  std::unique_ptr<RealPortal> portal_;
  std::unique_ptr<ScopedEnv> env_;
  Lines others_;
  Context ctx_ = Context::background();
};

TEST_F(PortalPointerTest, AClickLandsOnItsStreamWithTheModifiersAroundIt) {
  Start(kWithScreenCast);
  auto b = Backend();
  Action click = pointerAction("click", 100.7, 200, [](Action& a) { a.modifiers = {"ctrl"}; });
  Result<contract::ActionResult> r = b->Act(ctx_, click);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->outcome, "performed");
  EXPECT_FALSE(r->verified);
  EXPECT_FALSE(r->focusChanged);
  EXPECT_EQ(eventsUntil("key 0xffe3 0"),
            (Lines{"key 0xffe3 1", "pointer-abs 44 100 200", "pointer-button 272 1",
                   "pointer-button 272 0", "key 0xffe3 0"}));
  // One session, one consent, with the devices of old plus a monitor source of its own.
  EXPECT_EQ(requests(), (Lines{"create", "select types=3", "sources types=1 multiple=1", "start"}));

  // Keys go through the same session.
  EXPECT_EQ(act(*b, keyAction("a")), "performed");
  EXPECT_EQ(eventsUntil("key 0x61 0"), (Lines{"key 0x61 1", "key 0x61 0"}));
  EXPECT_EQ(requests(), Lines{});

  // Other kinds without an element answer as on X11.
  Action press = pointerAction("press", 1, 1);
  EXPECT_EQ(act(*b, press), "UNSUPPORTED: action kind press");
  // A window of its own is still out of reach, whatever the delivery.
  Action toWindow = pointerAction("click", 5, 5, [](Action& a) {
    a.windowID = "0x400001";
    a.delivery = "foreground";
  });
  EXPECT_EQ(act(*b, toWindow),
            "BACKGROUND_UNAVAILABLE: window 0x400001 drops background click events: Wayland is "
            "compositor-focus-only: a non-focused surface cannot be addressed; retry with "
            "delivery:\"foreground\" or use the accessibility actions");
  EXPECT_EQ(requests(), Lines{});
}

TEST_F(PortalPointerTest, EachPointOnTheStreamThatShowsIt) {
  Start(kWithScreenCast, "streams=44@0,0:640x480;45@640,0:800x600\n");
  auto b = Backend();
  struct Case {
    double x, y;
    std::string want;
  };
  const Case cases[] = {
      {10, 20, "pointer-abs 44 10 20"},      {639, 479, "pointer-abs 44 639 479"},
      {640, 0, "pointer-abs 45 0 0"},        {1000, 300, "pointer-abs 45 360 300"},
      {1439, 599, "pointer-abs 45 799 599"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(act(*b, pointerAction("click", c.x, c.y)), "performed");
    EXPECT_EQ(eventsUntil("pointer-button 272 0"),
              (Lines{c.want, "pointer-button 272 1", "pointer-button 272 0"}))
        << c.x << "," << c.y;
  }
  // Below the first monitor and right of everything: nothing is sent.
  for (auto [x, y] : {std::pair{100, 480}, std::pair{1440, 10}}) {
    EXPECT_EQ(act(*b, pointerAction("double_click", x, y)),
              fmt::sprintf("INVALID_TARGET: no screen-cast stream of the RemoteDesktop session "
                           "shows (%d, %d); its streams show 640x480 at (0, 0), 800x600 at "
                           "(640, 0)",
                           {x, y}));
  }
  EXPECT_EQ(act(*b, keyAction("z")), "performed");
  EXPECT_EQ(eventsUntil("key 0x7a 0"), (Lines{"key 0x7a 1", "key 0x7a 0"}));
}

TEST_F(PortalPointerTest, DragsAndScrolls) {
  Start(kWithScreenCast, "streams=44@0,0:640x480;45@640,0:800x600\n");
  auto b = Backend();
  Action drag = pointerAction("drag", 600, 100, [](Action& a) {
    a.x2 = 680;
    a.y2 = 180;
    a.button = "right";
    a.modifiers = {"shift"};
  });
  EXPECT_EQ(act(*b, drag), "performed");
  EXPECT_EQ(eventsUntil("key 0xffe1 0"),
            (Lines{"key 0xffe1 1", "pointer-abs 44 600 100", "pointer-button 273 1",
                   "pointer-abs 44 610 110", "pointer-abs 44 620 120", "pointer-abs 44 630 130",
                   "pointer-abs 45 0 140", "pointer-abs 45 10 150", "pointer-abs 45 20 160",
                   "pointer-abs 45 30 170", "pointer-abs 45 40 180", "pointer-button 273 0",
                   "key 0xffe1 0"}));

  Action scroll = pointerAction("scroll", 700, 50, [](Action& a) {
    a.deltaY = 3;
    a.deltaX = -1.5;
  });
  EXPECT_EQ(act(*b, scroll), "performed");
  EXPECT_EQ(eventsUntil("pointer-discrete 1 -2"),
            (Lines{"pointer-abs 45 60 50", "pointer-discrete 0 3", "pointer-discrete 1 -2"}));
}

TEST_F(PortalPointerTest, ARefusalIsTheKeyboardsRefusal) {
  struct Case {
    std::string control;
    Lines wantRequests;
  };
  const Case cases[] = {
      {"sources=deny\n", {"create", "select types=3", "sources types=1 multiple=1"}},
      {"sources=cancel\n", {"create", "select types=3", "sources types=1 multiple=1"}},
      {"start=cancel\n", {"create", "select types=3", "sources types=1 multiple=1", "start"}},
  };
  for (const Case& c : cases) {
    Start(kWithScreenCast, c.control);
    auto b = Backend();
    // Neither a click nor a key asks again once the user has said no.
    EXPECT_EQ(act(*b, pointerAction("click", 5, 5)), kDenied) << c.control;
    EXPECT_EQ(act(*b, pointerAction("scroll", 5, 5)), kDenied) << c.control;
    EXPECT_EQ(act(*b, keyAction("a")), kDenied) << c.control;
    EXPECT_EQ(requests(), c.wantRequests) << c.control;
    EXPECT_EQ(b->GetCapabilities(ctx_)->inputPermission, "denied") << c.control;
  }
}

// The same requests on desktops that cannot position the pointer, and on one that can.
TEST_F(PortalPointerTest, WithoutScreenCastNothingChanges) {
  struct Case {
    const char* name;
    const char* interfaces;
    std::string control;
    std::string wantClick;
    Lines wantRequests;  // of the click and the key together
    bool wantPointer;
  };
  const Case cases[] = {
      {"no ScreenCast", kWithoutScreenCast, "", keyboardOnlyRefusal("click"),
       Lines{"create", "select types=3", "start"}, false},
      {"no pointer device", kWithScreenCast, "devices=1\n", keyboardOnlyRefusal("click"),
       Lines{"create", "select types=3", "start"}, false},
      {"both", kWithScreenCast, "", "performed",
       Lines{"create", "select types=3", "sources types=1 multiple=1", "start"}, true},
      // The portal started the session without a stream: the keyboard works, the pointer cannot.
      {"no stream", kWithScreenCast, "streams=none\n",
       "UNSUPPORTED: the RemoteDesktop session was started without the pointer device or without "
       "a monitor stream, so the pointer has nowhere to go; use the accessibility actions",
       Lines{"create", "select types=3", "sources types=1 multiple=1", "start"}, true},
  };
  for (const Case& c : cases) {
    Start(c.interfaces, c.control);
    auto b = Backend();
    Result<contract::Capabilities> caps = b->GetCapabilities(ctx_);
    ASSERT_TRUE(caps.ok()) << c.name;
    std::string want = kKeyboardOnlyCapabilities;
    if (c.wantPointer) {
      const std::string before = R"("pointer":false,"scroll":false,"drag":false)";
      want.replace(want.find(before), before.size(), R"("pointer":true,"scroll":true,"drag":true)");
    }
    EXPECT_EQ(contract::encode(*caps).value(), want) << c.name;
    EXPECT_EQ(b->GetPermissions(ctx_)->detail, kPermissionsDetail) << c.name;

    // The key first, so that the session exists when the click comes.
    EXPECT_EQ(act(*b, keyAction("ctrl+a")), "performed") << c.name;
    EXPECT_EQ(eventsUntil("key 0xffe3 0"),
              (Lines{"key 0xffe3 1", "key 0x61 1", "key 0x61 0", "key 0xffe3 0"}))
        << c.name;
    EXPECT_EQ(act(*b, pointerAction("click", 5, 5)), c.wantClick) << c.name;
    EXPECT_EQ(requests(), c.wantRequests) << c.name;
  }
}

// A click as the first action of a desktop without ScreenCast opens no session, as before.
TEST_F(PortalPointerTest, WithoutScreenCastAClickOpensNoSession) {
  Start(kWithoutScreenCast);
  auto b = Backend();
  EXPECT_EQ(act(*b, pointerAction("drag", 5, 5)), keyboardOnlyRefusal("drag"));
  EXPECT_EQ(requests(), Lines{});
}

}  // namespace
}  // namespace qel::linux_backend
