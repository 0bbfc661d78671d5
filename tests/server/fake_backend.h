// A backend whose reports and results the test sets, and which records what it was asked.
#pragma once

#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "contract/backend_interface.h"
#include "contract/errors.h"
#include "foundation/context.h"

namespace qel::server::testing {

using namespace contract;  // NOLINT(build/namespaces)

// Tests set its public fields directly to change what the server sees, and read calls(), closes
// and the signals to see what the server did.
class FakeBackend final : public contract::Backend {
 public:
  // Defaults: every capability except window capture is switched on, and every permission reads
  // "granted", so a request passes the gate unless a test changes this.
  FakeBackend() {
    caps.backend = "x11";
    caps.keyboard = caps.pointer = caps.screenCapture = caps.accessibility = true;
    caps.clipboardRead = caps.clipboardWrite = true;
    perms = Permissions{"granted", "granted", "granted", "granted", "granted", ""};
  }

  Capabilities caps;
  Permissions perms;
  std::string clipboardText = "hello";
  // When set, GetCapabilities returns this error instead of caps.
  Error capsError;
  std::atomic<int> closes{0};
  Signal blocked;  // raised when a "block" screenshot starts
  Signal release;  // ends it
  Signal ended;    // raised when the request's own context ended it
  // Counts only GetCapabilities calls, whether they succeed or fail.
  std::atomic<int> gateQueries{0};

  // Returns a copy under the lock, because the server calls the backend from connection threads
  // while a test may read at the same time.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<ActionResult> Act(const Context&, const Action& a) override {
    record("act " + a.kind);
    return ActionResult{.outcome = "performed", .ok = true};
  }
  Result<List<Application>> Applications(const Context&) override {
    record("apps");
    return List<Application>();
  }
  Result<Capabilities> GetCapabilities(const Context&) override {
    // The count is taken before the error check, so failing capability queries are counted too.
    ++gateQueries;
    if (capsError) return capsError;
    return caps;
  }
  Result<ClipboardResult> Clipboard(const Context&, const ClipboardRequest& r) override {
    record(r.write ? "clipboard write " + r.text : "clipboard read");
    // A write returns an empty result. A read reports clipboardText and its length in bytes.
    if (r.write) return ClipboardResult{};
    return ClipboardResult{clipboardText, false, static_cast<int64_t>(clipboardText.size())};
  }
  Error Close(const Context&) override {
    ++closes;
    return Error();
  }
  Result<List<Display>> Displays(const Context&) override {
    return List<Display>(std::vector<Display>{Display{"display-0", "", Bounds{0, 0, 640, 480}}});
  }
  Result<ElementDetail> GetElement(const Context&, const ElementRef& ref,
                                   const ElementQuery&) override {
    record("element " + ref);
    // Every element lookup is recorded and then refused as a stale reference.
    return helperError(code::kStaleRef, "unknown element " + ref);
  }
  Result<ElementDetail> ElementAt(const Context&, const Target&, double, double) override {
    return ElementDetail{};
  }
  Result<ElementDetail> FocusedElement(const Context&) override { return ElementDetail{}; }
  Result<Observation> Observe(const Context&, const Target&, const ObserveOptions&) override {
    return Observation{.platform = "linux"};
  }
  Result<ActionResult> Perform(const Context&, const ElementRef& ref,
                               const std::string& name) override {
    record("perform " + ref + " " + name);
    return ActionResult{.outcome = "performed", .ok = true};
  }
  Result<Permissions> GetPermissions(const Context&) override { return perms; }
  Result<ScreenshotImage> TakeScreenshot(const Context& ctx, const Target& t,
                                         const ScreenshotOptions&) override {
    // Raises blocked so the test knows the request is inside the backend. It then waits with no
    // timeout on either the release fd or the request context fd.
    if (t.kind == "block") {
      // Stands for a slow capture: runs until the test releases it or the request ends.
      blocked.raise();
      pollfd p[2] = {{release.fd(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
      while (!release.raised() && !ctx.done()) ::poll(p, 2, -1);
      // ended is raised only when the context, and not the test, ended the wait. Both paths return
      // the same CAPTURE_FAILED "released" error.
      if (!release.raised()) ended.raise();
      return helperError(code::kCaptureFailed, "released");
    }
    if (t.kind == "fail") return helperError(code::kCaptureFailed, "no pixels");
    Screenshot s{.frame = "f1", .width = 1, .height = 1, .scope = "display"};
    if (t.kind == "big") {
      // Large enough that the reply goes out in pieces around the result.
      Bytes png(300000);
      // A deterministic pattern the test recomputes to check every byte after base64 decoding.
      for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i * 7 + i / 251);
      return ScreenshotImage{s, std::move(png)};
    }
    return ScreenshotImage{s, Bytes{0x89, 'P', 'N', 'G'}};
  }
  Result<List<Window>> Windows(const Context&, const WindowQuery& q) override {
    record("windows " + q.app);
    return List<Window>(std::vector<Window>{});
  }

 private:
  // Guarded by mu_, because several connections may call the backend at once.
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace qel::server::testing
