// Windows, applications and displays.
#include "contract/errors.h"
#include "linux/linux_backend.h"
#include "linux/x11/displays.h"
#include "linux/x11/windows.h"

namespace qel::linux_backend {

using namespace contract;  // NOLINT(build/namespaces)

// Holds the connection's lock for the whole listing, and reports an error rather than an empty
// list when there is no connection.
Result<std::vector<Window>> LinuxBackend::x11Windows(const Context& ctx) {
  std::shared_ptr<x11::Conn> conn = x11();
  if (!conn) return Error::make("no X11 connection");
  x11::Lock lock(*conn, ctx);
  Result<std::vector<x11::WindowInfo>> list = x11::x11WindowsLocked(*conn);
  if (!list.ok()) return list.error();
  std::vector<Window> out;
  for (const x11::WindowInfo& w : *list) out.push_back(x11::toWindow(w));
  return out;
}

// Always fails, so Windows and Applications fall through to their other sources.
Result<std::vector<Window>> LinuxBackend::atspiWindows(const Context&) {
  return Error::make("the accessibility bus is not available in this helper build");
}

Result<std::vector<Application>> LinuxBackend::atspiApplications(const Context&) {
  return Error::make("the accessibility bus is not available in this helper build");
}

// X11 is tried first outside Wayland, then the accessibility list if it is non-empty, then X11
// again, which serves a Wayland session that has an X11 connection; an empty X11 list is still an
// answer.
Result<List<Window>> LinuxBackend::Windows(const Context& ctx, const WindowQuery& q) {
  auto answer = [&](const std::vector<Window>& all) -> Result<List<Window>> {
    return List<Window>(filterWindows(all, q.app, q.title, q.focused));
  };
  bool has_x11 = x11() != nullptr;
  if (has_x11 && session_.SessionType != "wayland") {
    if (Result<std::vector<Window>> w = x11Windows(ctx); w.ok()) return answer(*w);
  }
  if (Result<std::vector<Window>> w = atspiWindows(ctx); w.ok() && !w->empty()) return answer(*w);
  if (has_x11) {
    if (Result<std::vector<Window>> w = x11Windows(ctx); w.ok()) return answer(*w);
  }
  return helper_error(code::kUnsupported,
                      "window listing needs X11 (EWMH) or a working AT-SPI accessibility bus");
}

Result<List<Application>> LinuxBackend::Applications(const Context& ctx) {
  // An empty or failed accessibility list falls back to procApplications, so this never returns an
  // error.
  if (Result<std::vector<Application>> a = atspiApplications(ctx); a.ok() && !a->empty()) {
    return List<Application>(std::move(*a));
  }
  return List<Application>(procApplications());
}

Result<List<Display>> LinuxBackend::Displays(const Context& ctx) {
  std::shared_ptr<x11::Conn> conn = x11();
  // No X11 connection gives an empty list, not an error.
  if (!conn) return List<Display>(std::vector<Display>{});
  x11::Lock lock(*conn, ctx);
  Result<std::vector<Display>> displays = x11::displaysLocked(*conn);
  if (!displays.ok()) return displays.error();
  return List<Display>(std::move(*displays));
}

}  // namespace qel::linux_backend
