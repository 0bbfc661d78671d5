// The observation walk of the provider, over its accessibility bus connection.
#include "linux/atspi/accessibility.h"
#include "linux/atspi/walker.h"

namespace qel::atspi {

namespace {

// The walk's reads of one application go to the bus; its elements are numbered by the
// provider's registry; its silence is told to the request's applications.
struct BusReads {
  using Pending = dbus::Pending;
  Conn& c;
  Accessibility& registry;
  AppContexts& apps;
  const std::string& bus;
  Pending send(const dbus::Call& call) { return c.send(call); }
  std::string registerElem(const atspiAddress& a) { return registry.registerElem(a); }
  void silent() { apps.giveUp(bus); }
};

}  // namespace

Result<std::vector<contract::Element>> Accessibility::walkATSPITree(const Context& ctx,
                                                                    int64_t nodeLimit,
                                                                    int64_t depthLimit,
                                                                    const atspiAddress* start) {
  auto conn = a11yBusOrErr(ctx);
  if (!conn) return conn.error();
  AppContexts apps(ctx, **conn);
  return walkATSPITree(apps, nodeLimit, depthLimit, start);
}

Result<std::vector<contract::Element>> Accessibility::walkATSPITree(AppContexts& apps,
                                                                    int64_t nodeLimit,
                                                                    int64_t depthLimit,
                                                                    const atspiAddress* start) {
  apps.nextStep();
  auto conn = a11yBusOrErr(apps.request());
  if (!conn) return conn.error();
  std::vector<contract::Element> out;
  // Each application is walked on its own: one that stops answering ends only its own part of
  // the walk (a large tree of a live one takes as long as it takes), and the walk goes on with
  // the next.
  auto walk = [&](const atspiAddress& root) {
    if (apps.gaveUp(root.bus)) return;
    BusReads reads{**conn, *this, apps, root.bus};
    Walker<BusReads> w(apps.request(), reads, nodeLimit, depthLimit,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kAppAnswerLimit), out);
    w.walkRoot(root);
  };
  if (start) {
    walk(*start);
    return out;
  }
  auto roots = atspiApps(apps.request(), **conn, &apps);
  if (!roots) return roots.error();
  for (const auto& root : *roots) {
    if (static_cast<int64_t>(out.size()) >= nodeLimit) break;
    walk(root);
  }
  return out;
}

}  // namespace qel::atspi
