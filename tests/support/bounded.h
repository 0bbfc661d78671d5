// A context for one request of a test on a real desktop: it ends after `s`, so a peer that never
// answers (a dialog nobody clicks, a frozen application) fails the test instead of hanging it.
// The contexts are kept for the whole binary, since a request may outlive the statement that
// made it.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "foundation/context.h"

namespace qel::testing {

inline Context bounded(std::chrono::seconds s = std::chrono::seconds(60)) {
  static std::vector<std::pair<Context, CancelFn>> held;
  held.push_back(withTimeout(Context::background(), s));
  return held.back().first;
}

}  // namespace qel::testing
