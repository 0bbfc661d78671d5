// The portal's pure parts: tokens and request paths, file URIs, result fields, the PNG header
// check, the key events of chords and texts, and the pointer events of pointer actions on
// screen-cast streams, including what is released after a failure.
#include <gtest/gtest.h>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/png.h"
#include "linux/portal/client.h"
#include "linux/portal/provider.h"
#include "portal_actions.h"

namespace qel::portal {
namespace {

using qel::testing::keyAction;
using qel::testing::pointerAction;
using qel::testing::typeAction;

TEST(PortalNames, TokensAndPredictedRequestPaths) {
  EXPECT_EQ(requestToken(4242, 1), "qel_4242_1");
  EXPECT_EQ(predictRequestPath(":1.85", "qel_4242_1"),
            "/org/freedesktop/portal/desktop/request/1_85/qel_4242_1");
  EXPECT_EQ(predictRequestPath(":1.2.3", "t"), "/org/freedesktop/portal/desktop/request/1_2_3/t");
  EXPECT_EQ(predictRequestPath("", "t"), "/org/freedesktop/portal/desktop/request/sender/t");
}

TEST(PortalNames, FileURIPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:///tmp/shot.png", "/tmp/shot.png"},
      {"file:///home/u/Pictures/Screenshot%20from%202026-12-16%2010-00-00.png",
       "/home/u/Pictures/Screenshot from 2026-12-16 10-00-00.png"},
      {"file:///tmp/%C3%A9t%c3%a9.png", "/tmp/\xC3\xA9t\xC3\xA9.png"},
      {"file:///tmp/100%25.png", "/tmp/100%.png"},
      {"file:///tmp/bad%zz%2.png", "/tmp/bad%zz%2.png"},  // not escapes: kept
      {"file:///tmp/a%00b", "/tmp/a%00b"},                // a NUL would cut the path short
      {"/tmp/plain.png", "/tmp/plain.png"},
      {"file://", ""},
      {"file:///", "/"},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(fileURIPath(uri), want) << uri;
}

TEST(PortalNames, DurationsAsGoWritesThem) {
  using namespace std::chrono_literals;
  EXPECT_EQ(durationText(120s), "2m0s");
  EXPECT_EQ(durationText(5s), "5s");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(300ms), "300ms");
  EXPECT_EQ(durationText(3h + 2s), "3h0m2s");
  EXPECT_EQ(durationText(0s), "0s");
}

TEST(PortalResults, StringAndObjectPathFields) {
  Results r = std::map<std::string, dbus::Value>{
      {"uri", dbus::Value::string("file:///tmp/x.png")},
      {"empty", dbus::Value::string("")},
      {"number", dbus::Value::uint32(7)},
      {"handle", dbus::Value::objectPath("/org/freedesktop/portal/desktop/session/1_2/t")},
      {"handle_text", dbus::Value::string("/org/freedesktop/portal/desktop/session/1_2/t")},
      {"not_a_path", dbus::Value::string("session one")},
  };
  EXPECT_EQ(portalString(r, "uri").value(), "file:///tmp/x.png");
  EXPECT_EQ(portalString(r, "missing").error().text(),
            "the portal response has no \"missing\" field");
  EXPECT_EQ(portalString(Results(), "uri").error().text(),
            "the portal response has no \"uri\" field");
  EXPECT_EQ(portalString(r, "empty").error().text(),
            "the portal response field \"empty\" is not a path");
  EXPECT_EQ(portalString(r, "number").error().text(),
            "the portal response field \"number\" is not a path");
  EXPECT_EQ(portalString(r, "handle").error().text(),
            "the portal response field \"handle\" is not a path");

  EXPECT_EQ(portalObjectPath(r, "handle").value(), "/org/freedesktop/portal/desktop/session/1_2/t");
  EXPECT_EQ(portalObjectPath(r, "handle_text").value(),
            "/org/freedesktop/portal/desktop/session/1_2/t");
  EXPECT_EQ(portalObjectPath(r, "missing").error().text(),
            "the portal response has no \"missing\" field");
  EXPECT_EQ(portalObjectPath(r, "empty").error().text(), "the portal reported an empty \"empty\"");
  EXPECT_EQ(portalObjectPath(r, "number").error().text(),
            "the portal response field \"number\" is not an object path");
  EXPECT_EQ(portalObjectPath(r, "not_a_path").error().text(),
            "the portal response field \"not_a_path\" is not an object path");
}

TEST(PortalErrors, PermanentFailuresAreKnownThroughWrapping) {
  Error cancelled = fmt::errorf("%w: the user cancelled the portal dialog", {errPortalDenied()});
  EXPECT_EQ(cancelled.text(),
            "the portal request was denied by the user: the user cancelled the portal dialog");
  EXPECT_TRUE(isPermanentPortalFailure(cancelled));
  EXPECT_TRUE(isPermanentPortalFailure(Error::wrap("start", errPortalUnavailable())));
  EXPECT_FALSE(isPermanentPortalFailure(Error::make(errPortalDenied().text())));
  EXPECT_FALSE(isPermanentPortalFailure(Error()));
}

// ---- key events ----------------------------------------------------------------------------

// Records key events as "down 0x.." / "up 0x.."; refuses the one event it is told to, and can
// cancel the request's context at that moment as a leaving parent would.
class Recorder : public KeySink {
 public:
  std::vector<std::string> events;
  std::string refuse;
  CancelFn* cancelOnRefuse = nullptr;

  Error sendKeySym(const Context& ctx, int32_t keysym, bool pressed) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s 0x%x", pressed ? "down" : "up",
                  static_cast<uint32_t>(keysym));
    if (ctx.done()) {
      events.push_back(std::string("cancelled ") + buf);
      return ctx.err();
    }
    if (buf == refuse) {
      events.push_back(std::string("refused ") + buf);
      if (cancelOnRefuse != nullptr) (*cancelOnRefuse)();
      return Error::make("the key was refused");
    }
    events.emplace_back(buf);
    return Error();
  }
};

using Events = std::vector<std::string>;

TEST(PortalKeys, ChordsHoldTheirModifiersAroundTheKey) {
  struct Case {
    contract::Action action;
    Events want;
  };
  contract::Action byValue = keyAction("");
  byValue.value = "Return";
  const Case cases[] = {
      {keyAction("ctrl+shift+t"),
       {"down 0xffe3", "down 0xffe1", "down 0x74", "up 0x74", "up 0xffe1", "up 0xffe3"}},
      {keyAction("ctrl+shift+t", {"alt"}),
       {"down 0xffe9", "down 0xffe3", "down 0xffe1", "down 0x74", "up 0x74", "up 0xffe1",
        "up 0xffe3", "up 0xffe9"}},
      {keyAction("a", {"Command", "control"}),
       {"down 0xffeb", "down 0xffe3", "down 0x61", "up 0x61", "up 0xffe3", "up 0xffeb"}},
      {byValue, {"down 0xff0d", "up 0xff0d"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_FALSE(portalKeys(Context::background(), r, c.action)) << c.action.key;
    EXPECT_EQ(r.events, c.want) << c.action.key;
  }
}

TEST(PortalKeys, TextIsTypedKeyByKeyWithoutShift) {
  Recorder r;
  contract::Action a = typeAction("Hi!\n\t\xC4\x80");
  EXPECT_FALSE(portalKeys(Context::background(), r, a));
  EXPECT_EQ(r.events, (Events{"down 0x48", "up 0x48", "down 0x69", "up 0x69", "down 0x21",
                              "up 0x21", "down 0xff0d", "up 0xff0d", "down 0xff09", "up 0xff09",
                              "down 0x1000100", "up 0x1000100"}));

  Recorder v;
  contract::Action byValue = typeAction("");
  byValue.value = "ok";
  EXPECT_FALSE(portalKeys(Context::background(), v, byValue));
  EXPECT_EQ(v.events, (Events{"down 0x6f", "up 0x6f", "down 0x6b", "up 0x6b"}));
}

TEST(PortalKeys, ACharacterWithoutKeysymStopsTheText) {
  Recorder r;
  Error e = portalKeys(Context::background(), r, typeAction("ab\x07z"));
  ASSERT_TRUE(e);
  EXPECT_EQ(contract::toWire(e).code, "INPUT_FAILED");
  EXPECT_EQ(contract::toWire(e).message, "character \"\\a\" has no X11 keysym");
  EXPECT_EQ(r.events, (Events{"down 0x61", "up 0x61", "down 0x62", "up 0x62"}));
}

TEST(PortalKeys, NothingStaysPressedAfterAFailure) {
  struct Case {
    contract::Action action;
    std::string refuse;
    Events want;
  };
  const Case cases[] = {
      // The main key refused: the chord's modifiers go up again.
      {keyAction("ctrl+t"), "down 0x74", {"down 0xffe3", "refused down 0x74", "up 0xffe3"}},
      // The second modifier of the action refused: the first goes up, nothing else is sent.
      {keyAction("t", {"ctrl", "shift"}),
       "down 0xffe1",
       {"down 0xffe3", "refused down 0xffe1", "up 0xffe3"}},
      // A chord modifier refused under an action modifier.
      {keyAction("shift+t", {"alt"}),
       "down 0xffe1",
       {"down 0xffe9", "refused down 0xffe1", "up 0xffe9"}},
      // A key's release refused: it is released once more, then the modifiers.
      {keyAction("ctrl+t"),
       "up 0x74",
       {"down 0xffe3", "down 0x74", "refused up 0x74", "refused up 0x74", "up 0xffe3"}},
      // Typing stops at the refused key; the action's modifier goes up.
      {[] {
         contract::Action a = typeAction("abc");
         a.modifiers = {"shift"};
         return a;
       }(),
       "down 0x62",
       {"down 0xffe1", "down 0x61", "up 0x61", "refused down 0x62", "up 0xffe1"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.refuse = c.refuse;
    Error e = portalKeys(Context::background(), r, c.action);
    ASSERT_TRUE(e) << c.refuse;
    EXPECT_EQ(contract::toWire(e).code, "INPUT_FAILED");
    EXPECT_EQ(contract::toWire(e).message, "RemoteDesktop input: the key was refused");
    EXPECT_EQ(r.events, c.want) << c.refuse;
  }
}

TEST(PortalKeys, KeysAreReleasedEvenWhenTheRequestIsCancelled) {
  auto [ctx, cancel] = withCancel(Context::background());
  Recorder r;
  r.refuse = "down 0x74";
  r.cancelOnRefuse = &cancel;
  Error e = portalKeys(ctx, r, keyAction("ctrl+alt+t", {"shift"}));
  ASSERT_TRUE(e);
  EXPECT_EQ(r.events, (Events{"down 0xffe1", "down 0xffe3", "down 0xffe9", "refused down 0x74",
                              "up 0xffe9", "up 0xffe3", "up 0xffe1"}));
}

TEST(PortalKeys, BadChordsSendNothing) {
  for (const char* chord : {"ctrl+nosuchkey", "t+ctrl", "ctrl+"}) {
    Recorder r;
    Error e = portalKeys(Context::background(), r, keyAction(chord));
    ASSERT_TRUE(e) << chord;
    EXPECT_EQ(contract::toWire(e).code, "INVALID_KEY") << chord;
    EXPECT_TRUE(r.events.empty()) << chord;
  }
}

// ---- pointer events ------------------------------------------------------------------------

// Records pointer events beside the key events, in one list: "move NODE X Y", "press 0x110",
// "release 0x110", "scroll AXIS STEPS".
class PointerRecorder : public Recorder, public PointerSink {
 public:
  Error movePointer(const Context& ctx, uint32_t node, double x, double y) override {
    return record(ctx, fmt::sprintf("move %d %g %g", {node, x, y}));
  }
  Error sendButton(const Context& ctx, int32_t button, bool pressed) override {
    return record(ctx, fmt::sprintf("%s 0x%x", {pressed ? "press" : "release", button}));
  }
  Error sendScroll(const Context& ctx, uint32_t axis, int32_t steps) override {
    return record(ctx, fmt::sprintf("scroll %d %d", {axis, steps}));
  }

 private:
  Error record(const Context& ctx, const std::string& event) {
    if (ctx.done()) {
      events.push_back("cancelled " + event);
      return ctx.err();
    }
    if (event == refuse) {
      events.push_back("refused " + event);
      if (cancelOnRefuse != nullptr) (*cancelOnRefuse)();
      return Error::make("the event was refused");
    }
    events.push_back(event);
    return Error();
  }
};

// Two monitors side by side, the second one lower and larger.
const std::vector<Stream> kTwoStreams = {{44, 0, 0, 640, 480}, {45, 640, 100, 800, 600}};

// The events of an action on kTwoStreams, or the wire text of its error.
Events sendOnTwoStreams(PointerRecorder& r, const contract::Action& a,
                        const Context& ctx = Context::background()) {
  Result<std::vector<PointerEvent>> events = pointerEvents(a);
  if (!events.ok())
    return {contract::toWire(events.error()).code + ": " +
            contract::toWire(events.error()).message};
  if (Error e = sendPointerEvents(ctx, r, r, kTwoStreams, *events, a.modifiers)) {
    r.events.push_back(contract::toWire(e).code + ": " + contract::toWire(e).message);
  }
  return r.events;
}

TEST(PortalPointer, StreamsMapRootPointsToTheirOwnCoordinates) {
  struct Case {
    int32_t x, y;
    std::optional<StreamPoint> want;
  };
  const Case cases[] = {
      {0, 0, StreamPoint{44, 0, 0}},
      {639, 479, StreamPoint{44, 639, 479}},
      {640, 100, StreamPoint{45, 0, 0}},
      {1000, 350, StreamPoint{45, 360, 250}},
      {1439, 699, StreamPoint{45, 799, 599}},
      {640, 99, std::nullopt},   // above the second monitor
      {100, 480, std::nullopt},  // below the first
      {1440, 200, std::nullopt},
      {-1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamAt(kTwoStreams, c.x, c.y), c.want) << c.x << "," << c.y;
  }
  // Overlapping streams (mirrored monitors): the first one listed.
  EXPECT_EQ(streamAt({{7, 0, 0, 100, 100}, {8, 0, 0, 100, 100}}, 5, 5), (StreamPoint{7, 5, 5}));
  // A stream without a size shows nothing.
  EXPECT_EQ(streamAt({{7, 0, 0, 0, 0}}, 0, 0), std::nullopt);
}

TEST(PortalPointer, EachKindAsEvents) {
  struct Case {
    contract::Action action;
    Events want;
  };
  auto with = [](contract::Action a, auto edit) {
    edit(a);
    return a;
  };
  const Case cases[] = {
      {pointerAction("click", 10.9, 20), {"move 44 10 20", "press 0x110", "release 0x110"}},
      {with(pointerAction("click", 1000, 350), [](auto& a) { a.button = "Right"; }),
       {"move 45 360 250", "press 0x111", "release 0x111"}},
      {with(pointerAction("double_click", 5, 5), [](auto& a) { a.button = "middle"; }),
       {"move 44 5 5", "press 0x112", "release 0x112", "press 0x112", "release 0x112"}},
      {with(pointerAction("click", 5, 5),
            [](auto& a) {
              a.modifiers = {"shift", "ctrl"};
            }),
       {"down 0xffe1", "down 0xffe3", "move 44 5 5", "press 0x110", "release 0x110", "up 0xffe3",
        "up 0xffe1"}},
      {with(pointerAction("scroll", 5, 6),
            [](auto& a) {
              a.deltaY = -2.5;
              a.deltaX = 1;
            }),
       {"move 44 5 6", "scroll 0 -3", "scroll 1 1"}},
      {with(pointerAction("scroll", 5, 6), [](auto& a) { a.deltaY = 5e6; }),
       {"move 44 5 6", "scroll 0 1000"}},
      {with(pointerAction("scroll", 5, 6), [](auto& a) { a.deltaX = 0.4; }), {"move 44 5 6"}},
      // From the first monitor onto the second: each point on the stream that shows it.
      {with(pointerAction("drag", 600, 200),
            [](auto& a) {
              a.x2 = 680;
              a.y2 = 280;
            }),
       {"move 44 600 200", "press 0x110", "move 44 610 210", "move 44 620 220", "move 44 630 230",
        "move 45 0 140", "move 45 10 150", "move 45 20 160", "move 45 30 170", "move 45 40 180",
        "release 0x110"}},
      // Through the gap below the second monitor's top edge: the points there are skipped.
      {with(pointerAction("drag", 560, 40),
            [](auto& a) {
              a.x2 = 720;
              a.y2 = 120;
            }),
       {"move 44 560 40", "press 0x110", "move 44 580 50", "move 44 600 60", "move 44 620 70",
        "move 45 40 0", "move 45 60 10", "move 45 80 20", "release 0x110"}},
      {pointerAction("click", 640, 99),
       {"INVALID_TARGET: no screen-cast stream of the RemoteDesktop session shows (640, 99); its "
        "streams show 640x480 at (0, 0), 800x600 at (640, 100)"}},
      {with(pointerAction("drag", 10, 10),
            [](auto& a) {
              a.x2 = 2000;
              a.y2 = 10;
              a.modifiers = {"alt"};
            }),
       {"INVALID_TARGET: no screen-cast stream of the RemoteDesktop session shows (2000, 10); its "
        "streams show 640x480 at (0, 0), 800x600 at (640, 100)"}},
      // The coordinates are checked as the X11 path checks them.
      {pointerAction("click", 32767.5, 0),
       {"INVALID_COORDINATE_FRAME: X11 x coordinate 32767.5 exceeds the signed 16-bit protocol "
        "range"}},
      {with(pointerAction("drag", 1, 1), [](auto& a) { a.y2 = -40000; }),
       {"INVALID_COORDINATE_FRAME: X11 y2 coordinate -40000 exceeds the signed 16-bit protocol "
        "range"}},
      {with(pointerAction("click", 1, 1), [](auto& a) { a.frameID = ""; }),
       {"INVALID_COORDINATE_FRAME: coordinate action requires frame_id"}},
  };
  for (const Case& c : cases) {
    PointerRecorder r;
    EXPECT_EQ(sendOnTwoStreams(r, c.action), c.want) << c.action.kind << " " << c.action.x;
  }
}

TEST(PortalPointer, NothingStaysDownAfterAFailure) {
  struct Case {
    std::string refuse;
    bool cancel;  // the parent gives up at the refused event
    Events want;
  };
  contract::Action drag = pointerAction("drag", 10, 10);
  drag.x2 = 90;
  drag.y2 = 10;
  drag.modifiers = {"ctrl"};
  const std::string failed = "INPUT_FAILED: RemoteDesktop input: the event was refused";
  const Case cases[] = {
      // The modifier refused: nothing else is sent.
      {"down 0xffe3",
       false,
       {"refused down 0xffe3", "INPUT_FAILED: RemoteDesktop input: the key was refused"}},
      // The first move refused: the modifier goes up.
      {"move 44 10 10", false, {"down 0xffe3", "refused move 44 10 10", "up 0xffe3", failed}},
      // The press refused: it may have landed, so the button is released all the same.
      {"press 0x110",
       false,
       {"down 0xffe3", "move 44 10 10", "refused press 0x110", "release 0x110", "up 0xffe3",
        failed}},
      // A move on the way refused while the parent gives up: the releases still go out.
      {"move 44 30 10",
       true,
       {"down 0xffe3", "move 44 10 10", "press 0x110", "move 44 20 10", "refused move 44 30 10",
        "release 0x110", "up 0xffe3", failed}},
      // The release refused: it is sent once more, then the modifier goes up.
      {"release 0x110",
       false,
       {"down 0xffe3", "move 44 10 10", "press 0x110", "move 44 20 10", "move 44 30 10",
        "move 44 40 10", "move 44 50 10", "move 44 60 10", "move 44 70 10", "move 44 80 10",
        "move 44 90 10", "refused release 0x110", "refused release 0x110", "up 0xffe3", failed}},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = withCancel(Context::background());
    PointerRecorder r;
    r.refuse = c.refuse;
    if (c.cancel) r.cancelOnRefuse = &cancel;
    EXPECT_EQ(sendOnTwoStreams(r, drag, ctx), c.want) << c.refuse;
  }
}

TEST(PortalPointer, StartResponsesGiveTheStreams) {
  auto pair = [](int32_t a, int32_t b) {
    return dbus::Value::variant(
        dbus::Value::structure({dbus::Value::int32(a), dbus::Value::int32(b)}));
  };
  auto stream = [&](uint32_t node, std::vector<std::pair<std::string, dbus::Value>> props) {
    std::vector<std::pair<dbus::Value, dbus::Value>> entries;
    for (auto& [k, v] : props) entries.emplace_back(dbus::Value::string(k), v);
    return dbus::Value::structure(
        {dbus::Value::uint32(node), dbus::Value::dict("s", "v", entries)});
  };
  Results results = std::map<std::string, dbus::Value>{
      {"streams",
       dbus::Value::array(
           "(ua{sv})", {stream(44, {{"position", pair(0, 0)}, {"size", pair(640, 480)}}),
                        stream(45, {{"size", pair(800, 600)},
                                    {"position", pair(640, -100)},
                                    {"source_type", dbus::Value::variant(dbus::Value::uint32(1))}}),
                        stream(46, {})})}};
  Result<std::vector<Stream>> got = portalStreams(results);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<Stream>{
                      {44, 0, 0, 640, 480}, {45, 640, -100, 800, 600}, {46, 0, 0, 0, 0}}));

  EXPECT_EQ(portalStreams(std::nullopt)->size(), 0u);
  EXPECT_EQ(portalStreams(std::map<std::string, dbus::Value>{})->size(), 0u);
  Result<std::vector<Stream>> bad =
      portalStreams(std::map<std::string, dbus::Value>{{"streams", dbus::Value::string("x")}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "the portal response field \"streams\": D-Bus value has type s, want a(ua{sv})");
}

}  // namespace
}  // namespace qel::portal
