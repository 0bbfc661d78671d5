// The X11 provider: everything the backend does over the X server of the session. Windows,
// displays, capture, pointer and keyboard delivery in the foreground and the background, the
// clipboard service, and the probes of the two reports. It owns the shared connection (made
// once, never remade) and the clipboard service's connection, and turns X11 failures into the
// backend's codes and messages.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contract/records.h"
#include "linux/providers.h"
#include "linux/x11/clipboard.h"
#include "x11/conn.h"

namespace qel::x11::provider {

class X11Provider final : public linux_backend::WindowSource,
                          public linux_backend::Capturer,
                          public linux_backend::InputInjector,
                          public linux_backend::ClipboardService {
 public:
  // `display` is the DISPLAY value that both connections dial; nothing is dialled yet.
  explicit X11Provider(std::string display);
  ~X11Provider() override;
  X11Provider(const X11Provider&) = delete;
  X11Provider& operator=(const X11Provider&) = delete;

  // Makes the shared connection: dial, extension set-up, publish. On failure the error's text
  // becomes the reason there is none.
  void connectX11();
  // Records why no connection was attempted.
  void setUnavailable(std::string why);

  // The shared connection, or nullptr; why there is none.
  std::shared_ptr<x11::Conn> x11();
  std::string x11Why();

  Result<std::vector<contract::Window>> windows(const Context& ctx) override;
  // The windows topmost first, as the server stacks them.
  Result<std::vector<contract::Window>> stackedWindows(const Context& ctx);
  Result<contract::ScreenshotImage> capture(const Context& ctx, const contract::FrameID& frame,
                                            const contract::Target& target,
                                            const contract::ScreenshotOptions& options) override;
  Result<contract::ActionResult> inject(const Context& ctx, linux_backend::Delivery delivery,
                                        const contract::Action& action) override;
  Result<contract::ClipboardResult> clipboard(const Context& ctx,
                                              const contract::ClipboardRequest& req) override;

  // The monitors of the screen; an empty list without a connection.
  Result<std::vector<contract::Display>> displays(const Context& ctx);

  // The X11 probes of both reports, run under the connection's lock.
  struct Probes {
    Error capture;
    bool xtest = false;
    Error clipboard;
  };
  Probes probes(const Context& ctx, x11::Conn& c);

  // Closes the shared connection; it is not made again.
  void closeConnection();
  // Closes the clipboard service; the next clipboard request makes a new one.
  void closeClipboard() { dropClipboard(); }

 private:
  Result<std::shared_ptr<x11::provider::Clipboard>> clipboardClient();
  void dropClipboard();
  void resetClipboardOnTransport(const Error& err);

  const std::string display_;

  std::mutex xmu_;  // guards conn_ and x11why_
  std::shared_ptr<x11::Conn> conn_;
  std::string x11why_;

  std::mutex cmu_;  // guards clip_, held while the service is made
  std::shared_ptr<x11::provider::Clipboard> clip_;
};

// ---- pieces of the input paths, exposed for tests ----

// The wheel buttons of a scroll (4 up, 5 down, 6 left, 7 right) and how many clicks of each.
// One request holds the X11 connection for every click.
std::vector<std::pair<uint8_t, int64_t>> scrollButtons(double deltaX, double deltaY);

}  // namespace qel::x11::provider
