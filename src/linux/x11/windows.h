// Top-level windows, the window under a point, the active window and activation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"
#include "x11/conn.h"

namespace qel::x11::provider {

struct WindowInfo {
  uint32_t id = 0;
  std::string title;
  std::string app;
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  bool focused = false;
};

// At most this many windows are listed.
inline constexpr size_t kMaxWindows = 64;

// Each of these answers "nothing" (0, or a window left out) when the server refuses a read of
// a window, which happens whenever one vanishes; a failed transport is returned as an error.
// Topmost first, except that the active window leads unless `stackingOnly`.
Result<std::vector<WindowInfo>> x11WindowsLocked(Conn& c, bool stackingOnly = false)
    QEL_REQUIRES(c.mutex());
Result<uint32_t> toplevelLocked(Conn& c, uint32_t window) QEL_REQUIRES(c.mutex());
Result<uint32_t> windowAtLocked(Conn& c, int16_t x, int16_t y) QEL_REQUIRES(c.mutex());
Result<uint32_t> activeWindowLocked(Conn& c) QEL_REQUIRES(c.mutex());
Error activateLocked(Conn& c, uint32_t window) QEL_REQUIRES(c.mutex());

std::string parseWMClass(std::string_view raw);
// Decimal, 0x/0X hex, 0b binary, 0o or leading-0 octal, underscores between digits; 0 and
// anything that does not fit 32 bits are no window id.
std::optional<uint32_t> parseX11WindowID(std::string_view text);
std::string windowIDText(uint32_t id);  // "0x%x"

contract::Window toWindow(const WindowInfo& w);

}  // namespace qel::x11::provider
