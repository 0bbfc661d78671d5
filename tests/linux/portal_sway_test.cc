// A real Wayland screenshot: a headless compositor with a background of a known colour, its
// portal backend behind the real frontend, and the helper asking the portal for the picture.
#include <gtest/gtest.h>
#include <png.h>

#include "contract/errors.h"
#include "linux/router.h"
#include "portal_peers.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::ScopedEnv;
using qel::testing::SwayDesktop;

TEST(SwayPortal, TheScreenshotShowsTheCompositorsBackground) {
  auto desktop = SwayDesktop::Start();
  ASSERT_TRUE(desktop);
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", desktop->address().c_str()},
                 {"WAYLAND_DISPLAY", desktop->waylandDisplay().c_str()},
                 {"XDG_SESSION_TYPE", "wayland"},
                 {"DISPLAY", nullptr},
                 {"XDG_CURRENT_DESKTOP", "qeltest"}});
  LinuxBackend b;
  Context ctx = Context::background();
  Result<contract::Capabilities> caps = b.GetCapabilities(ctx);
  EXPECT_TRUE(caps->capture);
  EXPECT_FALSE(caps->input) << "this desktop offers no RemoteDesktop";
  EXPECT_EQ(caps->inputPermission, "unavailable");

  contract::Target display;
  display.kind = "display";
  Result<contract::ScreenshotImage> shot = b.TakeScreenshot(ctx, display, {});
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  EXPECT_EQ(shot->screenshot.width, SwayDesktop::kWidth);
  EXPECT_EQ(shot->screenshot.height, SwayDesktop::kHeight);
  EXPECT_FALSE(std::filesystem::exists(SwayDesktop::kShotPath)) << "the portal's file is removed";

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&img, shot->png.data(), shot->png.size()), 0)
      << img.message;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(size_t{img.width} * img.height * 3);
  ASSERT_NE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr), 0) << img.message;
  for (auto [x, y] : {std::pair{0, 0}, std::pair{320, 240}, std::pair{639, 479}}) {
    size_t i = (static_cast<size_t>(y) * img.width + static_cast<size_t>(x)) * 3;
    uint32_t px = uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
    EXPECT_EQ(px, SwayDesktop::kBackground) << x << "," << y;
  }

  // grim's file, scaled by the helper to a model's size: half of it, the same colour.
  Result<contract::ScreenshotImage> half =
      b.TakeScreenshot(ctx, display, {.maxWidth = SwayDesktop::kWidth / 2});
  ASSERT_TRUE(half.ok()) << half.error().text();
  EXPECT_EQ(half->screenshot.width, SwayDesktop::kWidth / 2);
  EXPECT_EQ(half->screenshot.height, SwayDesktop::kHeight / 2);
  EXPECT_EQ(half->screenshot.sourceWidth, SwayDesktop::kWidth);
  png_image small{};
  small.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&small, half->png.data(), half->png.size()), 0)
      << small.message;
  small.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> smallRGB(size_t{small.width} * small.height * 3);
  ASSERT_NE(png_image_finish_read(&small, nullptr, smallRGB.data(), 0, nullptr), 0)
      << small.message;
  EXPECT_EQ(small.width, static_cast<png_uint_32>(SwayDesktop::kWidth / 2));
  EXPECT_EQ(uint32_t{smallRGB[0]} << 16 | uint32_t{smallRGB[1]} << 8 | smallRGB[2],
            SwayDesktop::kBackground);

  contract::Action key;
  key.kind = "key";
  key.key = "a";
  Result<contract::ActionResult> r = b.Act(ctx, key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "UNSUPPORTED: org.freedesktop.portal.RemoteDesktop is unavailable on this desktop");
}

}  // namespace
}  // namespace qel::linux_backend
