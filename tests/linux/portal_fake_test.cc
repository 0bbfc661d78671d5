// The portal client against a scripted portal, for what the real one will not do on demand:
// impostor responses, other request paths, malformed responses, only the older call forms,
// refused key events and silence.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <regex>
#include <thread>

#include "contract/codec.h"
#include "contract/errors.h"
#include "linux/png_read.h"
#include "linux/portal/client.h"
#include "linux/portal/provider.h"
#include "portal_peers.h"
#include "xvfb.h"

namespace qel::portal {
namespace {

using qel::testing::FakePortal;
using qel::testing::ScopedEnv;
using namespace std::chrono_literals;

// Each test starts its own scripted portal on a private bus and points DBUS_SESSION_BUS_ADDRESS at
// it, so every PortalClient or Provider created afterwards in the test connects to that fake and
// nothing else.
class FakePortalTest : public ::testing::Test {
 protected:
  // Must run before Client() or any Provider, because the bus address reaches them only through
  // the environment set here; the ScopedEnv is kept for the whole test so the variable stays set
  // until teardown.
  void Start(std::vector<std::string> args) {
    fake_ = FakePortal::Start(std::move(args));
    ASSERT_TRUE(fake_);
    env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<const char*, const char*>>{
        {"DBUS_SESSION_BUS_ADDRESS", fake_->address().c_str()}});
  }

  // Returns null rather than aborting when the connection fails; the EXPECT records the error text
  // and the caller's ASSERT on the pointer stops the test. Default Limits give the two-minute
  // response wait checked further down.
  std::shared_ptr<PortalClient> Client(PortalClient::Limits limits = {}) {
    Result<std::shared_ptr<PortalClient>> c = PortalClient::newPortalClient(limits);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }

  std::unique_ptr<FakePortal> fake_;
  // Declared after fake_, so it is destroyed first and the environment is restored while the fake
  // portal and its bus still exist.
  std::unique_ptr<ScopedEnv> env_;
  // A context with no deadline and no cancel; tests derive cancellable or timed contexts from it.
  Context ctx_ = Context::background();
};

// One scripted reply of the fake's screenshot call, passed to it as --screenshot mode, and what
// the client must make of it.
struct ShotCase {
  const char* mode;
  // The image's width on success (the impostor's is 1 pixel wide), or the error's text.
  uint32_t width;
  // Empty means success is expected; otherwise a regular expression that must match the whole
  // error text.
  std::string error;
};

class ScreenshotModes : public FakePortalTest, public ::testing::WithParamInterface<ShotCase> {};

TEST_P(ScreenshotModes, ResponsesAreCheckedBeforeTheyAreBelieved) {
  const ShotCase& c = GetParam();
  Start({"--screenshot", c.mode});
  auto client = Client();
  ASSERT_TRUE(client);
  Result<Bytes> shot = client->CaptureScreenshot(ctx_);
  // The call has already returned, so the fake's line is written; whatever the mode, the request
  // must carry exactly the handle_token and interactive options with interactive off.
  std::optional<std::string> asked = fake_->portal().waitLine("screenshot ");
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "screenshot handle_token,interactive interactive=0");
  if (c.error.empty()) {
    ASSERT_TRUE(shot.ok()) << shot.error().text();
    EXPECT_EQ(png::ReadHeader(*shot).value().width, c.width);
  } else {
    ASSERT_FALSE(shot.ok());
    // regex_match needs the whole text to match, so literal parentheses in expected texts are
    // escaped, as in "\\(response 3\\)".
    EXPECT_TRUE(std::regex_match(shot.error().text(), std::regex(c.error))) << shot.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    FakePortal, ScreenshotModes,
    ::testing::Values(
        ShotCase{"ok", 2, ""},
        // A Response from another connection on the right path is not the portal's.
        ShotCase{"other-sender", 2, ""},
        // The portal's answer names another request object: its Response counts too, and so
        // does one on the predicted path.
        ShotCase{"other-path", 2, ""}, ShotCase{"other-path-predicted", 2, ""},
        ShotCase{"code-not-uint", 2, ""},
        ShotCase{"short-body", 0,
                 "portal response from /org/freedesktop/portal/desktop/request/1_[0-9]+/"
                 "qel_[0-9]+_1 has 1 fields"},
        ShotCase{"results-not-dict", 0, "the portal response has no \"uri\" field"},
        ShotCase{"uri-not-string", 0, "the portal response field \"uri\" is not a path"},
        ShotCase{"code=3", 0,
                 "the portal request was denied by the user: the portal rejected the request "
                 "\\(response 3\\)"},
        ShotCase{"call-error", 0, "screenshots are switched off"}),
    [](const ::testing::TestParamInfo<ShotCase>& p) {
      // Test names may hold only letters, digits and underscores, so "code=3" becomes "code_3" and
      // "other-sender" becomes "other_sender".
      std::string name;
      for (const char* c = p.param.mode; *c != '\0'; ++c) {
        // The cast keeps isalnum defined for bytes above 127.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

// The portal's PNG is passed on as it is when it fits the limits, a region is refused before
// anything is asked, and limits it does not fit scale it.
TEST_F(FakePortalTest, ThePortalsImageIsScaledOnlyWhenItMustBe) {
  Start({"--screenshot", "ok"});
  Provider p;
  contract::Target t;
  // A default Target and frame "f1"; the first call has no limits and yields the fake's
  // 2-pixel-wide image.
  Result<contract::ScreenshotImage> plain = p.portalScreenshot(ctx_, "f1", t);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  ASSERT_EQ(plain->screenshot.width, 2);
  Result<contract::ScreenshotImage> fits =
      p.portalScreenshot(ctx_, "f1", t, {.maxWidth = 2, .maxHeight = 1568});
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(contract::encode(fits->screenshot).value(),
            contract::encode(plain->screenshot).value());
  EXPECT_TRUE(fits->png == plain->png);
  // Drops the lines from the two captures so the check below sees only what the region request
  // caused.
  fake_->portal().takeAll();

  Result<contract::ScreenshotImage> region =
      p.portalScreenshot(ctx_, "f1", t, {.region = contract::Bounds{0, 0, 1, 1}});
  ASSERT_FALSE(region.ok());
  EXPECT_EQ(region.error().text(),
            "UNSUPPORTED: the portal screenshot is the whole desktop as the portal writes it; a "
            "region needs an X11 session");
  // Nothing printed means the region was refused before any request reached the portal.
  EXPECT_TRUE(fake_->portal().takeAll().empty());

  // maxHeight 1 on the 2x2 image brings both sides from 2 to 1, while sourceWidth and sourceHeight
  // keep the portal's 2x2.
  Result<contract::ScreenshotImage> smaller = p.portalScreenshot(ctx_, "f1", t, {.maxHeight = 1});
  ASSERT_TRUE(smaller.ok()) << smaller.error().text();
  EXPECT_EQ(smaller->screenshot.width, 1);
  EXPECT_EQ(smaller->screenshot.height, 1);
  EXPECT_EQ(smaller->screenshot.sourceWidth, 2);
  EXPECT_EQ(smaller->screenshot.sourceHeight, 2);
  Result<png::RGBImage> pixels = png::DecodeRGB(smaller->png, 1);
  ASSERT_TRUE(pixels.ok()) << pixels.error().text();
  // The one pixel is the mean of the portal's four.
  Result<png::RGBImage> source = png::DecodeRGB(plain->png, 4);
  ASSERT_TRUE(source.ok()) << source.error().text();
  // The scaled pixel is compared with ScaleDown of the decoded source to 1x1, not with a fixed
  // colour.
  EXPECT_EQ(pixels->rgb, png::ScaleDown(*source, 1, 1).rgb);
}

TEST_F(FakePortalTest, ARequestNobodyAnswersEndsAtItsLimitOrWhenCancelled) {
  // A silent fake never sends a Response, so only the client's own limit or the context can end
  // the wait.
  Start({"--screenshot", "silent"});
  auto client = Client({.response = 300ms});
  ASSERT_TRUE(client);
  Result<Bytes> shot = client->CaptureScreenshot(ctx_);
  ASSERT_FALSE(shot.ok());
  // The limit appears in the text in durationText form: 300ms.
  EXPECT_EQ(shot.error().text(), "the portal did not answer within 300ms");

  auto longWait = Client();
  auto [ctx, cancel] = withCancel(ctx_);
  // The canceller waits until the fake has printed the request, so the cancel lands while the
  // client waits for the answer rather than before it asks; it holds its own copy of cancel.
  std::thread canceller([&, c = cancel] {
    fake_->portal().waitLine("screenshot ");
    c();
  });
  shot = longWait->CaptureScreenshot(ctx);
  // Joined before asserting so the thread never outlives the locals it captured by reference.
  canceller.join();
  ASSERT_FALSE(shot.ok());
  EXPECT_EQ(shot.error().text(), "context canceled");
}

TEST_F(FakePortalTest, TheProductLimitIsTwoMinutes) {
  Start({"--screenshot", "silent"});
  auto client = Client();
  // A 100ms context deadline is far shorter than the client's default limit, so the context ends
  // the wait and its own error text is returned.
  auto [ctx, cancel] = withTimeout(ctx_, 100ms);
  Result<Bytes> shot = client->CaptureScreenshot(ctx);
  ASSERT_FALSE(shot.ok());
  EXPECT_EQ(shot.error().text(), "context deadline exceeded");
  // The default response limit, rendered by durationText: two minutes is "2m0s".
  EXPECT_EQ(durationText(PortalClient::Limits{}.response), "2m0s");
}

TEST_F(FakePortalTest, TokensCountUpAndPathsFollowTheUniqueName) {
  Start({});
  auto client = Client();
  std::string first = client->nextToken(), second = client->nextToken();
  std::string pid = std::to_string(::getpid());
  // A token is "qel_", the test process id and a counter.
  EXPECT_TRUE(std::regex_match(first, std::regex("qel_" + pid + "_[0-9]+")));
  // The counter goes up by one per call, as in qel_42_7 then qel_42_8.
  EXPECT_EQ(std::stoull(second.substr(second.rfind('_') + 1)),
            std::stoull(first.substr(first.rfind('_') + 1)) + 1);
  std::string name = client->connection()->uniqueName();
  ASSERT_TRUE(name.starts_with(":1."));
  // The request path takes the unique name without ":1.", so ":1.5" and token "t" give
  // ".../request/1_5/t".
  EXPECT_EQ(client->requestPath("t"),
            "/org/freedesktop/portal/desktop/request/1_" + name.substr(3) + "/t");
}

TEST_F(FakePortalTest, WithoutInterfacesNothingIsRequested) {
  // An empty --versions value makes the fake offer no portal interfaces, so the probe finds
  // neither capture nor input.
  Start({"--versions", ""});
  Provider p;
  Probe probe = p.portalProbe(ctx_);
  EXPECT_FALSE(probe.screenshot);
  EXPECT_FALSE(probe.remote);
  contract::Target t;
  Result<contract::ScreenshotImage> shot = p.portalScreenshot(ctx_, "f1", t);
  ASSERT_FALSE(shot.ok());
  EXPECT_EQ(shot.error().text(),
            "UNSUPPORTED: org.freedesktop.portal.Screenshot is unavailable on this desktop; "
            "capture is reported as a missing capability rather than faked");
  contract::Action key;
  key.kind = "key";
  key.key = "a";
  // Refused on the probe's result, before any call to the portal.
  Result<contract::ActionResult> r = p.portalInput(ctx_, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "UNSUPPORTED: org.freedesktop.portal.RemoteDesktop is unavailable on this desktop");
  // The probe after the input attempt is the cached one: nothing changes.
  EXPECT_FALSE(p.portalProbe(ctx_).inputErr);
  // Nothing printed at all: neither the capture nor the input attempt asked the portal anything.
  EXPECT_TRUE(fake_->portal().takeAll().empty());
}

TEST_F(FakePortalTest, OlderCallFormsAreUsedOnceThePortalRefusesTheCurrentOnes) {
  Start({"--remote", "legacy"});
  Provider p;
  contract::Action key;
  key.kind = "key";
  key.key = "ctrl+a";
  // A chord presses its keys in order and releases them in reverse, modifier down first and up
  // last, as the expected lines show.
  ASSERT_TRUE(p.portalInput(ctx_, key).ok());
  key.key = "b";
  ASSERT_TRUE(p.portalInput(ctx_, key).ok());
  // The session is asked for with a token of its own; the calls that take the session handle
  // fall back to the older forms, and once one did, key events go only in the older form.
  EXPECT_EQ(fake_->portal().takeAll(),
            (std::vector<std::string>{
                "create handle_token,session_handle_token", "select legacy types=3", "start legacy",
                "key legacy 0xffe3 1", "key legacy 0x61 1", "key legacy 0x61 0",
                "key legacy 0xffe3 0", "key legacy 0x62 1", "key legacy 0x62 0"}));
}

TEST_F(FakePortalTest, ASessionHandleMayComeAsAString) {
  // The fake returns the session handle as a string instead of an object path; the client accepts
  // it and keeps the current call forms throughout.
  Start({"--remote", "handle-string"});
  Provider p;
  contract::Action type;
  type.kind = "type";
  type.text = "ok";
  // "ok" is typed as two keys, each pressed and released before the next.
  ASSERT_TRUE(p.portalInput(ctx_, type).ok());
  EXPECT_EQ(
      fake_->portal().takeAll(),
      (std::vector<std::string>{"create handle_token,session_handle_token",
                                "select current types=3", "start current", "key current 0x6f 1",
                                "key current 0x6f 0", "key current 0x6b 1", "key current 0x6b 0"}));
}

TEST_F(FakePortalTest, ARefusedKeyLeavesNothingPressed) {
  // The fake refuses key events for this one keysym only, in both call forms.
  Start({"--fail-keysym", "0x74"});
  Provider p;
  contract::Action key;
  key.kind = "key";
  // With ctrl from modifiers and shift from the chord, two modifiers are down when the refused key
  // comes, and both must be released before the error returns.
  key.key = "shift+t";
  key.modifiers = {"ctrl"};
  Result<contract::ActionResult> r = p.portalInput(ctx_, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(contract::toWire(r.error()).code, "INPUT_FAILED");
  EXPECT_TRUE(r.error().text().starts_with("INPUT_FAILED: RemoteDesktop input: "))
      << r.error().text();
  std::vector<std::string> seen = fake_->portal().takeAll();
  // The current form refused, then the older one: both attempts at the key, then releases.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"key current 0xffe3 1", "key current 0xffe1 1",
                                      "key-refused current 0x74 1", "key-refused legacy 0x74 1",
                                      "key current 0xffe1 0", "key current 0xffe3 0"}));
}

TEST_F(FakePortalTest, CloseDoesNotWaitForeverForThePortal) {
  Start({"--close", "silent"});
  // The fake never answers the session close; the 200ms close limit keeps Close from waiting the
  // full response time.
  Provider p({.close = 200ms});
  contract::Action key;
  key.kind = "key";
  key.key = "a";
  ASSERT_TRUE(p.portalInput(ctx_, key).ok());
  p.Close();
  // Close has returned, so this line proves the close request was still sent to the portal.
  ASSERT_TRUE(fake_->portal().waitLine("session-close /org/freedesktop/portal/desktop/session/"));
}

TEST_F(FakePortalTest, CloseWithoutASessionOnlyClosesTheConnection) {
  Start({});
  Provider p;
  // The probe connects to the bus but opens no session, so Close has no session to end.
  EXPECT_TRUE(p.portalProbe(ctx_).screenshot);
  p.Close();
  EXPECT_TRUE(fake_->portal().takeAll().empty());
}

TEST(PortalConnect, AnUnreachableBusIsReported) {
  // Each entry point must report the unreachable bus under its own prefix while keeping the
  // connection error text.
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  Result<std::shared_ptr<PortalClient>> c = PortalClient::newPortalClient();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().text().starts_with("connect session bus: ")) << c.error().text();

  Provider p;
  contract::Target t;
  Result<contract::ScreenshotImage> shot = p.portalScreenshot(Context::background(), "f1", t);
  ASSERT_FALSE(shot.ok());
  EXPECT_TRUE(
      shot.error().text().starts_with("CAPTURE_FAILED: connect the XDG portal: connect "
                                      "session bus: "))
      << shot.error().text();
  contract::Action key;
  key.kind = "key";
  key.key = "a";
  Result<contract::ActionResult> r = p.portalInput(Context::background(), key);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().text().starts_with("UNSUPPORTED: the XDG portal is unreachable: connect "
                                   "session bus: "))
      << r.error().text();
  // After the failed attempts the probe reports no capture and keeps the input error.
  Probe probe = p.portalProbe(Context::background());
  EXPECT_FALSE(probe.screenshot);
  EXPECT_TRUE(probe.inputErr);
}

}  // namespace
}  // namespace qel::portal
