// The observation walk of the provider, over its accessibility bus connection.
#include <fstream>
#include <sstream>

#include "linux/atspi/accessibility.h"
#include "linux/atspi/walker.h"

namespace qel::atspi {

namespace {

// The processor time a process has used, in clock ticks; none when it is stopped, gone, or
// in another process namespace.
std::optional<uint64_t> processorTicks(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  // After the command: the state, then the user time at field 14 and the system time at 15.
  std::string state, skip;
  rest >> state;
  if (state == "T" || state == "t" || state == "Z" || state == "X") return std::nullopt;
  for (int field = 4; field <= 13; ++field) rest >> skip;
  uint64_t user = 0, system = 0;
  if (!(rest >> user >> system)) return std::nullopt;
  return user + system;
}

// The walk's reads of one application go to the bus; its elements are numbered by the
// provider's registry; whether it is at work is read from its process, and its silence is told
// to the request's applications.
struct BusReads {
  using Pending = dbus::Pending;
  Conn& c;
  Accessibility& registry;
  AppContexts& apps;
  const std::string& bus;
  std::optional<uint32_t> pid;
  std::optional<uint64_t> ticks;

  Pending send(const dbus::Call& call) { return c.send(call); }
  std::string registerElem(const atspiAddress& a) { return registry.registerElem(a); }
  void mark() {
    if (!pid) pid = apps.processOf(bus);
    ticks = pid ? processorTicks(*pid) : std::nullopt;
  }
  bool working() {
    std::optional<uint64_t> now = pid ? processorTicks(*pid) : std::nullopt;
    return now && ticks && *now > *ticks;
  }
  void silent() { apps.giveUp(bus); }
};

}  // namespace

Result<std::vector<contract::Element>> Accessibility::walkATSPITree(const Context& ctx,
                                                                    int64_t nodeLimit,
                                                                    int64_t depthLimit,
                                                                    const atspiAddress* start,
                                                                    WalkOptions options) {
  auto conn = a11yBusOrErr(ctx);
  if (!conn) return conn.error();
  AppContexts apps(ctx, **conn);
  return walkATSPITree(apps, nodeLimit, depthLimit, start, options);
}

Result<std::vector<contract::Element>> Accessibility::walkATSPITree(AppContexts& apps,
                                                                    int64_t nodeLimit,
                                                                    int64_t depthLimit,
                                                                    const atspiAddress* start,
                                                                    WalkOptions options) {
  apps.nextStep();
  auto conn = a11yBusOrErr(apps.request());
  if (!conn) return conn.error();
  std::vector<contract::Element> out;
  // Each application is walked on its own: one that stops answering ends only its own part of
  // the walk (a large tree of a live one takes as long as it takes), and the walk goes on with
  // the next.
  auto walk = [&](const atspiAddress& root) {
    if (apps.gaveUp(root.bus)) return;
    BusReads reads{**conn, *this, apps, root.bus, std::nullopt, std::nullopt};
    WalkOptions own = options;
    if (own.visibleOnly) {
      own.showingReported = atspiReportsShowing(apps.of(root.bus), **conn, root.bus);
    }
    Walker<BusReads> w(apps.request(), reads, nodeLimit, depthLimit,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kAppAnswerLimit), out,
                       own);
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
