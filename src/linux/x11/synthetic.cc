#include "linux/x11/synthetic.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/x11/windows.h"

namespace qel::x11::provider {

namespace {

constexpr std::string_view kClassMarkers[] = {"gtk",      "gdk",     "qt",     "chrome",
                                              "chromium", "firefox", "mozilla"};
constexpr std::string_view kLibraries[] = {
    "libgtk-3.so",  "libgtk-4.so",  "libgdk-3.so", "libgdk-4.so", "libQt5Widgets", "libQt6Widgets",
    "libQt5Gui.so", "libQt6Gui.so", "libxul.so",   "libcef.so",   "libelectron"};

}  // namespace

bool toolkitDropsSyntheticEvents(std::string_view wmClass) {
  std::string lower(wmClass);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view m : kClassMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> toolkitLibraryInMaps(std::string_view maps) {
  for (std::string_view lib : kLibraries) {
    if (maps.find(lib) != std::string_view::npos) return std::string(lib);
  }
  return std::nullopt;
}

std::optional<std::string> processToolkit(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return toolkitLibraryInMaps(ss.str());
}

Result<std::optional<std::string>> windowDropsSyntheticEvents(Conn& c, uint32_t window) {
  Result<uint32_t> wmClass = c.atomLocked("WM_CLASS");
  if (!wmClass.ok()) return wmClass.error();
  Result<uint32_t> string = c.atomLocked("STRING");
  if (!string.ok()) return string.error();
  Result<uint32_t> netWMPid = c.atomLocked("_NET_WM_PID");
  if (!netWMPid.ok()) return netWMPid.error();
  Result<std::string> cls = c.propertyBytesLocked(window, *wmClass, *string, 1024);
  if (!cls.ok()) return cls.error();
  if (toolkitDropsSyntheticEvents(*cls)) {
    return std::optional<std::string>(
        fmt::sprintf("WM_CLASS %q filters synthetic events", {parseWMClass(*cls)}));
  }
  Result<std::vector<uint32_t>> pid = c.property32Locked(window, *netWMPid);
  if (!pid.ok()) return pid.error();
  if (!pid->empty() && (*pid)[0] != 0) {
    if (std::optional<std::string> lib = processToolkit((*pid)[0])) {
      return std::optional<std::string>(
          fmt::sprintf("pid %d maps %s, which filters synthetic events", {(*pid)[0], *lib}));
    }
  }
  return std::optional<std::string>();
}

}  // namespace qel::x11::provider
