// A Wayland session's backend against the real portal frontend of the machine, with our test
// backend behind it approving, denying or cancelling and recording every key event.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "contract/codec.h"
#include "contract/errors.h"
#include "linux/portal/client.h"
#include "linux/router.h"
#include "portal_actions.h"
#include "portal_peers.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::keyAction;
using qel::testing::pointerAction;
using qel::testing::typeAction;

using contract::Action;
using contract::Target;
using qel::testing::RealPortal;
using qel::testing::ScopedEnv;
using qel::testing::Xvfb;

// Frame IDs must be "f" followed by 0 or by one to nine digits with no leading zero, so f0 and f12
// match while f01 and a ten-digit number do not.
constexpr char kFrameID[] = "f(0|[1-9][0-9]{0,8})";

// Splits an error into its wire code and message, so tests can check the code (such as
// "INVALID_KEY") on its own rather than the whole text.
contract::HelperError wire(const Error& e) {
  return contract::toWire(e);
}

// A Wayland session on a private bus with the real frontend; DISPLAY unset unless a test sets
// it.
class RealPortalTest : public ::testing::Test {
 protected:
  // Each test gets a fresh frontend with default options; subclasses override SetUp to hand other
  // options to Start.
  void SetUp() override { Start(RealPortal::Options{}); }

  // The session environment returned by waylandSession is kept in env_, so it lasts as long as the
  // fixture and the backends built later in the test read it.
  void Start(const RealPortal::Options& o) {
    portal_ = RealPortal::Start(o);
    ASSERT_TRUE(portal_);
    env_ = portal_->waylandSession();
  }

  // A new LinuxBackend on each call: tests that check whether a refusal is remembered build one
  // per case, and tests that check sharing keep one for several actions.
  std::unique_ptr<LinuxBackend> Backend() { return std::make_unique<LinuxBackend>(); }

  // The key events the test backend has received so far, waiting for `n` of them.
  std::vector<std::string> keys(size_t n) { return portal_->backend().waitLines("key ", n); }

  // The requests the backend has seen since the last call; key events are left out.
  std::vector<std::string> requests() {
    // takeAll drains the recorder, so each call reports only what arrived since the previous call
    // or takeAll. Unlike the pointer tests, session-close lines are kept here, and callers that do
    // not want them filter them out.
    std::vector<std::string> out;
    for (const std::string& l : portal_->backend().takeAll()) {
      // Key events are read through keys(), and "owner " and "ready" lines come from the backend's
      // own start-up, so only portal requests remain.
      if (!l.starts_with("key ") && !l.starts_with("owner ") && l != "ready") out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<RealPortal> portal_;
  std::unique_ptr<ScopedEnv> env_;
  // Background context shared by all calls; tests that need to abandon a call derive a cancellable
  // child from it with withCancel.
  Context ctx_ = Context::background();
};

// The control line sets the size of the image the test backend writes. No scaling options are
// passed, so the output size equals the source size of 5x4.
TEST_F(RealPortalTest, ScreenshotIsTheFileThePortalWrote) {
  portal_->control("shot_size=5x4\n");
  auto b = Backend();
  Target t;
  t.kind = "display";
  t.displayID = "HEADLESS-2";  // not used: the portal shoots everything
  Result<contract::ScreenshotImage> shot = b->TakeScreenshot(ctx_, t, {});
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  const contract::Screenshot& s = shot->screenshot;
  EXPECT_TRUE(std::regex_match(s.frame, std::regex(kFrameID))) << s.frame;
  EXPECT_EQ(s.width, 5);
  EXPECT_EQ(s.height, 4);
  EXPECT_EQ(s.sourceWidth, 5);
  EXPECT_EQ(s.sourceHeight, 4);
  EXPECT_EQ(s.scope, "display");
  // The portal captures every monitor, so the target is "all" whatever display ID was asked for,
  // and no window or bounds are filled in.
  EXPECT_EQ(s.target, "all");
  EXPECT_EQ(s.windowID, "");
  EXPECT_FALSE(s.bounds);
  // A PNG starts with an eight-byte signature whose second byte is 'P', so this checks the bytes
  // really are a PNG, not only non-empty.
  ASSERT_GT(shot->png.size(), 8u);
  EXPECT_EQ(shot->png[1], 'P');
  // The file, named with spaces as desktops do, was found through its escaped URI and removed.
  EXPECT_TRUE(std::filesystem::is_empty(portal_->shotsDir()));
  // The frontend asked for consent without a dialog of its own, as a host application.
  EXPECT_EQ(requests(), (std::vector<std::string>{"access app_id=", "screenshot interactive=0"}));
}

TEST_F(RealPortalTest, ScreenshotRefusalsAndBadFiles) {
  // A file that starts like a JPEG and not a PNG; the explicit length of 12 keeps the embedded
  // zero bytes that a plain C-string constructor would cut off.
  std::string jpeg = portal_->dir() / "photo.jpg";
  qel::testing::writeFile(jpeg, std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12));
  struct Case {
    std::string control;
    std::string want;
  };
  // A deny at the access step and a deny at the screenshot step produce the same text (response
  // 2); only a cancel gets its own wording. The %20 in the URI is decoded to a space before the
  // open, and a URI that names a directory fails as "not a regular file".
  const Case cases[] = {
      {"access=deny\n",
       "CAPTURE_FAILED: portal screenshot: the portal request was denied by the user: the portal "
       "rejected the request (response 2)"},
      {"screenshot=cancel\n",
       "CAPTURE_FAILED: portal screenshot: the portal request was denied by the user: the user "
       "cancelled the portal dialog"},
      {"screenshot=deny\n",
       "CAPTURE_FAILED: portal screenshot: the portal request was denied by the user: the portal "
       "rejected the request (response 2)"},
      {"shot_file=" + jpeg + "\n", "CAPTURE_FAILED: decode the portal screenshot: not a PNG file"},
      {"shot_uri=file:///nonexistent/shot%20one.png\n",
       "CAPTURE_FAILED: portal screenshot: read the portal screenshot /nonexistent/shot one.png: "
       "open /nonexistent/shot one.png: no such file or directory"},
      {"shot_uri=file://" + portal_->shotsDir() + "\n",
       "CAPTURE_FAILED: portal screenshot: read the portal screenshot " + portal_->shotsDir() +
           ": " + portal_->shotsDir() + " is not a regular file"},
  };
  // One backend serves every case, so each case also shows that an earlier failure does not change
  // the next request.
  auto b = Backend();
  Target display;
  display.kind = "display";
  // The control line is rewritten before each call, so each case sees only its own instruction.
  for (const Case& c : cases) {
    portal_->control(c.control);
    Result<contract::ScreenshotImage> shot = b->TakeScreenshot(ctx_, display, {});
    ASSERT_FALSE(shot.ok()) << c.control;
    EXPECT_EQ(shot.error().text(), c.want) << c.control;
  }
  // A refusal is not remembered: the next request asks again and succeeds.
  portal_->control("");
  EXPECT_TRUE(b->TakeScreenshot(ctx_, display, {}).ok());

  // Window captures are refused before any request.
  portal_->backend().takeAll();
  // Both a target of kind "window" with no ID and a target with a window ID but no kind are
  // refused. The ID is quoted in the message, so the first case reads window "".
  for (auto [kind, id] : {std::pair{"window", ""}, std::pair{"", "0x1200003"}}) {
    Target t;
    t.kind = kind;
    t.windowID = id;
    Result<contract::ScreenshotImage> shot = b->TakeScreenshot(ctx_, t, {});
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error().text(),
              std::string("UNSUPPORTED: the portal screenshot is display-scoped; window capture "
                          "needs an X11 session (window \"") +
                  id + "\")");
  }
}

// The extra modifier "alt" is pressed first, then ctrl and shift in chord order, then the key.
// Releases come in reverse order, giving 8 events.
TEST_F(RealPortalTest, KeysAndTextReachTheRemoteDesktopSession) {
  auto b = Backend();
  Result<contract::ActionResult> r = b->Act(ctx_, keyAction("ctrl+shift+t", {"alt"}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->outcome, "performed");
  EXPECT_FALSE(r->verified);
  EXPECT_EQ(keys(8), (std::vector<std::string>{"key 0xffe9 1", "key 0xffe3 1", "key 0xffe1 1",
                                               "key 0x74 1", "key 0x74 0", "key 0xffe1 0",
                                               "key 0xffe3 0", "key 0xffe9 0"}));

  // Each of the six characters, the newline and the two UTF-8 encoded ones included, becomes one
  // keysym pressed and released, giving twelve events.
  r = b->Act(ctx_, typeAction("Hi!\n\xC3\xA9\xE2\x82\xAC"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(keys(12), (std::vector<std::string>{
                          "key 0x48 1", "key 0x48 0", "key 0x69 1", "key 0x69 0", "key 0x21 1",
                          "key 0x21 0", "key 0xff0d 1", "key 0xff0d 0", "key 0xe9 1", "key 0xe9 0",
                          "key 0x10020ac 1", "key 0x10020ac 0"}));
  // One session serves both actions.
  EXPECT_EQ(requests(), (std::vector<std::string>{"create", "select types=3", "start"}));

  // Closing the backend ends the session at the portal.
  b->Close(ctx_);
  // Waits for a line that starts with the prefix; the optional is empty if none arrives.
  std::optional<std::string> closed = portal_->backend().waitLine("session-close ");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->starts_with("session-close /org/freedesktop/portal/desktop/session/"));
}

// Each case refuses a different step of session set-up. The requests then stop at that step and
// never restart.
TEST_F(RealPortalTest, ARefusedSessionIsNotAskedForAgain) {
  struct Case {
    std::string control;
    std::string wantRequests;
  };
  const Case cases[] = {
      {"create=deny\n", "create"},
      {"select=cancel\n", "create,select types=3"},
      {"start=deny\n", "create,select types=3,start"},
  };
  for (const Case& c : cases) {
    portal_->control(c.control);
    auto b = Backend();
    // Two attempts on the same backend give the same denial, and the requests checked below show
    // the second attempt asked nothing.
    for (int i = 0; i < 2; ++i) {
      Result<contract::ActionResult> r = b->Act(ctx_, keyAction("a"));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(),
                "PERMISSION_DENIED: the RemoteDesktop portal request was denied; approve the "
                "input prompt and retry")
          << c.control;
    }
    // Joined with commas, so that a whole case compares as one string such as "create,select
    // types=3".
    std::string seen;
    for (const std::string& l : requests()) {
      // The frontend itself ends a session whose start was refused.
      if (!l.starts_with("session-close ")) seen += (seen.empty() ? "" : ",") + l;
    }
    EXPECT_EQ(seen, c.wantRequests) << "one dialog only";
    // The reports, probed after the refusal, say so.
    EXPECT_EQ(b->GetPermissions(ctx_)->inputControl, "denied");
    EXPECT_EQ(b->GetCapabilities(ctx_)->inputPermission, "denied");
  }
}

// Each case holds a later step open until the action is cancelled. The helper must then close the
// session it already created.
TEST_F(RealPortalTest, ASessionThatFailsAfterItsCreationIsClosed) {
  // The parent gives up while a step after CreateSession waits for the portal; the frontend
  // would keep such a session open for the life of the helper.
  struct Case {
    std::string control;
    std::string heldStep;
  };
  // "select " keeps its space because the recorded line is "select types=3", while the start step
  // records the bare word "start".
  const Case cases[] = {{"select=hold\n", "select "}, {"start=hold\n", "start"}};
  for (const Case& c : cases) {
    portal_->control(c.control);
    // Drains lines from the previous case, so waitLine finds this case's held step and
    // session-close, not stale ones.
    portal_->backend().takeAll();
    auto b = Backend();
    auto [actCtx, cancelAct] = withCancel(ctx_);
    // The action runs on another thread because it blocks on the held step; the test thread waits
    // for the step and then cancels.
    auto act =
        std::async(std::launch::async, [&, a = actCtx] { return b->Act(a, keyAction("a")); });
    ASSERT_TRUE(portal_->backend().waitLine(c.heldStep)) << c.control;
    cancelAct();
    Result<contract::ActionResult> r = act.get();
    ASSERT_FALSE(r.ok()) << c.control;
    EXPECT_EQ(r.error().text(), "INPUT_FAILED: start the RemoteDesktop session: context canceled")
        << c.control;
    std::optional<std::string> closed = portal_->backend().waitLine("session-close ");
    ASSERT_TRUE(closed) << c.control;
    EXPECT_TRUE(closed->starts_with("session-close /org/freedesktop/portal/desktop/session/"));
  }
}

TEST_F(RealPortalTest, ARequestTakesItsMatchRulesAwayOnEveryWayOut) {
  // The client alone, so that the bus daemon can be asked about its connection.
  Result<std::shared_ptr<portal::PortalClient>> client = portal::PortalClient::newPortalClient();
  ASSERT_TRUE(client.ok()) << client.error().text();
  // The client's own connection, whose unique name picks its entry from the daemon's list.
  const std::shared_ptr<dbus::Connection>& conn = (*client)->connection();
  // The Response rules the bus daemon holds for the client's connection.
  auto responseRules = [&]() -> Result<size_t> {
    // GetAllMatchRules returns a map from each connection's unique name to its match rules, read
    // here as a{sas}.
    Result<dbus::Body> r = conn->call(ctx_, {"org.freedesktop.DBus",
                                             "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.Debug.Stats",
                                             "GetAllMatchRules",
                                             {}});
    if (!r.ok()) return r.error();
    Result<dbus::Value> all = r->single("a{sas}");
    if (!all.ok()) return all.error();
    size_t n = 0;
    for (const dbus::Value& entry : *all->items()) {
      const std::vector<dbus::Value>& kv = *entry.items();
      // Only this client's entry counts; other connections on the private bus may hold rules of
      // their own.
      if (*kv[0].asString() != conn->uniqueName()) continue;
      Result<std::vector<std::string>> rules = dbus::readStrings(kv[1]);
      if (!rules.ok()) return rules.error();
      for (const std::string& rule : *rules) {
        // Every rule that mentions the Request interface counts, whatever else it filters on.
        if (rule.find("org.freedesktop.portal.Request") != std::string::npos) ++n;
      }
    }
    return n;
  };
  struct Case {
    std::string control;
    bool parentGivesUp;
    bool wantShot;
  };
  // A success, a denial, and a cancel while the Response is still pending: each of the three ways
  // out must leave zero Request rules behind.
  const Case cases[] = {
      {"", false, true},
      {"screenshot=deny\n", false, false},
      {"screenshot=hold\n", true, false},
  };
  for (const Case& c : cases) {
    portal_->control(c.control);
    portal_->backend().takeAll();
    // Starts as an error, so a branch that never assigns it cannot pass as a successful shot.
    Result<Bytes> shot = Error::make("not run");
    if (!c.parentGivesUp) {
      shot = (*client)->CaptureScreenshot(ctx_);
    } else {
      auto [shotCtx, cancelShot] = withCancel(ctx_);
      auto pending = std::async(std::launch::async,
                                [&, s = shotCtx] { return (*client)->CaptureScreenshot(s); });
      ASSERT_TRUE(portal_->backend().waitLine("screenshot ")) << c.control;
      // The request is waiting for its Response, subscribed to it.
      Result<size_t> during = responseRules();
      ASSERT_TRUE(during.ok()) << during.error().text();
      EXPECT_GE(*during, 1u);
      cancelShot();
      shot = pending.get();
    }
    EXPECT_EQ(shot.ok(), c.wantShot) << c.control << ": " << (shot.ok() ? "" : shot.error().text());
    Result<size_t> after = responseRules();
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_EQ(*after, 0u) << c.control;
  }
  (*client)->Close();
}

// The first action holds the start dialog open. A second action must fail at once with "already
// waiting" rather than block behind it.
TEST_F(RealPortalTest, ASecondActionDoesNotWaitForTheFirstOnesDialog) {
  portal_->control("start=hold\n");
  auto b = Backend();
  auto [firstCtx, cancelFirst] = withCancel(ctx_);
  auto first =
      std::async(std::launch::async, [&, c = firstCtx] { return b->Act(c, keyAction("a")); });
  ASSERT_TRUE(portal_->backend().waitLine("start"));

  Result<contract::ActionResult> second = b->Act(ctx_, typeAction("x"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "INPUT_FAILED: start the RemoteDesktop session: the RemoteDesktop portal session is "
            "already waiting for authorization");

  // The parent gives up on the first: it ends at once, and the next action starts afresh.
  cancelFirst();
  Result<contract::ActionResult> r = first.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "INPUT_FAILED: start the RemoteDesktop session: context canceled");
  // Clearing the hold and draining the recorder let the next action start a new session, which the
  // key events below show reaching the backend.
  portal_->control("");
  portal_->backend().takeAll();
  r = b->Act(ctx_, keyAction("b"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(keys(2), (std::vector<std::string>{"key 0x62 1", "key 0x62 0"}));
}

// No session exists yet. The click and the window-targeted key are refused before any request, so
// the only create/select/start comes from the bad chord, whose key name is checked after the
// session is set up.
TEST_F(RealPortalTest, PointerActionsAndWindowTargetsAreRefusedWithoutASession) {
  auto b = Backend();
  Action click;
  click.kind = "click";
  click.frameID = "f1";
  click.x = 10;
  click.y = 10;
  Result<contract::ActionResult> r = b->Act(ctx_, click);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "UNSUPPORTED: Wayland input is keyboard-only through "
            "RemoteDesktop.NotifyKeyboardKeysym: click needs a screencast stream node for "
            "absolute pointer positioning; use the accessibility actions or an X11 session");

  Action key = keyAction("a");
  key.windowID = "0x400001";
  key.delivery = "foreground";
  r = b->Act(ctx_, key);
  ASSERT_FALSE(r.ok());
  // A window target is refused even with foreground delivery, because Wayland only delivers to the
  // focused surface.
  EXPECT_EQ(wire(r.error()).code, "BACKGROUND_UNAVAILABLE");
  EXPECT_EQ(wire(r.error()).message,
            "window 0x400001 drops background key events: Wayland is compositor-focus-only: a "
            "non-focused surface cannot be addressed; retry with delivery:\"foreground\" or use "
            "the accessibility actions");

  Action bad = keyAction("ctrl+nosuchkey");
  r = b->Act(ctx_, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wire(r.error()).code, "INVALID_KEY");
  EXPECT_EQ(requests(), (std::vector<std::string>{"create", "select types=3", "start"}))
      << "only the bad chord needed the session";
}

TEST_F(RealPortalTest, ReportsShowThePortal) {
  auto b = Backend();
  Result<contract::Capabilities> caps = b->GetCapabilities(ctx_);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(contract::encode(*caps).value(),
            R"({"backend":"wayland","display_server":"wayland","capture":true,"input":true,)"
            R"("ax":false,"background_window_input":false,"delivery_modes":["background"],)"
            R"("capture_permission":"prompt-or-granted","input_permission":"prompt-or-granted",)"
            R"("ax_permission":"unavailable","display_count":0,"accessibility":false,)"
            R"("window_capture":false,"screen_capture":true,"semantic_actions":false,)"
            R"("keyboard":true,"pointer":false,"scroll":false,"drag":false,)"
            R"("clipboard_read":false,"clipboard_write":false,"background_input":false,)"
            R"("vision_fallback":false,"desktop":"qeltest"})");
  Result<contract::Permissions> perms = b->GetPermissions(ctx_);
  ASSERT_TRUE(perms.ok());
  EXPECT_EQ(perms->screenCapture, "prompt-or-granted");
  EXPECT_EQ(perms->inputControl, "prompt-or-granted");
  EXPECT_EQ(perms->clipboardRead, "unavailable");
  EXPECT_EQ(perms->clipboardWrite, "unavailable");
  EXPECT_EQ(perms->detail,
            "AT-SPI accessibility bus unavailable; install at-spi2-core and enable accessibility "
            "(org.a11y.Status.IsEnabled). Wayland: capture and input are granted through XDG "
            "portal prompts on first use.");
  // GetReports returns both reports in one call. Its capabilities carry a display count of 0, so
  // that count is copied from the single report before the two encodings are compared.
  Result<contract::Reports> both = b->GetReports(ctx_);
  ASSERT_TRUE(both.ok());
  // The gate's pair leaves the display count out.
  EXPECT_EQ(both->capabilities.displayCount, 0);
  both->capabilities.displayCount = caps->displayCount;
  EXPECT_EQ(contract::encode(both->capabilities).value(), contract::encode(*caps).value());
  EXPECT_EQ(contract::encode(both->permissions).value(), contract::encode(*perms).value());
}

// Capture is reported before the frontend stops. Afterwards the screenshot and the key both fail,
// each with its own code and prefix, instead of hanging.
TEST_F(RealPortalTest, APortalThatGoesAwayFailsTheRequest) {
  auto b = Backend();
  EXPECT_TRUE(b->GetCapabilities(ctx_)->capture);
  portal_->stopFrontend();
  Target display;
  display.kind = "display";
  Result<contract::ScreenshotImage> shot = b->TakeScreenshot(ctx_, display, {});
  ASSERT_FALSE(shot.ok());
  EXPECT_EQ(wire(shot.error()).code, "CAPTURE_FAILED");
  EXPECT_TRUE(wire(shot.error()).message.starts_with("portal screenshot: ")) << shot.error().text();
  Result<contract::ActionResult> r = b->Act(ctx_, keyAction("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("INPUT_FAILED: start the RemoteDesktop session: "))
      << r.error().text();
}

// A desktop whose portal offers screenshots but no RemoteDesktop.
class ScreenshotOnlyPortalTest : public RealPortalTest {
 protected:
  // The portal file lists only Screenshot and Access, so the frontend offers no RemoteDesktop
  // interface.
  void SetUp() override {
    RealPortal::Options o;
    o.portals["qeltest.portal"] = RealPortal::backendPortalFile(
        "org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.Access;");
    Start(o);
  }
};

TEST_F(ScreenshotOnlyPortalTest, InputIsReportedAndRefusedAsUnavailable) {
  auto b = Backend();
  Result<contract::Capabilities> caps = b->GetCapabilities(ctx_);
  EXPECT_TRUE(caps->capture);
  EXPECT_FALSE(caps->input);
  EXPECT_FALSE(caps->keyboard);
  EXPECT_EQ(caps->inputPermission, "unavailable");
  // Both attempts get the same unsupported error, showing the missing interface is not treated as
  // a refusal that could be asked again.
  for (int i = 0; i < 2; ++i) {
    Result<contract::ActionResult> r = b->Act(ctx_, keyAction("a"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "UNSUPPORTED: org.freedesktop.portal.RemoteDesktop is unavailable on this desktop");
  }
  EXPECT_EQ(b->GetPermissions(ctx_)->inputControl, "unavailable");
}

// A Wayland session that also offers an X11 server: capture and input still go through the
// portal, and the clipboard refuses without touching X11.
TEST_F(RealPortalTest, AWaylandSessionWithAnX11ServerUsesThePortal) {
  // Xvfb is started and DISPLAY is set before the backend is built, so the backend opens an X11
  // connection yet still reports and acts as Wayland.
  auto x = Xvfb::Start({});
  ASSERT_TRUE(x);
  ScopedEnv display({{"DISPLAY", x->display().c_str()}});
  auto b = Backend();
  ASSERT_NE(b->x11(), nullptr) << "the X11 connection is made all the same";
  EXPECT_EQ(b->GetCapabilities(ctx_)->backend, "wayland");

  Target displayTarget;
  displayTarget.kind = "display";
  Result<contract::ScreenshotImage> shot = b->TakeScreenshot(ctx_, displayTarget, {});
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  EXPECT_EQ(shot->screenshot.width, 4);
  Result<contract::ActionResult> r = b->Act(ctx_, keyAction("z"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(keys(2), (std::vector<std::string>{"key 0x7a 1", "key 0x7a 0"}));

  // Reading and writing get the same refusal, whatever the text, without falling back to the X11
  // server that is present.
  for (bool write : {false, true}) {
    contract::ClipboardRequest req;
    req.write = write;
    req.text = "x";
    Result<contract::ClipboardResult> c = b->Clipboard(ctx_, req);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(),
              "UNSUPPORTED: the Wayland clipboard needs an xdg-desktop-portal data-control "
              "session; run an X11 session or use the accessibility text surface");
  }
}

}  // namespace
}  // namespace qel::linux_backend
