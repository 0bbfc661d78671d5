// The Linux backend object: the session it runs in and its outside connections, each behind
// its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "contract/backend.h"
#include "linux/x11/clipboard.h"
#include "x11/conn.h"

namespace qel::linux_backend {

struct SessionInfo {
  std::string SessionType;  // "wayland", "x11" or "headless"
  bool IsContainer = false;
  std::string DisplayServer;
  std::string Desktop;
};

SessionInfo probeSession();

// Coordinates of pointer actions: inside the signed 16-bit range, truncated toward zero.
Result<int16_t> checkedCoord(std::string_view name, double v);
Error requireFrame(const contract::Action& a);
// One request holds the X11 connection for every click of a scroll, so each direction is held
// to this many steps (about 2000 requests, a few milliseconds on a local server).
inline constexpr int64_t kMaxScrollSteps = 1000;
std::vector<std::pair<uint8_t, int64_t>> scrollButtons(double delta_x, double delta_y);
std::vector<std::pair<int16_t, int16_t>> dragPath(int16_t x, int16_t y, int16_t x2, int16_t y2);
// XDG_CURRENT_DESKTOP up to its first ':', lower-cased; "unknown" when unset.
std::string desktopName();

class LinuxBackend final : public contract::Backend {
 public:
  // Probes the session and, outside a headless one, makes the one shared X11 connection.
  LinuxBackend();
  ~LinuxBackend() override;

  Result<contract::ActionResult> Act(const Context& ctx, const contract::Action& action) override;
  Result<contract::List<contract::Application>> Applications(const Context& ctx) override;
  Result<contract::Capabilities> GetCapabilities(const Context& ctx) override;
  Result<contract::ClipboardResult> Clipboard(const Context& ctx,
                                              const contract::ClipboardRequest& req) override;
  Error Close(const Context& ctx) override;
  Result<contract::List<contract::Display>> Displays(const Context& ctx) override;
  Result<contract::ElementDetail> GetElement(const Context& ctx, const contract::ElementRef& ref,
                                             const contract::ElementQuery& query) override;
  Result<contract::ElementDetail> ElementAt(const Context& ctx, const contract::Target& target,
                                            double x, double y) override;
  Result<contract::ElementDetail> FocusedElement(const Context& ctx) override;
  Result<contract::Observation> Observe(const Context& ctx, const contract::Target& target,
                                        const contract::ObserveOptions& options) override;
  Result<contract::ActionResult> Perform(const Context& ctx, const contract::ElementRef& ref,
                                         const std::string& action_name) override;
  Result<contract::Permissions> GetPermissions(const Context& ctx) override;
  Result<contract::ScreenshotImage> TakeScreenshot(
      const Context& ctx, const contract::Target& target,
      const contract::ScreenshotOptions& options) override;
  Result<contract::List<contract::Window>> Windows(const Context& ctx,
                                                   const contract::WindowQuery& query) override;

  const SessionInfo& session() const { return session_; }

  // The shared X11 connection, or nullptr; why there is none.
  std::shared_ptr<x11::Conn> x11();
  std::string x11Why();

 private:
  Error connectX11();
  Result<contract::ActionResult> x11Input(const Context& ctx, bool foreground,
                                          const contract::Action& a);
  Result<contract::ActionResult> semanticAct(const Context& ctx, const contract::Action& a);
  Result<contract::ActionResult> portalInput(const Context& ctx, const contract::Action& a);
  Result<std::vector<contract::Window>> x11Windows(const Context& ctx);
  Result<std::vector<contract::Window>> atspiWindows(const Context& ctx);
  Result<std::vector<contract::Application>> atspiApplications(const Context& ctx);
  bool atspiAvailable(const Context& ctx);
  struct PortalProbe {
    bool screenshot = false;
    bool remote = false;
    Error inputErr;
  };
  PortalProbe portalProbe(const Context& ctx);
  // The X11 probes of both reports, run under the connection's lock.
  struct X11Probes {
    Error capture;
    bool xtest = false;
    bool clipboard_service = false;
    Error clipboard;
  };
  X11Probes probeX11(const Context& ctx, x11::Conn& c);

  std::string display_;
  SessionInfo session_;

  std::mutex xmu_;
  std::shared_ptr<x11::Conn> conn_;
  std::string x11why_;

  std::mutex pmu_;
  bool probed_ = false;

  // The clipboard service, made on first use on a connection of its own.
  Result<std::shared_ptr<x11::Clipboard>> clipboardClient();
  void dropClipboard();
  void resetClipboardOnTransport(const Error& err);
  std::mutex cmu_;
  std::shared_ptr<x11::Clipboard> clip_;
};

}  // namespace qel::linux_backend
