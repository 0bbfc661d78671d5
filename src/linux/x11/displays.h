// The monitors of the X screen, from RANDR.
#pragma once

#include <vector>

#include "contract/records.h"
#include "x11/conn.h"
#include "x11/protocol.h"

namespace qel::x11::provider {

using CrtcInfo = proto::RRGetCrtcInfoReply;

// Always at least one display: the whole screen when RANDR says nothing usable. A failed
// transport is an error, never a shorter list.
Result<std::vector<contract::Display>> displaysLocked(Conn& c) QEL_REQUIRES(c.mutex());
Result<CrtcInfo> crtcInfoLocked(Conn& c, uint32_t crtc) QEL_REQUIRES(c.mutex());
// Empty when the output is not connected or the server refuses to describe it.
Result<std::string> outputNameLocked(Conn& c, uint32_t output) QEL_REQUIRES(c.mutex());

}  // namespace qel::x11::provider
