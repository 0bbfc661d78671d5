/*
 * Checks how the Linux backend names the session, the display server and the desktop from
 * environment variables alone, and what it reports when no display server is found. Each case
 * builds a ScopedEnv inside its own loop iteration, setting or unsetting XDG_SESSION_TYPE,
 * WAYLAND_DISPLAY, DISPLAY or XDG_CURRENT_DESKTOP. It then calls probeSession or desktopName, or
 * builds a fresh LinuxBackend while that environment is in place. The headless test compares
 * encoded JSON text exactly, so field order and wording are part of what it checks.
 */
#include <gtest/gtest.h>

#include "linux/router.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::ScopedEnv;

TEST(SessionTest, ProbeSession) {
  struct Case {
    const char *sessionType, *wayland, *display;
    const char* want;
  };
  // An explicit session type wins whatever its case ("X11", "WAYLAND"). With "tty" and an empty
  // WAYLAND_DISPLAY, a non-empty DISPLAY gives x11 and an empty one gives headless, so empty
  // values count as unset. With no session type, a set WAYLAND_DISPLAY wins over DISPLAY.
  const Case cases[] = {
      {"X11", nullptr, nullptr, "x11"},        {"tty", "", ":0", "x11"},
      {nullptr, "wayland-0", ":0", "wayland"}, {"WAYLAND", nullptr, nullptr, "wayland"},
      {nullptr, nullptr, nullptr, "headless"}, {"tty", "", "", "headless"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"XDG_SESSION_TYPE", c.sessionType},
                   {"WAYLAND_DISPLAY", c.wayland},
                   {"DISPLAY", c.display}});
    SessionInfo s = probeSession();
    EXPECT_EQ(s.SessionType, c.want);
    EXPECT_EQ(s.DisplayServer, c.want);
  }
}

TEST(SessionTest, DesktopName) {
  // The piece before the first colon is lower-cased. An empty or unset value gives "unknown", but
  // ":GNOME" gives the empty first piece rather than "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"ubuntu:GNOME", "ubuntu"}, {"KDE", "kde"}, {"", "unknown"},
      {nullptr, "unknown"},       {":GNOME", ""},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env({{"XDG_CURRENT_DESKTOP", value}});
    EXPECT_EQ(desktopName(), want) << (value ? value : "(unset)");
  }
}

// The session says x11, but with DISPLAY unset no X11 connection exists and the reason is kept as
// text.
TEST(SessionTest, X11SessionWithoutDisplayDoesNotDial) {
  ScopedEnv env({{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}});
  LinuxBackend b;
  EXPECT_EQ(b.x11(), nullptr);
  EXPECT_EQ(b.x11Why(), "DISPLAY is not set");
}

TEST(SessionTest, HeadlessReports) {
  ScopedEnv env({{"XDG_SESSION_TYPE", nullptr},
                 {"DISPLAY", nullptr},
                 {"WAYLAND_DISPLAY", nullptr},
                 {"XDG_CURRENT_DESKTOP", ":GNOME"}});
  LinuxBackend b;
  // For a headless session x11Why stays empty; the "DISPLAY is not set" reason above comes only
  // with a session typed x11.
  EXPECT_EQ(b.x11Why(), "");
  Context ctx = Context::background();
  EXPECT_EQ(contract::encode(b.GetCapabilities(ctx).value()).value(),
            R"({"backend":"unsupported","display_server":"headless","capture":false,)"
            R"("input":false,"ax":false,"background_window_input":false,)"
            R"("capture_permission":"unavailable","input_permission":"unavailable",)"
            R"("ax_permission":"unavailable","display_count":0,"accessibility":false,)"
            R"("window_capture":false,"screen_capture":false,"semantic_actions":false,)"
            R"("keyboard":false,"pointer":false,"scroll":false,"drag":false,)"
            R"("clipboard_read":false,"clipboard_write":false,"background_input":false,)"
            R"("vision_fallback":false})");
  EXPECT_EQ(contract::encode(b.GetPermissions(ctx).value()).value(),
            R"({"accessibility":"unavailable","screen_capture":"unavailable",)"
            R"("input_control":"unavailable","clipboard_read":"unavailable",)"
            R"("clipboard_write":"unavailable",)"
            R"("detail":"no display server detected (DISPLAY and WAYLAND_DISPLAY are unset)."})");
  // The combined report must equal the two separate calls, compared through their encodings.
  contract::Reports both = b.GetReports(ctx).value();
  EXPECT_EQ(contract::encode(both.capabilities).value(),
            contract::encode(b.GetCapabilities(ctx).value()).value());
  EXPECT_EQ(contract::encode(both.permissions).value(),
            contract::encode(b.GetPermissions(ctx).value()).value());
}

}  // namespace
}  // namespace qel::linux_backend
