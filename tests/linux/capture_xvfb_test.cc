// Screenshots of real X servers: the PNG holds exactly the pixels of the windows drawn there,
// the record describes what was captured, and every refusal carries its code and message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdio>

#include "contract/codec.h"
#include "contract/errors.h"
#include "linux/router.h"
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
  return x11::provider::windowIDText(id);
}

// What a box filter makes of `area` (x, y, w, h within `p`) at width x height, computed here
// the plain way: output pixel (i, j) is the rounded mean of the source columns
// [i * w / width, (i + 1) * w / width) and the rows cut the same way.
Picture boxAverage(const Picture& p, std::array<int, 4> area, int width, int height) {
  auto [ax, ay, aw, ah] = area;
  Picture out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      int x0 = i * aw / width, x1 = (i + 1) * aw / width;
      int y0 = j * ah / height, y1 = (j + 1) * ah / height;
      unsigned n = unsigned(x1 - x0) * unsigned(y1 - y0), sum[3] = {};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          RGB v = p.at(ax + x, ay + y);
          for (int c = 0; c < 3; ++c) sum[c] += v[size_t(c)];
        }
      }
      for (int c = 0; c < 3; ++c) {
        out.rgb[(size_t(j) * size_t(width) + size_t(i)) * 3 + size_t(c)] =
            static_cast<uint8_t>((sum[c] + n / 2) / n);
      }
    }
  }
  return out;
}

// The record as the parent reads it, without the frame id, which differs between captures.
std::string recordText(contract::Screenshot s) {
  s.frame.clear();
  return contract::encode(s).value();
}

// One X server with a backend and a test client on it. Every test runs twice: the server writes
// the pixels into memory it shares with the helper (MIT-SHM), or, with the extension turned
// off, sends them over the socket; both must give the same answers.
class CaptureTest : public ::testing::TestWithParam<bool> {
 protected:
  bool shared() const { return GetParam(); }
  void Start(const std::string& screen) {
    // A black root, so that everything outside the fixture windows is known.
    std::vector<std::string> args = {"-br"};
    if (!shared()) args.insert(args.end(), {"-extension", "MIT-SHM"});
    x_ = Xvfb::Start({.screen = screen, .args = args});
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

TEST_P(TrueColorCaptureTest, DisplayCaptureHoldsTheExactPixels) {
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
  // The pixels came through shared memory whenever the server offered it.
  x11::Conn& c = *backend_->x11();
  x11::Lock lock(c, Context::background());
  EXPECT_EQ(c.attachedSegmentLocked() != nullptr, shared());
}

TEST_P(TrueColorCaptureTest, WindowCaptureGivesTheWindowAndItsOrigin) {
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

TEST_P(TrueColorCaptureTest, RefusalsCarryTheirCodeAndMessage) {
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

// Options that ask for no region and for limits the capture fits change nothing: the same
// record, byte for byte, and the same PNG as without them.
TEST_P(TrueColorCaptureTest, OptionsThatAskNothingLeaveTheReplyAsItWas) {
  struct Case {
    contract::Target target;
    std::string record;  // today's, as the parent reads it
  };
  const Case cases[] = {
      {{},
       R"({"frame":"","width":320,"height":240,"source_width":320,"source_height":240,)"
       R"("scope":"display","target":"all"})"},
      {{.windowID = hexID(window_)},
       R"({"window_id":")" + hexID(window_) +
           R"(","frame":"","width":40,"height":30,"source_width":40,"source_height":30,)"
           R"("scope":"window","target":")" +
           hexID(window_) + R"(","bounds":{"x":100,"y":50,"w":40,"h":30}})"},
  };
  const contract::ScreenshotOptions nothing[] = {
      contract::decode<contract::ScreenshotOptions>(contract::Raw{"{}"}).value(),
      contract::decode<contract::ScreenshotOptions>(
          contract::Raw{R"({"max_width":0,"max_height":0,"region":null})"})
          .value(),
      {.maxWidth = 320, .maxHeight = 240},
      {.maxWidth = 4000},
  };
  for (const Case& c : cases) {
    auto plain = shot(c.target);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(recordText(plain->screenshot), c.record);
    for (const contract::ScreenshotOptions& options : nothing) {
      SCOPED_TRACE(contract::encode(options).value());
      auto r = shot(c.target, options);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(recordText(r->screenshot), c.record);
      EXPECT_TRUE(r->png == plain->png);
    }
  }
}

// A region is captured at its own size and scaled down to fit the limits, each pixel the mean
// of its box of screen pixels; the record gives the image's size, the captured area's and
// where it lies on the screen.
TEST_P(TrueColorCaptureTest, RegionsAndLimitsGiveTheBoxAveragedArea) {
  // Part off the screen: a region of its visible part can still be captured.
  uint32_t left =
      client_->Create({.x = -10, .y = 100, .width = 40, .height = 30, .background = 0x20c040});
  ASSERT_NE(left, 0u);
  auto full = shot({});
  ASSERT_TRUE(full.ok()) << full.error().text();
  Picture screen = decode(full->png);
  ASSERT_EQ(screen.width, 320);

  struct Case {
    const char* name;
    contract::Target target;
    contract::ScreenshotOptions options;
    std::array<int, 4> area;  // x, y, w, h on the screen
    int width, height;        // of the image
    bool bounds;              // whether the record gives them
  };
  const Case cases[] = {
      {"half width", {}, {.maxWidth = 160}, {0, 0, 320, 240}, 160, 120, false},
      {"height limit, width rounded down",
       {},
       {.maxHeight = 100},
       {0, 0, 320, 240},
       133,
       100,
       false},
      {"both limits, the width the tighter",
       {},
       {.maxWidth = 100, .maxHeight = 100},
       {0, 0, 320, 240},
       100,
       75,
       false},
      {"a height of 7.5 rounded up", {}, {.maxWidth = 10}, {0, 0, 320, 240}, 10, 8, false},
      {"one pixel", {}, {.maxWidth = 1, .maxHeight = 1}, {0, 0, 320, 240}, 1, 1, false},
      {"the window as a region",
       {},
       {.region = contract::Bounds{100, 50, 40, 30}},
       {100, 50, 40, 30},
       40,
       30,
       true},
      {"a region at the origin still gives its bounds",
       {},
       {.region = contract::Bounds{0, 0, 20, 10}},
       {0, 0, 20, 10},
       20,
       10,
       true},
      {"region and limit: boxes of 3 x 3",
       {},
       {.maxWidth = 16, .region = contract::Bounds{96, 48, 48, 36}},
       {96, 48, 48, 36},
       16,
       12,
       true},
      {"region of a display",
       {.displayID = "screen"},
       {.maxHeight = 11, .region = contract::Bounds{105, 45, 30, 22}},
       {105, 45, 30, 22},
       15,
       11,
       true},
      {"window scaled",
       {.windowID = hexID(window_)},
       {.maxWidth = 20, .maxHeight = 20},
       {100, 50, 40, 30},
       20,
       15,
       true},
      {"region of a window, scaled",
       {.windowID = hexID(window_)},
       {.maxWidth = 5, .region = contract::Bounds{105, 52, 10, 8}},
       {105, 52, 10, 8},
       5,
       4,
       true},
      {"visible part of a window off the edge",
       {.windowID = hexID(left)},
       {.region = contract::Bounds{0, 100, 30, 30}},
       {0, 100, 30, 30},
       30,
       30,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shot(c.target, c.options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const contract::Screenshot& s = r->screenshot;
    auto [x, y, w, h] = c.area;
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.sourceWidth, w);
    EXPECT_EQ(s.sourceHeight, h);
    if (c.bounds) {
      ASSERT_TRUE(s.bounds);
      EXPECT_EQ(*s.bounds, (contract::Bounds{double(x), double(y), double(w), double(h)}));
    } else {
      EXPECT_FALSE(s.bounds);
    }
    Picture p = decode(r->png);
    ASSERT_EQ(p.width, c.width);
    ASSERT_EQ(p.height, c.height);
    EXPECT_TRUE(p.rgb == boxAverage(screen, c.area, c.width, c.height).rgb);
  }

  // Worked by hand: a box of one window pixel and one black one, halves rounded up.
  auto edge = shot({}, {.maxWidth = 1, .region = contract::Bounds{99, 50, 2, 1}});
  ASSERT_TRUE(edge.ok()) << edge.error().text();
  Picture one = decode(edge->png);
  ASSERT_EQ(one.width, 1);
  EXPECT_EQ(one.at(0, 0), (RGB{26, 51, 77}));
  // And a 3 x 3 box over the window's corner: 4 of its 9 pixels are the window's.
  auto corner = shot({}, {.maxWidth = 1, .region = contract::Bounds{99, 49, 3, 3}});
  ASSERT_TRUE(corner.ok()) << corner.error().text();
  EXPECT_EQ(decode(corner->png).at(0, 0), (RGB{23, 45, 68}));
}

TEST_P(TrueColorCaptureTest, BadRegionsAndLimitsAreInvalidTargets) {
  uint32_t left = client_->Create({.x = -10, .y = 100, .width = 40, .height = 30});
  ASSERT_NE(left, 0u);
  const std::string window = "window " + hexID(window_);
  struct Case {
    const char* name;
    contract::Target target;
    contract::ScreenshotOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"negative width limit",
       {},
       {.maxWidth = -1},
       "max_width -1 is negative; give the largest size in pixels, or leave it out for the "
       "captured size"},
      {"negative height limit",
       {.windowID = hexID(window_)},
       {.maxHeight = -300},
       "max_height -300 is negative; give the largest size in pixels, or leave it out for the "
       "captured size"},
      {"region without width",
       {},
       {.region = contract::Bounds{0, 0, 0, 10}},
       "region 0x10 has no area; give a width and a height of at least 1 pixel"},
      {"region of negative height",
       {},
       {.region = contract::Bounds{10, 10, 5, -3}},
       "region 5x-3 has no area; give a width and a height of at least 1 pixel"},
      {"region between pixels",
       {},
       {.region = contract::Bounds{1.5, 0, 10, 10}},
       "region 10x10 at (1.5, 0) is not in whole pixels"},
      {"region past the screen's corner",
       {},
       {.region = contract::Bounds{300, 200, 20, 41}},
       "region 20x41 at (300, 200) is not inside the screen, 320x240 at (0, 0)"},
      {"region left of the screen",
       {},
       {.region = contract::Bounds{-1, 0, 10, 10}},
       "region 10x10 at (-1, 0) is not inside the screen, 320x240 at (0, 0)"},
      {"region outside the named display",
       {.displayID = "screen"},
       {.region = contract::Bounds{0, 0, 321, 1}},
       "region 321x1 at (0, 0) is not inside display \"screen\", 320x240 at (0, 0)"},
      {"region crossing the window's edge",
       {.windowID = hexID(window_)},
       {.maxWidth = 10, .region = contract::Bounds{90, 50, 20, 20}},
       "region 20x20 at (90, 50) is not inside " + window + ", 40x30 at (100, 50)"},
      {"region of a window's part off the screen",
       {.windowID = hexID(left)},
       {.region = contract::Bounds{-10, 100, 5, 5}},
       "region 5x5 at (-10, 100) is not inside the screen, 320x240 at (0, 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shot(c.target, c.options);
    ASSERT_FALSE(r.ok());
    const HelperError* he = r.error().helperError();
    ASSERT_NE(he, nullptr) << r.error().text();
    EXPECT_EQ(he->code, contract::code::kInvalidTarget);
    EXPECT_EQ(he->message, c.message);
  }
}

// The sizes a model sees best: a 4K screen to a long edge of 1568, and the same through the
// decoder's general path, for components that are not whole bytes.
TEST_P(CaptureTest, LargeScreensScaleToTheLimit) {
  struct Screen {
    const char* geometry;
    int width, height;
    uint32_t pixelMask;
    contract::ScreenshotOptions options;
    int wantWidth, wantHeight;
  };
  for (const Screen& sc :
       {Screen{
            "3840x2160x24", 3840, 2160, 0xFFFFFF, {.maxWidth = 1568, .maxHeight = 1568}, 1568, 882},
        Screen{"1000x700x30", 1000, 700, 0x3FFFFFFF, {.maxWidth = 300}, 300, 210}}) {
    SCOPED_TRACE(sc.geometry);
    Start(sc.geometry);
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 24; ++i) {
      ASSERT_NE(client_->Create({.x = static_cast<int16_t>((i * 157) % (sc.width - 200)),
                                 .y = static_cast<int16_t>((i * 89) % (sc.height - 150)),
                                 .width = static_cast<uint16_t>(37 + 13 * i),
                                 .height = static_cast<uint16_t>(23 + 7 * i),
                                 .background = (0x10305u * unsigned(i + 1) * 41u) & sc.pixelMask}),
                0u);
    }
    auto full = shot({});
    ASSERT_TRUE(full.ok()) << full.error().text();
    Picture screen = decode(full->png);
    ASSERT_EQ(screen.width, sc.width);
    auto r = shot({}, sc.options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->screenshot.width, sc.wantWidth);
    EXPECT_EQ(r->screenshot.height, sc.wantHeight);
    EXPECT_EQ(r->screenshot.sourceWidth, sc.width);
    EXPECT_EQ(r->screenshot.sourceHeight, sc.height);
    Picture p = decode(r->png);
    ASSERT_EQ(p.width, sc.wantWidth);
    ASSERT_EQ(p.height, sc.wantHeight);
    EXPECT_TRUE(p.rgb ==
                boxAverage(screen, {0, 0, sc.width, sc.height}, sc.wantWidth, sc.wantHeight).rgb);
    EXPECT_TRUE(std::any_of(p.rgb.begin(), p.rgb.end(), [](uint8_t v) { return v > 0; }));
  }
}

// Screens of several megabytes, whose rows are read, encoded and given back in parts, and
// captures after them that read into the memory they used: every pixel of each PNG is the
// server's, as a plain GetImage reads it. The rows of the second screen fill their memory's
// 2 MiB pieces exactly; those of the first do not, and its bands straddle the pieces.
TEST_P(CaptureTest, LargeScreenHoldsEveryPixel) {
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
      Result<x11::Image> want = x11::provider::getImageLocked(c, drawable, 0, 0, width, height);
      ASSERT_TRUE(want.ok()) << want.error().text();
      EXPECT_TRUE(p.rgb == want->rgb);
      EXPECT_TRUE(std::any_of(p.rgb.begin(), p.rgb.end(), [](uint8_t v) { return v != 0; }));
    };
    // The window first: the shared segment sized for it then grows for the screen.
    {
      SCOPED_TRACE("one window");
      expectServerPixels({.windowID = hexID(windows[57])}, windows[57], 105, 97);
    }
    {
      SCOPED_TRACE("the whole screen");
      expectServerPixels({}, c.setup().root, s.width, s.height);
    }
    for (size_t i = 0; i < windows.size(); i += 2) ASSERT_TRUE(client_->Destroy(windows[i]));
    {
      SCOPED_TRACE("the screen with half the windows gone");
      expectServerPixels({}, c.setup().root, s.width, s.height);
    }
  }
}

// A capture cut short anywhere (before its first request, between strips, while bands are
// encoded) leaves the connection framed and the shared memory fit for use: the next capture,
// full size or scaled, holds the server's pixels.
TEST_P(CaptureTest, CapturesCutShortLeaveTheNextOneWhole) {
  Start("1600x1200x24");
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(client_->Create({.x = static_cast<int16_t>(i * 37),
                               .y = static_cast<int16_t>(i * 29),
                               .width = 300,
                               .height = 200,
                               .background = (0x10305u * unsigned(i + 1) * 53u) & 0xFFFFFF}),
              0u);
  }
  x11::Conn& c = *backend_->x11();
  Result<x11::Image> want = [&] {
    x11::Lock lock(c, Context::background());
    return x11::provider::getImageLocked(c, c.setup().root, 0, 0, 1600, 1200);
  }();
  ASSERT_TRUE(want.ok()) << want.error().text();
  Picture screen{1600, 1200, want->rgb};
  Picture scaled = boxAverage(screen, {0, 0, 1600, 1200}, 800, 600);
  int cut = 0;
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE(step);
    contract::ScreenshotOptions options;
    if (step % 2 == 1) options.maxWidth = 800;
    // Deadlines from none at all to about a whole capture's time; where each one falls varies
    // from run to run, and whatever it cuts, the next capture must not see it.
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::microseconds(step * 700));
    ScopedCancel end(cancel);
    auto r = backend_->TakeScreenshot(ctx, {}, options);
    if (!r.ok()) {
      ++cut;
      ASSERT_NE(r.error().helperError(), nullptr) << r.error().text();
    }
    auto next = shot({}, options);
    ASSERT_TRUE(next.ok()) << next.error().text();
    Picture p = decode(next->png);
    EXPECT_TRUE(p.rgb == (options.maxWidth ? scaled.rgb : screen.rgb));
  }
  EXPECT_GT(cut, 0) << "no deadline fell inside a capture";
}

TEST_P(CaptureTest, SixteenBitPixelsAreRefused) {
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

TEST_P(CaptureTest, TenBitComponentsAreScaledToEightBits) {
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

std::string transport(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "SharedMemory" : "Socket";
}
INSTANTIATE_TEST_SUITE_P(Pixels, CaptureTest, ::testing::Bool(), transport);
INSTANTIATE_TEST_SUITE_P(Pixels, TrueColorCaptureTest, ::testing::Bool(), transport);

}  // namespace
}  // namespace qel::linux_backend
