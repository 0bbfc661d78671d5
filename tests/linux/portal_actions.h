// The actions the portal tests send, built in one place.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "contract/records.h"

namespace qel::testing {

inline contract::Action keyAction(std::string chord, std::vector<std::string> modifiers = {}) {
  contract::Action a;
  a.kind = "key";
  a.key = std::move(chord);
  a.modifiers = std::move(modifiers);
  return a;
}

inline contract::Action typeAction(std::string text) {
  contract::Action a;
  a.kind = "type";
  a.text = std::move(text);
  return a;
}

// A pointer action at (x, y) of frame "f1"; `edit` sets what else a test needs.
inline contract::Action pointerAction(std::string kind, double x, double y,
                                      const std::function<void(contract::Action&)>& edit = {}) {
  contract::Action a;
  a.kind = std::move(kind);
  a.frameID = "f1";
  a.x = x;
  a.y = y;
  if (edit) edit(a);
  return a;
}

}  // namespace qel::testing
