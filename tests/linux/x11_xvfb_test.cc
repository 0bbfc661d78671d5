// The X11 client and the reports against real X servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "contract/codec.h"
#include "linux/router.h"
#include "linux/x11/image.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::ScopedEnv;
using qel::testing::Xvfb;

std::unique_ptr<Xvfb> start(Xvfb::Options o = {}) {
  auto x = Xvfb::Start(o);
  EXPECT_TRUE(x) << "Xvfb did not start";
  return x;
}

TEST(X11XvfbTest, ConnectsAndReadsTheSetup) {
  auto x = start({.screen = "1024x768x24"});
  ASSERT_TRUE(x);
  ScopedEnv env({{"XAUTHORITY", "/nonexistent"}});
  auto conn = x11::dialX11(x->display());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  x11::Conn& c = **conn;
  EXPECT_EQ(c.setup().rootWidth, 1024);
  EXPECT_EQ(c.setup().rootHeight, 768);
  EXPECT_EQ(c.setup().rootDepth, 24);
  EXPECT_NE(c.setup().root, 0u);
  EXPECT_TRUE(c.setup().lsbOrder);
  EXPECT_TRUE(c.setup().visuals.count(c.setup().rootVisual));
  EXPECT_LT(c.setup().minKeycode, c.setup().maxKeycode);

  x11::Lock lock(c, Context::background());
  ASSERT_FALSE(c.initExtensionsLocked());
  const x11::KeyboardMap& keys = c.keymapLocked();
  EXPECT_GT(keys.width, 0);
  EXPECT_EQ(keys.keysyms.size(),
            static_cast<size_t>(keys.width) * (c.setup().maxKeycode - c.setup().minKeycode + 1));
  EXPECT_NE(c.extensionsLocked().xtestOpcode, 0);
  EXPECT_GE(c.extensionsLocked().xtestMajor, 2);
  EXPECT_NE(c.extensionsLocked().randrOpcode, 0);
  EXPECT_FALSE(x11::provider::captureProbeLocked(c));

  // Requests and their errors stay paired: a bad window's error answers its own request, and
  // a later request gets its own reply.
  uint32_t before = c.atomLocked("QEL_TEST_ATOM").value();
  EXPECT_NE(before, 0u);
  EXPECT_EQ(c.atomLocked("QEL_TEST_ATOM").value(), before);
  Result<x11::WindowAttributes> bad = c.windowAttributesLocked(0x7fffff);
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(x11::asX11Error(bad.error()), nullptr);
  EXPECT_EQ(x11::asX11Error(bad.error())->code, 3);
  EXPECT_EQ(bad.error().text(),
            "X11 error Window on request " + std::to_string(x11::asX11Error(bad.error())->seq));
  Result<x11::Tree> tree = c.queryTreeLocked(c.setup().root);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ(tree->root, c.setup().root);

  // An error of a request without a reply is collected by syncSince, and a stale one is not
  // taken for the answer to a later request.
  Result<uint16_t> startSeq = c.writeRequest(42, 2, x11::Writer().u32(0x7fffff).u32(0).data());
  ASSERT_TRUE(startSeq.ok());
  Error sync = c.syncSince(*startSeq);
  ASSERT_TRUE(sync);
  EXPECT_EQ(x11::asX11Error(sync)->seq, *startSeq);
  ASSERT_FALSE(c.setInputFocusLocked(0x7fffff));  // its error is never collected
  Result<uint32_t> focus = c.inputFocusLocked();
  EXPECT_TRUE(focus.ok()) << focus.error().text();
  EXPECT_FALSE(c.syncSince(c.seq() + 1));
}

TEST(X11XvfbTest, CookieIsPresentedWhenTheServerRequiresOne) {
  auto x = start({.cookie = true});
  ASSERT_TRUE(x);
  {
    ScopedEnv env({{"XAUTHORITY", x->xauthority().c_str()}});
    EXPECT_TRUE(x11::dialX11(x->display()).ok());
  }
  {
    ScopedEnv env({{"XAUTHORITY", "/nonexistent"}, {"HOME", nullptr}});
    auto refused = x11::dialX11(x->display());
    ASSERT_FALSE(refused.ok());
    // Xvfb answers "Failed" and hangs up at once; the kernel may report the hang-up before
    // the answer can be read.
    EXPECT_THAT(refused.error().text(), ::testing::AnyOf("x11: handshake failed (status 0)",
                                                         "read: connection reset by peer"));
  }
}

TEST(X11XvfbTest, ScreenNumberMustExist) {
  auto x = start();
  ASSERT_TRUE(x);
  auto r = x11::dialX11(x->display() + ".1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "x11: screen 1 is not described by the server");
}

// The reports of a backend built in an environment that names the given display. The gate's
// way of making both from one run of the probes must give the same two, but for the display
// count, which it leaves out.
struct Reports {
  std::string caps, perms, why;
};
Reports reports(const std::string& display, const char* xauthority = "/nonexistent") {
  ScopedEnv env({{"DISPLAY", display.c_str()},
                 {"WAYLAND_DISPLAY", nullptr},
                 {"XDG_SESSION_TYPE", nullptr},
                 {"XDG_CURRENT_DESKTOP", "Openbox"},
                 {"XAUTHORITY", xauthority}});
  LinuxBackend b;
  Context ctx = Context::background();
  contract::Capabilities caps = b.GetCapabilities(ctx).value();
  Reports r{contract::encode(caps).value(), contract::encode(b.GetPermissions(ctx).value()).value(),
            b.x11Why()};
  contract::Reports both = b.GetReports(ctx).value();
  EXPECT_EQ(both.capabilities.displayCount, 0);
  both.capabilities.displayCount = caps.displayCount;
  EXPECT_EQ(contract::encode(both.capabilities).value(), r.caps);
  EXPECT_EQ(contract::encode(both.permissions).value(), r.perms);
  return r;
}

const char kNoAccessibility[] =
    "AT-SPI accessibility bus unavailable; install at-spi2-core and enable accessibility "
    "(org.a11y.Status.IsEnabled).";

TEST(X11ReportsTest, LiveServer) {
  auto x = start();
  ASSERT_TRUE(x);
  Reports r = reports(x->display());
  EXPECT_EQ(r.why, "");
  EXPECT_EQ(r.caps,
            R"({"backend":"x11","display_server":"x11","capture":true,"input":true,"ax":false,)"
            R"("background_window_input":true,"delivery_modes":["background","foreground"],)"
            R"("capture_permission":"granted","input_permission":"granted",)"
            R"("ax_permission":"unavailable","display_count":1,"accessibility":false,)"
            R"("window_capture":true,"screen_capture":true,"semantic_actions":false,)"
            R"("keyboard":true,"pointer":true,"scroll":true,"drag":true,)"
            R"("clipboard_read":true,"clipboard_write":true,"background_input":true,)"
            R"("vision_fallback":false,"desktop":"openbox"})");
  EXPECT_EQ(r.perms, std::string(R"({"accessibility":"unavailable","screen_capture":"granted",)"
                                 R"("input_control":"granted","clipboard_read":"granted",)"
                                 R"("clipboard_write":"granted","detail":")") +
                         kNoAccessibility + "\"}");
}

TEST(X11ReportsTest, ServerWithoutXtest) {
  auto x = start({.args = {"-extension", "XTEST"}});
  ASSERT_TRUE(x);
  Reports r = reports(x->display());
  EXPECT_NE(r.caps.find(R"("input":false,)"), std::string::npos) << r.caps;
  EXPECT_NE(r.caps.find(R"("input_permission":"unavailable")"), std::string::npos) << r.caps;
  EXPECT_NE(r.caps.find(R"("capture":true,)"), std::string::npos) << r.caps;
  EXPECT_NE(r.perms.find(R"("input_control":"unavailable")"), std::string::npos);
  EXPECT_NE(r.perms.find(std::string(kNoAccessibility) +
                         " XTEST is not available on this X server; input injection is disabled."),
            std::string::npos)
      << r.perms;
}

TEST(X11ReportsTest, SixteenBitScreenCannotBeCaptured) {
  auto x = start({.screen = "800x600x16"});
  ASSERT_TRUE(x);
  Reports r = reports(x->display());
  EXPECT_NE(r.caps.find(R"("capture":false,)"), std::string::npos) << r.caps;
  EXPECT_NE(r.caps.find(R"("capture_permission":"unavailable")"), std::string::npos);
  EXPECT_NE(r.perms.find(R"("screen_capture":"unavailable")"), std::string::npos);
  EXPECT_NE(r.perms.find(" X11 capture is unavailable on this display."), std::string::npos);
}

TEST(X11ReportsTest, DeadServer) {
  std::string dead = Xvfb::deadDisplay();
  Reports r = reports(dead);
  std::string n = dead.substr(1);
  EXPECT_EQ(r.why, "connect X server " + dead + ": dial unix @/tmp/.X11-unix/X" + n +
                       ": connect: connection refused");
  EXPECT_NE(r.caps.find(R"({"backend":"unsupported","display_server":"x11",)"), std::string::npos)
      << r.caps;
  EXPECT_EQ(r.perms, R"({"accessibility":"unavailable","screen_capture":"unavailable",)"
                     R"("input_control":"unavailable","clipboard_read":"unavailable",)"
                     R"("clipboard_write":"unavailable","detail":"the X server is unreachable: )" +
                         r.why + "\"}");
}

TEST(X11ReportsTest, CloseDropsTheConnection) {
  auto x = start();
  ASSERT_TRUE(x);
  ScopedEnv env({{"DISPLAY", x->display().c_str()}, {"XAUTHORITY", "/nonexistent"}});
  LinuxBackend b;
  ASSERT_NE(b.x11(), nullptr);
  EXPECT_FALSE(b.Close(Context::background()));
  EXPECT_EQ(b.x11(), nullptr);
  EXPECT_NE(contract::encode(b.GetCapabilities(Context::background()).value())
                .value()
                .find(R"("backend":"unsupported")"),
            std::string::npos);
}

// Through a launched helper and the parent's client, the gate works on the real reports.
TEST(X11EndToEndTest, GateFollowsTheReports) {
  auto withXTest = start();
  auto withoutXTest = start({.args = {"-extension", "XTEST"}});
  ASSERT_TRUE(withXTest && withoutXTest);
  struct Case {
    std::string display;
    const char* actReply;
  };
  const Case cases[] = {
      {withXTest->display(), nullptr},
      {withoutXTest->display(), R"({"code":"UNSUPPORTED","message":"input is unsupported"})"},
      {"", R"({"code":"UNSUPPORTED","message":"input is unsupported"})"},
  };
  for (const Case& c : cases) {
    client::Helper::Options o;
    o.binary = QEL_HELPER_BINARY;
    o.stderrPath = "/dev/null";
    o.env = {"DISPLAY=" + c.display, "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
             "XAUTHORITY=/nonexistent"};
    if (c.display.empty()) o.env[0] = "DISPLAY";
    auto helper = client::Helper::Launch(o);
    ASSERT_TRUE(helper.ok()) << helper.error().text();
    auto conn = (*helper)->Connect(Context::background());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto caps = (*conn)->Call(Context::background(), "capabilities");
    ASSERT_TRUE(caps.ok());
    EXPECT_FALSE(caps->error);
    auto act = (*conn)->CallWithGrant(
        Context::background(), "act",
        contract::Raw{R"({"action":{"kind":"key","key":"a","delivery":"foreground"}})"});
    ASSERT_TRUE(act.ok()) << act.error().text();
    if (c.actReply == nullptr) {
      EXPECT_FALSE(act->error) << act->error->text();
      EXPECT_EQ(act->result.text, R"({"outcome":"performed","ok":true,"verified":false})");
    } else {
      ASSERT_TRUE(act->error) << act->result.text;
      EXPECT_EQ(contract::encode(*act->error).value(), c.actReply) << c.display;
    }
    EXPECT_EQ((*helper)->Stop(SIGTERM).value(), 0);
  }
}

}  // namespace
}  // namespace qel::linux_backend
