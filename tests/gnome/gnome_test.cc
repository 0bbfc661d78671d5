// The helper on a real headless GNOME Shell (Wayland): its reports, a display screenshot through
// GNOME's portal, keys, text, clicks and drags through a RemoteDesktop session that a user
// stand-in consents to in GNOME's own dialog, a refusal that is remembered, and the accessibility
// bus. One desktop and one helper serve the whole binary; GNOME takes seconds to start.
#include <gtest/gtest.h>
#include <png.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/crypto.h"
#include "gnome_desktop.h"
#include "support/bounded.h"

namespace qel::testing {
namespace {

using contract::Observation;
using contract::Window;

struct World {
  std::unique_ptr<GnomeDesktop> desktop;
  std::unique_ptr<client::Helper> helper;
  std::unique_ptr<client::Connection> conn;
};
World* world = nullptr;

Result<contract::Raw> call(client::Connection& c, const std::string& method,
                           const std::string& params = "{}") {
  return c.Invoke(bounded(), method, contract::Raw{params});
}

Result<contract::Raw> act(client::Connection& c, const std::string& action) {
  auto r = c.CallWithGrant(bounded(), "act", contract::Raw{R"({"action":)" + action + "}"});
  if (!r.ok()) return r.error();
  if (r->error) return Error::helper(r->error->code, r->error->message);
  return r->result;
}

std::unique_ptr<client::Connection> connect(client::Helper& h) {
  auto c = h.Connect(bounded());
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? std::move(*c) : nullptr;
}

// The recorder's next `n` lines that begin with `prefix` ("key-press ", "button-press ").
std::vector<std::string> recorded(std::string_view prefix, size_t n) {
  return world->desktop->recorder().waitLines(prefix, n, std::chrono::seconds(20));
}

struct WindowList {
  std::vector<Window> windows;
  static constexpr auto fields() {
    return std::tuple{contract::field("windows", &WindowList::windows)};
  }
};

std::optional<Window> recorderWindow() {
  auto r = call(*world->conn, "windows");
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) return std::nullopt;
  auto list = contract::decode<WindowList>(*r);
  EXPECT_TRUE(list.ok()) << list.error().text();
  for (const Window& w : list->windows) {
    if (w.title == "Qel Recorder") return w;
  }
  ADD_FAILURE() << "no recorder window among " << r->text;
  return std::nullopt;
}

// The centre of the recorder's button in screen pixels, as its accessible extents say: where a
// pointer test clicks it.
std::optional<std::pair<int, int>> pressMeCentre(const Window& w) {
  auto r = call(
      *world->conn, "observe",
      R"({"target":{"kind":"window","window_id":")" + w.id + R"("},"options":{"bounds":true}})");
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) return std::nullopt;
  auto o = contract::decode<Observation>(*r);
  EXPECT_TRUE(o.ok() && o->elements) << r->text;
  if (!o.ok() || !o->elements) return std::nullopt;
  for (const auto& e : *o->elements) {
    if (e.role == "button" && e.name == "Press me" && e.bounds) {
      return std::pair{static_cast<int>(e.bounds->x + e.bounds->w / 2),
                       static_cast<int>(e.bounds->y + e.bounds->h / 2)};
    }
  }
  ADD_FAILURE() << "no button Press me with bounds in " << r->text;
  return std::nullopt;
}

class Gnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gnomeShellInstalled()) return;
    world = new World();
    world->desktop = GnomeDesktop::Start();
    ASSERT_NE(world->desktop, nullptr);
    RecordProperty("gnome_startup_ms", world->desktop->startupMs());
    ASSERT_TRUE(world->desktop->startRecorder()) << "the recorder window did not come up";
    auto h = world->desktop->launchHelper("helper.log");
    ASSERT_TRUE(h.ok()) << h.error().text();
    world->helper = std::move(*h);
    world->conn = connect(*world->helper);
  }

  static void TearDownTestSuite() {
    if (world == nullptr) return;
    world->conn.reset();
    if (world->helper) (void)world->helper->Stop(SIGTERM);
    world->desktop.reset();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!gnomeShellInstalled()) GTEST_SKIP() << "gnome-shell is not installed";
    ASSERT_NE(world, nullptr);
    ASSERT_NE(world->conn, nullptr) << "the GNOME desktop or the helper did not start";
  }
};

TEST_F(Gnome, ReportsNameThePortalsOfGnome) {
  struct Case {
    const char* method;
    std::string want;
  };
  const Case cases[] = {
      {"capabilities",
       R"({"backend":"wayland","display_server":"wayland","capture":true,"input":true,"ax":true,)"
       R"("background_window_input":false,"delivery_modes":["background"],)"
       R"("capture_permission":"prompt-or-granted","input_permission":"prompt-or-granted",)"
       R"("ax_permission":"granted","display_count":0,"accessibility":true,)"
       R"("window_capture":false,"screen_capture":true,"semantic_actions":true,"keyboard":true,)"
       R"("pointer":true,"scroll":true,"drag":true,"clipboard_read":false,)"
       R"("clipboard_write":false,"background_input":false,"vision_fallback":false,)"
       R"("desktop":"gnome"})"},
      {"permissions",
       R"({"accessibility":"granted","screen_capture":"prompt-or-granted",)"
       R"("input_control":"prompt-or-granted","clipboard_read":"unavailable",)"
       R"("clipboard_write":"unavailable","detail":" Wayland: capture and input are granted )"
       R"(through XDG portal prompts on first use."})"},
  };
  for (const Case& c : cases) {
    auto r = call(*world->conn, c.method);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().text();
    EXPECT_EQ(r->text, c.want) << c.method;
  }
}

TEST_F(Gnome, TheDisplayScreenshotShowsOurWindow) {
  auto r = call(*world->conn, "screenshot", R"({"target":{"kind":"display"}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto shot = contract::decode<contract::ScreenshotResult>(*r);
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  EXPECT_EQ(shot->screenshot.width, GnomeDesktop::kWidth);
  EXPECT_EQ(shot->screenshot.height, GnomeDesktop::kHeight);
  EXPECT_EQ(shot->screenshot.scope, "display");
  EXPECT_EQ(shot->screenshot.target, "all");
  auto png = base64Decode(shot->pngB64);
  ASSERT_TRUE(png.ok()) << png.error().text();

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&img, png->data(), png->size()), 0) << img.message;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(size_t{img.width} * img.height * 3);
  ASSERT_NE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr), 0) << img.message;
  // The recorder fills the screen below its button with its colour.
  for (auto [x, y] : {std::pair{5, 100}, std::pair{640, 400}, std::pair{1274, 794}}) {
    size_t i = (static_cast<size_t>(y) * img.width + static_cast<size_t>(x)) * 3;
    uint32_t px = uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
    EXPECT_EQ(px, GnomeDesktop::kRecorderColour) << x << "," << y;
  }
  // GNOME wrote the file into the desktop user's home; the helper removed it after reading.
  EXPECT_FALSE(std::filesystem::exists(world->desktop->dir() / "home/Screenshot.png"));

  auto w = recorderWindow();
  ASSERT_TRUE(w);
  const std::string targets[] = {R"({"kind":"window"})",
                                 R"({"kind":"window","window_id":")" + w->id + R"("})"};
  for (const std::string& target : targets) {
    auto refused = call(*world->conn, "screenshot", R"({"target":)" + target + "}");
    ASSERT_FALSE(refused.ok()) << target;
    std::string id = target.find("window_id") == std::string::npos ? "" : w->id;
    EXPECT_EQ(refused.error().text(),
              "UNSUPPORTED: the portal screenshot is display-scoped; window capture needs an X11 "
              "session (window \"" +
                  id + "\")");
  }
}

// The first input request opens the RemoteDesktop session and GNOME asks once; later requests
// use the same session without asking again.
TEST_F(Gnome, KeysAndTextReachOurWindowAfterOneConsent) {
  auto consent = world->desktop->answerConsent("allow");
  ASSERT_NE(consent, nullptr);
  auto r = act(*world->conn, R"({"kind":"key","key":"a"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, R"({"outcome":"performed","ok":true,"verified":false})");
  EXPECT_TRUE(consent->waitLine("clicked Share")) << "the consent dialog was not answered";
  EXPECT_EQ(recorded("key-", 2), (std::vector<std::string>{"key-press a", "key-release a"}));

  // No user stand-in from here on: a second dialog would go unanswered and fail the request.
  // The helper sends keysyms without Shift; mutter presses Shift itself where the keysym needs
  // it.
  struct Case {
    std::string action;
    std::vector<std::string> presses;
  };
  const Case cases[] = {
      {R"({"kind":"type","text":"Hi!\n"})",
       {"key-press Shift_L", "key-press H", "key-press i", "key-press Shift_L", "key-press exclam",
        "key-press Return"}},
      {R"({"kind":"key","key":"ctrl+z"})", {"key-press Control_L", "key-press z"}},
      {R"({"kind":"key","key":"b","modifiers":["shift"]})", {"key-press Shift_L", "key-press B"}},
  };
  for (const Case& c : cases) {
    auto done = act(*world->conn, c.action);
    ASSERT_TRUE(done.ok()) << c.action << ": " << done.error().text();
    EXPECT_EQ(recorded("key-press ", c.presses.size()), c.presses) << c.action;
  }
}

// The pointer goes through the session the keys opened, on the stream of GNOME's monitor: no
// second consent. Relies on the test above having opened it.
TEST_F(Gnome, ClicksAndDragsReachOurWindowThroughTheSameSession) {
  auto shot = call(*world->conn, "screenshot", R"({"target":{"kind":"display"}})");
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  auto frame = contract::decode<contract::ScreenshotResult>(*shot);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  const std::string f = R"("frame_id":")" + frame->screenshot.frame + R"(")";

  auto click = act(*world->conn, R"({"kind":"click","x":640,"y":400,)" + f + "}");
  ASSERT_TRUE(click.ok()) << click.error().text();
  EXPECT_EQ(recorded("button-", 2),
            (std::vector<std::string>{"button-press 1 640 400", "button-release 1 640 400"}));

  auto drag = act(*world->conn, R"({"kind":"drag","x":300,"y":300,"x2":900,"y2":600,)" + f + "}");
  ASSERT_TRUE(drag.ok()) << drag.error().text();
  EXPECT_EQ(recorded("button-", 2),
            (std::vector<std::string>{"button-press 1 300 300", "button-release 1 900 600"}));

  auto w = recorderWindow();
  ASSERT_TRUE(w);
  auto centre = pressMeCentre(*w);
  ASSERT_TRUE(centre);
  auto pressed = act(*world->conn, R"({"kind":"click","x":)" + std::to_string(centre->first) +
                                       R"(,"y":)" + std::to_string(centre->second) + "," + f + "}");
  ASSERT_TRUE(pressed.ok()) << pressed.error().text();
  EXPECT_TRUE(world->desktop->recorder().waitLine("clicked", std::chrono::seconds(20)))
      << "at " << centre->first << "," << centre->second << " " << pressed->text;
}

// A second helper, whose user says no: the refusal is kept, and its next request is refused
// without a dialog (nobody would answer one).
TEST_F(Gnome, ARefusalIsRememberedWithoutAskingAgain) {
  auto h = world->desktop->launchHelper("refused-helper.log");
  ASSERT_TRUE(h.ok()) << h.error().text();
  auto conn = connect(**h);
  ASSERT_NE(conn, nullptr);
  auto consent = world->desktop->answerConsent("deny");
  ASSERT_NE(consent, nullptr);
  const std::string denied =
      "PERMISSION_DENIED: the RemoteDesktop portal request was denied; approve the input prompt "
      "and retry";
  auto r = act(*conn, R"({"kind":"key","key":"c"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), denied);
  EXPECT_TRUE(consent->waitLine("clicked Cancel"));
  for (const char* action : {R"({"kind":"key","key":"c"})", R"({"kind":"type","text":"cc"})"}) {
    auto again = act(*conn, action);
    ASSERT_FALSE(again.ok()) << action;
    EXPECT_EQ(again.error().text(), denied) << action;
  }
  conn.reset();
  (void)(*h)->Stop(SIGTERM);
  // The main helper's session is untouched by the other one's refusal.
  ASSERT_TRUE(act(*world->conn, R"({"kind":"key","key":"d"})").ok());
  EXPECT_EQ(recorded("key-press ", 1), (std::vector<std::string>{"key-press d"}));
}

TEST_F(Gnome, WindowsAndObservationComeFromTheAccessibilityBus) {
  auto w = recorderWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->app, "recorder.py");
  auto centre = pressMeCentre(*w);
  ASSERT_TRUE(centre);
  // The button spans the top of the full-screen window.
  EXPECT_GT(centre->first, 0);
  EXPECT_LT(centre->first, GnomeDesktop::kWidth);
  EXPECT_GT(centre->second, 0);
  EXPECT_LT(centre->second, 100);

  auto o = call(*world->conn, "observe",
                R"({"target":{"kind":"window","window_id":")" + w->id + R"("}})");
  ASSERT_TRUE(o.ok()) << o.error().text();
  auto obs = contract::decode<Observation>(*o);
  ASSERT_TRUE(obs.ok() && obs->elements);
  std::string ref;
  for (const auto& e : *obs->elements) {
    if (e.role == "button" && e.name == "Press me") ref = e.ref;
  }
  ASSERT_FALSE(ref.empty()) << o->text;
  auto pressed = act(*world->conn, R"({"kind":"press","ref":")" + ref + R"("})");
  ASSERT_TRUE(pressed.ok()) << pressed.error().text();
  EXPECT_TRUE(world->desktop->recorder().waitLine("clicked", std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qel::testing
