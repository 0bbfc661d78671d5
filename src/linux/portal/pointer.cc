// Pointer actions of a Wayland session: absolute motion on the screen-cast stream that shows the
// point, Linux button codes and discrete wheel steps, through the RemoteDesktop session.
#include "contract/errors.h"
#include "contract/normalize.h"
#include "foundation/format.h"
#include "linux/keys.h"
#include "linux/portal/provider.h"

namespace qel::portal {

using namespace contract;  // NOLINT(build/namespaces)
using linux_backend::checkedCoord;

namespace {

int32_t linuxButton(const Action& a) {
  std::string b = NormalizeButton(a.button);
  return b == "middle" ? kButtonMiddle : b == "right" ? kButtonRight : kButtonLeft;
}

PointerEvent move(int16_t x, int16_t y, bool passing = false) {
  PointerEvent e;
  e.kind = PointerEvent::Kind::kMove;
  e.x = x;
  e.y = y;
  e.passing = passing;
  return e;
}

PointerEvent button(PointerEvent::Kind kind, int32_t code) {
  PointerEvent e;
  e.kind = kind;
  e.button = code;
  return e;
}

PointerEvent scroll(uint32_t axis, int32_t steps) {
  PointerEvent e;
  e.kind = PointerEvent::Kind::kScroll;
  e.axis = axis;
  e.steps = steps;
  return e;
}

// "640x480 at (0, 0), 800x600 at (640, 0)".
std::string describe(const std::vector<Stream>& streams) {
  std::string out;
  for (const Stream& s : streams) {
    if (!out.empty()) out += ", ";
    out += fmt::sprintf("%dx%d at (%d, %d)", {s.width, s.height, s.x, s.y});
  }
  return out;
}

}  // namespace

Result<std::vector<PointerEvent>> pointerEvents(const Action& a) {
  if (Error e = linux_backend::requireFrame(a)) return e;
  Result<int16_t> x = checkedCoord("x", a.x);
  if (!x.ok()) return x.error();
  Result<int16_t> y = checkedCoord("y", a.y);
  if (!y.ok()) return y.error();
  std::vector<PointerEvent> events = {move(*x, *y)};
  int32_t b = linuxButton(a);
  auto click = [&] {
    events.push_back(button(PointerEvent::Kind::kPress, b));
    events.push_back(button(PointerEvent::Kind::kRelease, b));
  };
  if (a.kind == "click" || a.kind == "double_click") {
    click();
    if (a.kind == "double_click") click();
  } else if (a.kind == "scroll") {
    // Vertical first, as the X11 wheel buttons go.
    if (int64_t n = linux_backend::scrollSteps(a.deltaY); n >= 1) {
      events.push_back(scroll(kAxisVertical, static_cast<int32_t>(a.deltaY > 0 ? n : -n)));
    }
    if (int64_t n = linux_backend::scrollSteps(a.deltaX); n >= 1) {
      events.push_back(scroll(kAxisHorizontal, static_cast<int32_t>(a.deltaX > 0 ? n : -n)));
    }
  } else if (a.kind == "drag") {
    Result<int16_t> x2 = checkedCoord("x2", a.x2);
    if (!x2.ok()) return x2.error();
    Result<int16_t> y2 = checkedCoord("y2", a.y2);
    if (!y2.ok()) return y2.error();
    events.push_back(button(PointerEvent::Kind::kPress, b));
    std::vector<std::pair<int16_t, int16_t>> path = linux_backend::dragPath(*x, *y, *x2, *y2);
    for (size_t i = 0; i < path.size(); ++i) {
      // The end must land; a point on the way may cross a gap between monitors.
      events.push_back(move(path[i].first, path[i].second, i + 1 < path.size()));
    }
    events.push_back(button(PointerEvent::Kind::kRelease, b));
  } else {
    return helperError(code::kUnsupported, fmt::sprintf("action kind %s", {a.kind}));
  }
  return events;
}

std::optional<StreamPoint> streamAt(const std::vector<Stream>& streams, int32_t x, int32_t y) {
  for (const Stream& s : streams) {
    // In 64 bits: a position and a size near the int32 limits must not wrap around.
    int64_t dx = int64_t{x} - s.x, dy = int64_t{y} - s.y;
    if (dx >= 0 && dy >= 0 && dx < s.width && dy < s.height) {
      return StreamPoint{s.node, static_cast<int32_t>(dx), static_cast<int32_t>(dy)};
    }
  }
  return std::nullopt;
}

Error sendPointerEvents(const Context& ctx, KeySink& keys, PointerSink& pointer,
                        const std::vector<Stream>& streams, const std::vector<PointerEvent>& events,
                        const std::vector<std::string>& modifiers) {
  std::vector<std::optional<StreamPoint>> at(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const PointerEvent& e = events[i];
    if (e.kind != PointerEvent::Kind::kMove) continue;
    at[i] = streamAt(streams, e.x, e.y);
    if (!at[i] && !e.passing) {
      return helperError(code::kInvalidTarget,
                         fmt::sprintf("no screen-cast stream of the RemoteDesktop session shows "
                                      "(%d, %d); its streams show %s",
                                      {e.x, e.y, describe(streams)}));
    }
  }
  std::vector<uint32_t> mods = keys::modifierKeysyms(NormalizeModifiers(modifiers));
  if (Error e = pressAll(ctx, keys, mods)) return e;
  std::vector<int32_t> down;  // buttons pressed and not yet released
  Error failed;
  for (size_t i = 0; i < events.size() && !failed; ++i) {
    const PointerEvent& e = events[i];
    switch (e.kind) {
      case PointerEvent::Kind::kMove:
        if (at[i]) failed = pointer.movePointer(ctx, at[i]->node, at[i]->x, at[i]->y);
        break;
      case PointerEvent::Kind::kPress:
        // Counted as down before the call: a press that failed on the way may still have landed.
        down.push_back(e.button);
        failed = pointer.sendButton(ctx, e.button, true);
        break;
      case PointerEvent::Kind::kRelease:
        failed = pointer.sendButton(ctx, e.button, false);
        if (!failed) std::erase(down, e.button);
        break;
      case PointerEvent::Kind::kScroll:
        failed = pointer.sendScroll(ctx, e.axis, e.steps);
        break;
    }
  }
  if (!down.empty()) {
    // Outside the request's context: the parent giving up must not leave a button held.
    auto [bg, cancel] = withTimeout(Context::background(), kReleaseLimit);
    ScopedCancel sc(cancel);
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
      (void)pointer.sendButton(bg, *it, false);
    }
  }
  releaseAll(ctx, keys, mods);
  if (failed) return remoteInputFailed(failed);
  return Error();
}

}  // namespace qel::portal
