// The portal as the backend uses it on a Wayland session: one lazily made client, the cached
// probe of the reports, screenshots and keyboard actions.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "contract/backend_interface.h"
#include "contract/records.h"
#include "linux/portal/client.h"
#include "linux/providers.h"

namespace qel::portal {

using Probe = linux_backend::Portal::Probe;

class Provider final : public linux_backend::Portal {
 public:
  explicit Provider(PortalClient::Limits limits = {}) : limits_(limits) {}
  ~Provider() override;

  Probe probe(const Context& ctx) override { return portalProbe(ctx); }
  Result<contract::ScreenshotImage> capture(const Context& ctx, const contract::FrameID& frame,
                                            const contract::Target& target,
                                            const contract::ScreenshotOptions& options) override {
    // The portal shoots everything: the scope option has nothing to choose.
    return portalScreenshot(ctx, frame, target, options);
  }
  // Delivery plays no part: the compositor sends the keys to the focused surface.
  Result<contract::ActionResult> inject(const Context& ctx, linux_backend::Delivery,
                                        const contract::Action& a) override {
    return portalInput(ctx, a);
  }
  void close() override { Close(); }

  // The client, made on first use; a failure is not remembered.
  Result<std::shared_ptr<PortalClient>> portalClient();
  // What the reports say of the portal; asked of the client once and then kept.
  Probe portalProbe(const Context& ctx);

  // The portal's PNG is passed on as it is, never decoded: a region, or a size limit that
  // the image exceeds, is refused as UNSUPPORTED.
  Result<contract::ScreenshotImage> portalScreenshot(
      const Context& ctx, const contract::FrameID& frame, const contract::Target& target,
      const contract::ScreenshotOptions& options = {});
  Result<contract::ActionResult> portalInput(const Context& ctx, const contract::Action& a);

  // Closes the client (and with it the RemoteDesktop session); the provider can be used again
  // afterwards only by making a new client.
  void Close();

 private:
  // With pmu_ held.
  Result<std::shared_ptr<PortalClient>> portalClientLocked();

  const PortalClient::Limits limits_;
  std::mutex pmu_;  // guards the fields below
  std::shared_ptr<PortalClient> portal_;
  bool probed_ = false;
  bool pShot_ = false;
  bool pRemote_ = false;
  Error pInputErr_;
};

// A key chord or a text as key events; on any failure nothing stays pressed.
Error sendPortalAction(const Context& ctx, KeySink& sink, const contract::Action& a);
// Releases the keysyms from the last to the first, whatever happened to the request: a key must
// not stay down because the caller gave up. Errors are ignored.
void releaseAll(const Context& ctx, KeySink& sink, const std::vector<uint32_t>& keysyms);
// The action's modifiers held around sendPortalAction.
Error portalKeys(const Context& ctx, KeySink& sink, const contract::Action& a);

}  // namespace qel::portal
