// The Linux backend: a router over the providers of the session's mechanisms. It probes the
// session once, holds the providers, and sends each of the fourteen operations to the provider
// the session type, the delivery mode and the action kind call for. The two reports are
// assembled here from the providers' probes.
#pragma once

#include <memory>
#include <string>

#include "contract/backend_interface.h"
#include "linux/listings.h"
#include "linux/providers.h"
#include "linux/x11/provider.h"

namespace qel::linux_backend {

struct SessionInfo {
  std::string SessionType;  // "wayland", "x11" or "headless"
  bool IsContainer = false;
  std::string DisplayServer;
  std::string Desktop;
};

SessionInfo probeSession();

// Builds the backend for the session this process runs in; never fails.
std::unique_ptr<contract::Backend> New();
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
                                         const std::string& actionName) override;
  Result<contract::Permissions> GetPermissions(const Context& ctx) override;
  Result<contract::ScreenshotImage> TakeScreenshot(
      const Context& ctx, const contract::Target& target,
      const contract::ScreenshotOptions& options) override;
  Result<contract::List<contract::Window>> Windows(const Context& ctx,
                                                   const contract::WindowQuery& query) override;
  Result<contract::Reports> GetReports(const Context& ctx) override;

  const SessionInfo& session() const { return session_; }

  // The shared X11 connection, or nullptr; why there is none.
  std::shared_ptr<x11::Conn> x11() { return x11_.x11(); }
  std::string x11Why() { return x11_.x11Why(); }

 private:
  class Probed;
  enum class DisplayCount { kCount, kSkip };
  contract::Capabilities capabilities(const Context& ctx, Probed& probed, DisplayCount count);
  contract::Permissions permissions(Probed& probed);

  bool wayland() const { return session_.SessionType == "wayland"; }

  const std::string display_;
  const SessionInfo session_;

  x11::provider::X11Provider x11_;
  std::unique_ptr<AccessibilityTree> atspi_;
  std::unique_ptr<Portal> portal_;
};

}  // namespace qel::linux_backend
