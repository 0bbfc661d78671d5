// The monitors of the X screen, from RANDR.
#pragma once

#include <vector>

#include "contract/records.h"
#include "linux/x11/conn.h"

namespace qel::x11 {

struct CrtcInfo {
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  uint32_t mode = 0;
  std::vector<uint32_t> outputs;
};

// Always at least one display: the whole screen when RANDR says nothing usable.
std::vector<contract::Display> displaysLocked(Conn& c);
Result<CrtcInfo> crtcInfoLocked(Conn& c, uint32_t crtc);
std::string outputNameLocked(Conn& c, uint32_t output);

}  // namespace qel::x11
