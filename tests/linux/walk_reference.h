// The plain walk, one read at a time, exactly as an observation is defined; the provider's
// pipelined walk must give the same elements in the same order.
#pragma once

#include <string>
#include <vector>

#include "contract/codec.h"
#include "linux/atspi/accessibility.h"
#include "linux/atspi/walker.h"

namespace qel::atspi {

inline void referenceWalk(const Context& ctx, Conn& c, const atspiAddress& n, int64_t depth,
                          int64_t limit, int64_t depthLimit, std::vector<contract::Element>& out,
                          const WalkOptions& o = {}) {
  if (static_cast<int64_t>(out.size()) >= limit || depth > depthLimit) return;
  auto p = atspiProps(ctx, c, n);
  if (!p.ok()) return;
  int shown = o.showingReported ? state::kShowing : state::kVisible;
  if (o.visibleOnly && p->Role != "application" && !atspiHasState(p->States, shown)) return;
  if (!p->Role.empty() || !p->Name.empty() || !p->Description.empty()) {
    contract::Element e = atspiElementFromProps(*p, atspiActionNames(ctx, c, n));
    if (o.bounds) e.bounds = atspiBounds(ctx, c, n);
    if (!e.protected_) e.value = atspiText(ctx, c, n);
    if (e.name.empty()) e.name = p->Description;
    out.push_back(e);
  }
  auto kids = atspiChildren(ctx, c, n);
  if (!kids.ok()) return;
  for (const auto& k : *kids) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    referenceWalk(ctx, c, k, depth + 1, limit, depthLimit, out, o);
  }
}

// An element as the walks are compared: everything but its reference.
inline std::string describeElement(const contract::Element& e) {
  contract::Element copy = e;
  copy.ref.clear();
  return contract::encode(copy).value();
}

}  // namespace qel::atspi
