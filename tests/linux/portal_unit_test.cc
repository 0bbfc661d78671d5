// The portal's pure parts: tokens and request paths, file URIs, result fields, the PNG header
// check, and the key events of chords and texts, including what is released after a failure.
#include <gtest/gtest.h>

#include "contract/errors.h"
#include "linux/png.h"
#include "linux/portal/client.h"
#include "linux/portal/provider.h"

namespace qel::portal {
namespace {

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

contract::Action keyAction(std::string chord, std::vector<std::string> modifiers = {}) {
  contract::Action a;
  a.kind = "key";
  a.key = std::move(chord);
  a.modifiers = std::move(modifiers);
  return a;
}

contract::Action typeAction(std::string text) {
  contract::Action a;
  a.kind = "type";
  a.text = std::move(text);
  return a;
}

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

}  // namespace
}  // namespace qel::portal
