// The observation walk of the provider, over its accessibility bus connection.
#include "linux/atspi/accessibility.h"
#include "linux/atspi/walker.h"

namespace qel::atspi {

namespace {

// The walk's reads go to the bus; its elements are numbered by the provider's registry.
struct BusReads {
  using Pending = dbus::Pending;
  Conn& c;
  Accessibility& registry;
  Pending send(const dbus::Call& call) { return c.send(call); }
  std::string registerElem(const atspiAddress& a) { return registry.registerElem(a); }
};

}  // namespace

Result<std::vector<contract::Element>> Accessibility::walkATSPITree(const Context& ctx,
                                                                    int64_t nodeLimit,
                                                                    int64_t depthLimit,
                                                                    const atspiAddress* start) {
  auto conn = a11yBusOrErr(ctx);
  if (!conn) return conn.error();
  std::vector<contract::Element> out;
  BusReads reads{**conn, *this};
  Walker<BusReads> w(ctx, reads, nodeLimit, depthLimit, out);
  if (start) {
    w.walkRoot(*start);
    return out;
  }
  auto apps = atspiApps(ctx, **conn);
  if (!apps) return apps.error();
  for (const auto& app : *apps) {
    if (static_cast<int64_t>(out.size()) >= nodeLimit) break;
    w.walkRoot(app);
  }
  return out;
}

}  // namespace qel::atspi
