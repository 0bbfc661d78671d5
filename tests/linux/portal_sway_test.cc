// A real Wayland screenshot: a headless compositor with a background of a known colour, its
// portal backend behind the real frontend, and the helper asking the portal for the picture.
#include <gtest/gtest.h>
#include <png.h>

#include <optional>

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

  // The colour of pixel (x, y) of a PNG, as libpng reads it.
  auto pixel = [](const Bytes& png, int x, int y) -> std::optional<uint32_t> {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) return std::nullopt;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(size_t{img.width} * img.height * 3);
    if (png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr) == 0) return std::nullopt;
    size_t i = (static_cast<size_t>(y) * img.width + static_cast<size_t>(x)) * 3;
    return uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
  };
  for (auto [x, y] : {std::pair{0, 0}, std::pair{320, 240}, std::pair{639, 479}}) {
    EXPECT_EQ(pixel(shot->png, x, y), SwayDesktop::kBackground) << x << "," << y;
  }

  // grim's file, scaled by the helper to a model's size: half of it, the same colour.
  Result<contract::ScreenshotImage> half =
      b.TakeScreenshot(ctx, display, {.maxWidth = SwayDesktop::kWidth / 2});
  ASSERT_TRUE(half.ok()) << half.error().text();
  ASSERT_EQ(half->screenshot.width, SwayDesktop::kWidth / 2);
  ASSERT_EQ(half->screenshot.height, SwayDesktop::kHeight / 2);
  EXPECT_EQ(half->screenshot.sourceWidth, SwayDesktop::kWidth);
  EXPECT_EQ(pixel(half->png, SwayDesktop::kWidth / 2 - 1, 0), SwayDesktop::kBackground);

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
