// The exit statuses of qel-computer-ctl, as its help text and the README list them.
#pragma once

namespace qel::ctl {

inline constexpr int kExitOk = 0;           // every call succeeded
inline constexpr int kExitFailed = 1;       // the tool failed: launch, attach, connection, files
inline constexpr int kExitUsage = 2;        // a bad command line or a malformed call; nothing sent
inline constexpr int kExitHelperError = 3;  // every call ran, and the helper refused at least one

}  // namespace qel::ctl
