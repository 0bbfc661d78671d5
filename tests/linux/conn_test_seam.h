// What tests may reach inside an X11 connection and the product may not.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "x11/conn.h"

namespace qel::x11 {

struct ConnTestSeam {
  // Counts as if `n` requests had been written, so that a scripted server can start there.
  static void startSequenceAt(Conn& c, uint16_t n) QEL_REQUIRES(c.mutex()) { c.sent_ = n; }
  // The keys and buttons pressed and not yet released, oldest first, as (event type, detail).
  static const std::vector<std::pair<uint8_t, uint8_t>>& held(const Conn& c)
      QEL_REQUIRES(c.mutex()) {
    return c.held_;
  }
};

}  // namespace qel::x11
