// Screenshots of real X servers: the PNG holds exactly the pixels of the windows drawn there,
// the record describes what was captured, and every refusal carries its code and message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdio>

#include "contract/errors.h"
#include "linux/linux_backend.h"
#include "linux/x11/image.h"
#include "linux/x11/windows.h"
#include "x_client.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::ScopedEnv;
using qel::testing::WindowPlan;
using qel::testing::XClient;
using qel::testing::Xvfb;

using RGB = std::array<uint8_t, 3>;
constexpr RGB kBlack = {0, 0, 0};
// "f" and the nanoseconds within the current second.
constexpr char kFrameID[] = "f(0|[1-9][0-9]{0,8})";

// A PNG read back with libpng.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  RGB at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

Picture decode(const Bytes& file) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, file.data(), file.size()) == 0) {
    ADD_FAILURE() << "libpng: " << img.message;
    return {};
  }
  img.format = PNG_FORMAT_RGB;
  Picture p;
  p.width = static_cast<int>(img.width);
  p.height = static_cast<int>(img.height);
  p.rgb.resize(size_t{img.width} * img.height * 3);
  if (png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << "libpng: " << img.message;
    return {};
  }
  return p;
}

std::string hexID(uint32_t id) {
  return x11::windowIDText(id);
}

// One X server with a backend and a test client on it.
class CaptureTest : public ::testing::Test {
 protected:
  void Start(const std::string& screen) {
    // A black root, so that everything outside the fixture windows is known.
    x_ = Xvfb::Start({.screen = screen, .args = {"-br"}});
    ASSERT_TRUE(x_) << "Xvfb did not start";
    client_ = XClient::dial(x_->display());
    ASSERT_TRUE(client_);
    ScopedEnv env({{"DISPLAY", x_->display().c_str()},
                   {"WAYLAND_DISPLAY", nullptr},
                   {"XDG_SESSION_TYPE", nullptr},
                   {"XAUTHORITY", "/nonexistent"}});
    backend_ = std::make_unique<LinuxBackend>();
    ASSERT_NE(backend_->x11(), nullptr) << backend_->x11Why();
  }

  Result<contract::ScreenshotImage> shot(const contract::Target& target,
                                         const contract::ScreenshotOptions& options = {}) {
    return backend_->TakeScreenshot(Context::background(), target, options);
  }
  // The sequence number of the backend's last request.
  uint16_t lastRequest() { return backend_->x11()->seq(); }

  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<XClient> client_;
  std::unique_ptr<LinuxBackend> backend_;
};

// A window at (100, 50), 40 x 30, with a child at (10, 5) inside it, 8 x 6.
class TrueColorCaptureTest : public CaptureTest {
 protected:
  static constexpr RGB kWindow = {0x33, 0x66, 0x99};
  static constexpr RGB kChild = {0xff, 0x80, 0x01};

  void SetUp() override {
    Start("320x240x24");
    if (HasFatalFailure()) return;
    window_ = client_->Create({.x = 100,
                               .y = 50,
                               .width = 40,
                               .height = 30,
                               .background = 0x336699,
                               .wmClass = std::string("cap\0Capture\0", 12),
                               .wmName = "Target Window"});
    child_ = client_->Create(
        {.parent = window_, .x = 10, .y = 5, .width = 8, .height = 6, .background = 0xff8001});
    ASSERT_TRUE(window_ && child_);
  }

  uint32_t window_ = 0, child_ = 0;
};

TEST_F(TrueColorCaptureTest, DisplayCaptureHoldsTheExactPixels) {
  struct Case {
    const char* name;
    contract::Target target;
    contract::ScreenshotOptions options;
    const char* wantTarget;
  };
  const Case cases[] = {
      {"empty target", {}, {}, "all"},
      {"the display by its id", {.displayID = "screen"}, {}, "screen"},
      {"display kind beats a window id",
       {.kind = "display", .windowID = hexID(window_)},
       {},
       "all"},
      {"display scope beats a window id",
       {.windowID = hexID(window_)},
       {.scope = "display"},
       "all"},
      // Window capture needs a window id, a kind or a scope; a name alone does not ask for it.
      {"an app name alone", {.appName = "Capture"}, {}, "all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shot(c.target, c.options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const contract::Screenshot& s = r->screenshot;
    EXPECT_EQ(s.scope, "display");
    EXPECT_EQ(s.target, c.wantTarget);
    EXPECT_EQ(s.windowID, "");
    EXPECT_EQ(s.artifact, "");
    EXPECT_THAT(s.frame, ::testing::MatchesRegex(kFrameID));
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 240);
    EXPECT_EQ(s.sourceWidth, 320);
    EXPECT_EQ(s.sourceHeight, 240);
    EXPECT_FALSE(s.bounds) << "a capture from the origin has no bounds";

    Picture p = decode(r->png);
    ASSERT_EQ(p.width, 320);
    ASSERT_EQ(p.height, 240);
    struct Pixel {
      int x, y;
      RGB want;
    };
    const Pixel pixels[] = {
        {100, 50, kWindow}, {139, 79, kWindow}, {118, 55, kWindow}, {109, 55, kWindow},
        {110, 55, kChild},  {117, 60, kChild},  {99, 50, kBlack},   {140, 79, kBlack},
        {100, 49, kBlack},  {139, 80, kBlack},  {0, 0, kBlack},     {319, 239, kBlack},
    };
    for (const Pixel& px : pixels) {
      EXPECT_EQ(p.at(px.x, px.y), px.want) << px.x << "," << px.y;
    }
  }
}

TEST_F(TrueColorCaptureTest, WindowCaptureGivesTheWindowAndItsOrigin) {
  char upper[32];
  std::snprintf(upper, sizeof upper, " 0X%X ", window_);
  struct Case {
    const char* name;
    contract::Target target;
    contract::ScreenshotOptions options;
    uint32_t focus;  // the input focus to set first, if any
    uint32_t want;
  };
  const Case cases[] = {
      {"lower-case hexadecimal id", {.windowID = hexID(window_)}, {}, 0, window_},
      {"upper-case hexadecimal id with blanks", {.windowID = upper}, {}, 0, window_},
      {"decimal id of a child window", {.windowID = std::to_string(child_)}, {}, 0, child_},
      {"window kind with an id", {.kind = "window", .windowID = hexID(child_)}, {}, 0, child_},
      {"app, case ignored", {.kind = "window", .appName = "CAPTURE"}, {}, 0, window_},
      {"title substring", {.kind = "window", .title = "target"}, {}, 0, window_},
      {"window scope: the focused window", {}, {.scope = "window"}, child_, window_},
      {"window kind: the focused window", {.kind = "window"}, {}, window_, window_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.focus != 0) {
      ASSERT_TRUE(client_->focus(c.focus));
    }
    auto r = shot(c.target, c.options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const contract::Screenshot& s = r->screenshot;
    bool child = c.want == child_;
    int width = child ? 8 : 40, height = child ? 6 : 30;
    EXPECT_EQ(s.scope, "window");
    EXPECT_EQ(s.windowID, hexID(c.want));
    EXPECT_EQ(s.target, hexID(c.want));
    EXPECT_EQ(s.artifact, "");
    EXPECT_THAT(s.frame, ::testing::MatchesRegex(kFrameID));
    EXPECT_EQ(s.width, width);
    EXPECT_EQ(s.height, height);
    EXPECT_EQ(s.sourceWidth, width);
    EXPECT_EQ(s.sourceHeight, height);
    ASSERT_TRUE(s.bounds);
    EXPECT_EQ(*s.bounds,
              (child ? contract::Bounds{110, 55, 8, 6} : contract::Bounds{100, 50, 40, 30}));

    Picture p = decode(r->png);
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    if (child) {
      EXPECT_EQ(p.at(0, 0), kChild);
      EXPECT_EQ(p.at(7, 5), kChild);
    } else {
      EXPECT_EQ(p.at(0, 0), kWindow);
      EXPECT_EQ(p.at(39, 29), kWindow);
      EXPECT_EQ(p.at(9, 5), kWindow);
      EXPECT_EQ(p.at(10, 5), kChild);  // the child's pixels are part of the window's
      EXPECT_EQ(p.at(17, 10), kChild);
      EXPECT_EQ(p.at(18, 10), kWindow);
    }
  }
}

TEST_F(TrueColorCaptureTest, RefusalsCarryTheirCodeAndMessage) {
  uint32_t gone = client_->Create({.x = 5, .y = 5, .width = 20, .height = 20});
  ASSERT_TRUE(client_->Destroy(gone));
  uint32_t inputOnly =
      client_->Create({.x = 5, .y = 5, .width = 20, .height = 20, .inputOnly = true});
  uint32_t unmapped = client_->Create({.x = 5, .y = 5, .width = 20, .height = 20, .map = false});
  uint32_t unviewable = client_->Create({.parent = unmapped, .width = 5, .height = 5});
  uint32_t left = client_->Create({.x = -10, .y = 100, .width = 40, .height = 30});
  uint32_t corner = client_->Create({.x = 300, .y = 230, .width = 40, .height = 30});
  ASSERT_TRUE(inputOnly && unmapped && unviewable && left && corner);
  const std::string getImage =
      "X11 GetImage failed (the root drawable may not be readable under rootless XWayland): "
      "X11 error Match on request ";
  const std::string unviewableText =
      " is not viewable; bring it to the foreground or capture the display";

  struct Case {
    const char* name;
    contract::Target target;
    contract::ScreenshotOptions options;
    std::optional<uint32_t> focus;
    std::string_view code;
    std::string message;  // followed by the failed request's number when it ends in "request "
  };
  const Case cases[] = {
      {"unparsable id",
       {.windowID = "zz"},
       {},
       {},
       contract::code::kInvalidTarget,
       "\"zz\" is not an X11 window id"},
      {"zero id",
       {.windowID = "0x0"},
       {},
       {},
       contract::code::kInvalidTarget,
       "\"0x0\" is not an X11 window id"},
      {"unknown display",
       {.displayID = "nope"},
       {},
       {},
       contract::code::kInvalidTarget,
       "display \"nope\" is unknown; use displays to list them"},
      {"no matching window",
       {.kind = "window", .appName = "nothing"},
       {},
       {},
       contract::code::kWindowNotFound,
       "no window matches app \"nothing\" title \"\""},
      {"no window with that title",
       {.kind = "window", .appName = "Capture", .title = "zzz"},
       {},
       {},
       contract::code::kWindowNotFound,
       "no window matches app \"Capture\" title \"zzz\""},
      {"destroyed window",
       {.windowID = hexID(gone)},
       {},
       {},
       contract::code::kWindowNotFound,
       "window " + hexID(gone) + " is gone: X11 error Window on request "},
      {"input-only window",
       {.windowID = hexID(inputOnly)},
       {},
       {},
       contract::code::kCaptureFailed,
       "window " + hexID(inputOnly) + " is input-only and has no pixels"},
      {"unmapped window",
       {.windowID = hexID(unmapped)},
       {},
       {},
       contract::code::kCaptureFailed,
       "window " + hexID(unmapped) + unviewableText},
      {"child of an unmapped window",
       {.windowID = hexID(unviewable)},
       {},
       {},
       contract::code::kCaptureFailed,
       "window " + hexID(unviewable) + unviewableText},
      {"window beyond the left edge",
       {.windowID = hexID(left)},
       {},
       {},
       contract::code::kCaptureFailed,
       getImage},
      {"window beyond the bottom-right corner",
       {.windowID = hexID(corner)},
       {},
       {},
       contract::code::kCaptureFailed,
       getImage},
      {"no focus",
       {},
       {.scope = "window"},
       0,
       contract::code::kWindowNotFound,
       "focused window could not be identified; use windows and pass an explicit window_id"},
      // PointerRoot (1) is the focus itself when no top-level window holds it.
      {"focus follows the pointer",
       {},
       {.scope = "window"},
       1,
       contract::code::kWindowNotFound,
       "window 0x1 is gone: X11 error Window on request "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.focus) {
      ASSERT_TRUE(client_->focus(*c.focus));
    }
    auto r = shot(c.target, c.options);
    ASSERT_FALSE(r.ok());
    const HelperError* he = r.error().helperError();
    ASSERT_NE(he, nullptr) << r.error().text();
    EXPECT_EQ(he->code, c.code);
    std::string want = c.message;
    if (want.ends_with("request ")) want += std::to_string(lastRequest());
    EXPECT_EQ(he->message, want);
  }
}

// Screens of several megabytes, whose rows are read, encoded and given back in parts, and
// captures after them that read into the memory they used: every pixel of each PNG is the
// server's, as a plain GetImage reads it. The rows of the second screen fill their memory's
// 2 MiB pieces exactly; those of the first do not, and its bands straddle the pieces.
TEST_F(CaptureTest, LargeScreenHoldsEveryPixel) {
  struct Screen {
    const char* geometry;  // Xvfb's WxHxD
    uint16_t width, height;
  };
  for (Screen s : {Screen{"1600x1200x24", 1600, 1200}, Screen{"1024x1024x24", 1024, 1024}}) {
    SCOPED_TRACE(s.geometry);
    Start(s.geometry);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint32_t> windows;
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < 10; ++j) {
        auto colour = static_cast<uint32_t>(0x10305 * (i * 10 + j + 1) * 37) & 0xFFFFFF;
        windows.push_back(client_->Create({.x = static_cast<int16_t>(i * 133 + j),
                                           .y = static_cast<int16_t>(j * 120 + i),
                                           .width = static_cast<uint16_t>(100 + i),
                                           .height = static_cast<uint16_t>(90 + j),
                                           .background = colour}));
        ASSERT_NE(windows.back(), 0u);
      }
    }
    x11::Conn& c = *backend_->x11();
    auto expectServerPixels = [&](const contract::Target& target, uint32_t drawable, uint16_t width,
                                  uint16_t height) {
      auto r = shot(target);
      ASSERT_TRUE(r.ok()) << r.error().text();
      Picture p = decode(r->png);
      ASSERT_EQ(p.width, width);
      ASSERT_EQ(p.height, height);
      x11::Lock lock(c, Context::background());
      Result<x11::Image> want = x11::getImageLocked(c, drawable, 0, 0, width, height);
      ASSERT_TRUE(want.ok()) << want.error().text();
      EXPECT_TRUE(p.rgb == want->rgb);
      EXPECT_TRUE(std::any_of(p.rgb.begin(), p.rgb.end(), [](uint8_t v) { return v != 0; }));
    };
    {
      SCOPED_TRACE("the whole screen");
      expectServerPixels({}, c.setup().root, s.width, s.height);
    }
    {
      SCOPED_TRACE("one window");
      expectServerPixels({.windowID = hexID(windows[57])}, windows[57], 105, 97);
    }
    for (size_t i = 0; i < windows.size(); i += 2) ASSERT_TRUE(client_->Destroy(windows[i]));
    {
      SCOPED_TRACE("the screen with half the windows gone");
      expectServerPixels({}, c.setup().root, s.width, s.height);
    }
  }
}

TEST_F(CaptureTest, SixteenBitPixelsAreRefused) {
  Start("320x240x16");
  ASSERT_FALSE(HasFatalFailure());
  uint32_t w = client_->Create({.x = 10, .y = 10, .width = 20, .height = 20});
  ASSERT_NE(w, 0u);
  for (const contract::Target& t : {contract::Target{}, contract::Target{.windowID = hexID(w)}}) {
    auto r = shot(t);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().helperError(), nullptr) << r.error().text();
    EXPECT_EQ(r.error().helperError()->code, contract::code::kCaptureFailed);
    EXPECT_EQ(r.error().helperError()->message, "X11 pixel size of 16 bits is unsupported");
  }
}

TEST_F(CaptureTest, TenBitComponentsAreScaledToEightBits) {
  Start("320x240x30");
  ASSERT_FALSE(HasFatalFailure());
  x11::Conn& c = *backend_->x11();
  ASSERT_EQ(c.setup().rootDepth, 30);
  const x11::Visual& v = c.setup().visuals.at(c.setup().rootVisual);
  ASSERT_EQ(v.redMask, 0x3ff00000u);
  ASSERT_EQ(v.greenMask, 0xffc00u);
  ASSERT_EQ(v.blueMask, 0x3ffu);
  auto pixel = [](uint32_t r, uint32_t g, uint32_t b) { return r << 20 | g << 10 | b; };
  struct Case {
    uint32_t pixel;
    RGB want;
  };
  // Each component rounds to the nearest of 0..255: v * 255 / 1023.
  const Case cases[] = {
      {pixel(1023, 512, 0), {255, 128, 0}},
      {pixel(2, 3, 1019), {0, 1, 254}},
  };
  std::vector<uint32_t> windows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    windows.push_back(client_->Create({.x = static_cast<int16_t>(20 + 50 * i),
                                       .y = 30,
                                       .width = 30,
                                       .height = 20,
                                       .background = cases[i].pixel}));
    ASSERT_NE(windows.back(), 0u);
  }
  auto screen = shot({});
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  Picture all = decode(screen->png);
  ASSERT_EQ(all.width, 320);
  EXPECT_EQ(all.at(19, 30), kBlack);
  for (size_t i = 0; i < std::size(cases); ++i) {
    int x = 20 + 50 * static_cast<int>(i);
    EXPECT_EQ(all.at(x, 30), cases[i].want) << i;
    EXPECT_EQ(all.at(x + 29, 49), cases[i].want) << i;
    auto one = shot({.windowID = hexID(windows[i])});
    ASSERT_TRUE(one.ok()) << one.error().text();
    Picture p = decode(one->png);
    ASSERT_EQ(p.width, 30);
    ASSERT_EQ(p.height, 20);
    EXPECT_EQ(p.at(0, 0), cases[i].want) << i;
    EXPECT_EQ(p.at(29, 19), cases[i].want) << i;
  }
}

}  // namespace
}  // namespace qel::linux_backend
