// Accessibility when things go wrong: no bus, a bus that lies about its address, peers that
// answer with the wrong types or only part of AT-SPI, an application that stops answering, and
// an accessibility bus that dies under a walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <thread>

#include "a11y_provider.h"
#include "contract/errors.h"
#include "linux/atspi/accessibility.h"
#include "linux/router.h"
#include "support/proc.h"

namespace qel::atspi {
namespace {

using contract::Element;
using qel::testing::A11yDesktop;
using qel::testing::BusDaemon;
using qel::testing::ScopedEnv;
using qel::testing::ScriptedPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const Element* find(const std::vector<Element>& els, const std::string& name) {
  for (const auto& e : els) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

constexpr const char* kSuffix = "; install at-spi2-core and enable accessibility";

// The first request is expected to carry the real connect error with the failing address, and
// every later request, of any kind, a fixed "could not be reached" cause; so the first call must
// stay first, and a change that redials the bus or loses the first failure breaks these
// expectations.
TEST(AtspiBus, AnUnreachableAddressFailsOnceAndForAll) {
  // Both addresses name sockets that cannot exist, so neither the direct accessibility address nor
  // a lookup through the session bus can succeed.
  ScopedEnv env({{"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/qel-a11y"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-session"}});
  auto ax = newTestProvider();
  auto bg = Context::background();
  auto first = ax->Element(bg, "e1", {});
  EXPECT_EQ(first.error().text(),
            std::string("AX_UNSUPPORTED: AT-SPI accessibility bus unavailable: dbus: connect "
                        "unix:path=/nonexistent/qel-a11y: no such file or directory") +
                kSuffix);
  std::string later = std::string(
                          "AX_UNSUPPORTED: AT-SPI accessibility bus unavailable: the "
                          "accessibility bus could not be reached") +
                      kSuffix;
  // Each later request gets the same text whatever its kind, so the failure is shared across all
  // entry points rather than kept per call.
  EXPECT_EQ(ax->Perform(bg, "e1", "click").error().text(), later);
  EXPECT_EQ(ax->FocusedElement(bg).error().text(), later);
  EXPECT_EQ(ax->ElementAt(bg, {}, 1, 1).error().text(), later);
  EXPECT_EQ(ax->atspiWindows(bg).error().text(), later);
  EXPECT_EQ(ax->atspiApplications(bg).error().text(), later);
  // A semantic press needs only a kind and a reference; it fails on the bus before the reference
  // is ever resolved.
  contract::Action a;
  a.kind = "press";
  a.ref = "e1";
  EXPECT_EQ(ax->semanticAct(bg, a).error().text(), later);
  // Availability is a plain false here, not an error, so callers can probe it without handling a
  // failure.
  EXPECT_FALSE(ax->atspiAvailable(bg));
  // An observation still answers, with the desktop's name and no elements.
  contract::Target t;
  t.kind = "window";
  t.title = "anything";
  // Observation does not fail without the bus: the platform, the desktop name from the test hook
  // and an empty element list still come back, and has_value tells an empty list from an absent
  // one.
  auto o = ax->Observe(bg, t, {});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->platform, "linux");
  EXPECT_EQ(o->focusedApp, "qeltest");
  ASSERT_TRUE(o->elements.has_value());
  EXPECT_TRUE(o->elements->empty());
}

// A session bus whose org.a11y.Bus answers GetAddress as scripted.
class LyingLauncher : public ::testing::Test {
 protected:
  // Starts a private bus with a peer holding the org.a11y.Bus name that answers every call with
  // `answer`, clears AT_SPI_BUS_ADDRESS so the provider has to ask that launcher, and expects the
  // fixed prefix, then wantCause, then kSuffix. A failing ASSERT here returns only from Run, but
  // the test is still marked failed.
  void Run(std::function<int(sd_bus_message*)> answer, const std::string& wantCause) {
    auto bus = BusDaemon::Start();
    ASSERT_TRUE(bus);
    auto peer = ScriptedPeer::Start(bus->address(), std::move(answer), "org.a11y.Bus");
    ASSERT_TRUE(peer);
    // Declared after the bus and the peer, so the environment is restored before either of them is
    // torn down.
    ScopedEnv env(
        {{"AT_SPI_BUS_ADDRESS", nullptr}, {"DBUS_SESSION_BUS_ADDRESS", bus->address().c_str()}});
    auto ax = newTestProvider();
    EXPECT_EQ(ax->Element(Context::background(), "e1", {}).error().text(),
              "AX_UNSUPPORTED: AT-SPI accessibility bus unavailable: " + wantCause + kSuffix);
  }
};

// An empty string is a well-typed reply, yet it is reported as a cause of its own rather than as a
// connect failure.
TEST_F(LyingLauncher, EmptyAddress) {
  Run([](sd_bus_message* m) { return sd_bus_reply_method_return(m, "s", ""); },
      "the accessibility bus reported an empty address");
}

// A uint32 where a string is expected; the cause names the method and both signatures, here "u"
// against "s".
TEST_F(LyingLauncher, WrongType) {
  Run([](sd_bus_message* m) { return sd_bus_reply_method_return(m, "u", 7u); },
      "org.a11y.Bus.GetAddress: D-Bus reply has signature \"u\", want \"s\"");
}

// Only the error's message reaches the cause; its D-Bus error name does not appear.
TEST_F(LyingLauncher, ErrorReply) {
  Run(
      [](sd_bus_message* m) {
        return sd_bus_reply_method_errorf(m, "org.qel.Error.Nope", "no accessibility here");
      },
      "org.a11y.Bus.GetAddress: no accessibility here");
}

// With no direct address and an unreachable session bus, the cause starts with "session bus: ";
// the rest, the system's connect error, is left unchecked.
TEST(AtspiBus, NoSessionBus) {
  ScopedEnv env({{"AT_SPI_BUS_ADDRESS", nullptr},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-session"}});
  auto ax = newTestProvider();
  EXPECT_THAT(ax->Element(Context::background(), "e1", {}).error().text(),
              StartsWith("AX_UNSUPPORTED: AT-SPI accessibility bus unavailable: session bus: "));
}

// An accessibility bus of our own whose only application answers as scripted per object path:
// wrong types, parts of AT-SPI missing, nameless nodes, references without bus names.
class HostilePeer : public ::testing::Test {
 protected:
  // AT_SPI_BUS_ADDRESS points straight at this private bus and the session bus cannot be reached,
  // so the provider only ever talks to the scripted peer, which holds the name kRegistry.
  void SetUp() override {
    bus_ = BusDaemon::Start();
    ASSERT_TRUE(bus_);
    peer_ = ScriptedPeer::Start(
        bus_->address(), [](sd_bus_message* m) { return Answer(m); }, kRegistry);
    ASSERT_TRUE(peer_);
    env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<const char*, const char*>>{
        {"AT_SPI_BUS_ADDRESS", bus_->address().c_str()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-session"}});
    ax_ = newTestProvider();
  }
  // The provider goes first, then the peer; bus_ and env_ follow with the fixture, so the bus
  // outlives both of them.
  void TearDown() override {
    ax_.reset();
    peer_.reset();
  }

  // Answers GetAll with three a{sv} entries, Name, Description and ChildCount 0; the leading 3 is
  // the entry count that the variadic form needs for an array.
  static int props(sd_bus_message* m, const char* name, const char* desc) {
    return sd_bus_reply_method_return(m, "a{sv}", 3, "Name", "s", name, "Description", "s", desc,
                                      "ChildCount", "i", 0);
  }
  // Builds the a(so) reply by hand because the list length varies; each pair is a bus name and an
  // object path, and sending with a null bus uses the message's own bus.
  static int refs(sd_bus_message* m, std::vector<std::pair<const char*, const char*>> list) {
    sd_bus_message* r = nullptr;
    sd_bus_message_new_method_return(m, &r);
    sd_bus_message_open_container(r, 'a', "(so)");
    for (auto [bus, path] : list) sd_bus_message_append(r, "(so)", bus, path);
    sd_bus_message_close_container(r);
    int rc = sd_bus_send(nullptr, r, nullptr);
    sd_bus_message_unref(r);
    return rc;
  }

  // Dispatches on object path, then member. `self` is this peer's unique name, used where a
  // reference has to name a real bus; the children below /app carry an empty bus name, and the
  // walk test still expects them to be read from this peer.
  static int Answer(sd_bus_message* m) {
    std::string path = sd_bus_message_get_path(m);
    std::string member = sd_bus_message_get_member(m);
    const char* self = nullptr;
    sd_bus_get_unique_name(sd_bus_message_get_bus(m), &self);
    // Every member that a node does not script gets UnknownMethod naming that member.
    auto unknown = [&] {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod",
                                        "no method %s", member.c_str());
    };
    // The registry root lists exactly one application, at /app on this peer.
    if (path == kRootPath && member == "GetChildren") return refs(m, {{self, "/app"}});
    if (path == "/app") {
      if (member == "GetAll") return props(m, "hostile", "");
      if (member == "GetRoleName") return sd_bus_reply_method_return(m, "s", "application");
      if (member == "GetChildren") return refs(m, {{"", "/app/frame"}});
      return unknown();
    }
    if (path == "/app/frame") {
      if (member == "GetAll") return props(m, "Hostile Frame", "");
      if (member == "GetRoleName") return sd_bus_reply_method_return(m, "s", "frame");
      // A single state word with only bit 1 set; the window list below expects the frame to read
      // as focused from it.
      if (member == "GetState") return sd_bus_reply_method_return(m, "au", 1, 1u << 1);
      if (member == "GetChildren") {
        return refs(m, {{"", "/app/wrong"}, {"", "/app/partial"}, {"", "/app/empty"}});
      }
      // Contains is always true, so a point lookup goes into the frame for any coordinates.
      if (member == "Contains") return sd_bus_reply_method_return(m, "b", 1);
      // For x above 100 the reply is a well-formed reference to the null object, which the test
      // expects to read as "no element at"; for smaller x it is a string, which is expected to
      // fail on its signature.
      if (member == "GetAccessibleAtPoint") {
        int32_t x = 0, y = 0;
        uint32_t type = 0;
        sd_bus_message_read(m, "iiu", &x, &y, &type);
        // Beyond x 100 nothing is there, as toolkits say it: the null object.
        if (x > 100) return sd_bus_reply_method_return(m, "(so)", self, "/org/a11y/atspi/null");
        return sd_bus_reply_method_return(m, "s", "nope");
      }
      // Fixed extents of 300 by 200 at the origin.
      if (member == "GetExtents") return sd_bus_reply_method_return(m, "(iiii)", 0, 0, 300, 200);
      return unknown();
    }
    // This node gets a string for every call; the walk test expects it to leave no element at all.
    if (path == "/app/wrong") {
      // Every answer of the wrong type.
      return sd_bus_reply_method_return(m, "s", "wrong");
    }
    if (path == "/app/partial") {
      // Only Description has the right type, so the name is expected to fall back to it, and the
      // string ChildCount is expected to read as 0.
      if (member == "GetAll") {
        return sd_bus_reply_method_return(m, "a{sv}", 3, "Name", "i", 5, "Description", "s",
                                          "only a description", "ChildCount", "s", "many");
      }
      // Each reply below is well formed but of the wrong type for its member: role as an int,
      // states and actions as "as", children as a(ss), the value as a string variant, GrabFocus as
      // an int, and extents as two ints.
      if (member == "GetRoleName") return sd_bus_reply_method_return(m, "i", 3);
      if (member == "GetState") return sd_bus_reply_method_return(m, "as", 1, "focused");
      if (member == "GetActions") return sd_bus_reply_method_return(m, "as", 1, "click");
      if (member == "GetChildren") return sd_bus_reply_method_return(m, "a(ss)", 1, "a", "b");
      if (member == "Get") return sd_bus_reply_method_return(m, "v", "s", "ten");
      if (member == "GrabFocus") return sd_bus_reply_method_return(m, "i", 1);
      if (member == "GetExtents") return sd_bus_reply_method_return(m, "(ii)", 1, 2);
      return unknown();
    }
    // With an empty name and no role this node is dropped from the walk, but its child /app/leaf
    // is still visited.
    if (path == "/app/empty") {
      if (member == "GetAll") return props(m, "", "");
      if (member == "GetChildren") return refs(m, {{"", "/app/leaf"}});
      return unknown();
    }
    if (path == "/app/leaf") {
      if (member == "GetAll") return props(m, "Leaf", "");
      if (member == "GetRoleName") return sd_bus_reply_method_return(m, "s", "push button");
      // Three actions named "Click", ";;" and "". The test expects the element's actions to be
      // {"Click", "jump"}: the separators-only name at index 1 is replaced by GetName(1), and the
      // empty name at index 2 is dropped there, though it still shows in the "advertised" list of
      // an error.
      if (member == "GetActions") {
        // A name of separators only, as some toolkits answer: its index has a real name.
        return sd_bus_reply_method_return(m, "a(sss)", 3, "Click", "", "", ";;", "", "", "", "",
                                          "");
      }
      // GetName takes the action index; only index 1 has a name.
      if (member == "GetName") {
        int32_t index = -1;
        sd_bus_message_read(m, "i", &index);
        return sd_bus_reply_method_return(m, "s", index == 1 ? "jump" : "");
      }
      // DoAction answers a string where a boolean is expected, so every named action on this node
      // fails after the action has been matched.
      if (member == "DoAction") return sd_bus_reply_method_return(m, "s", "done");
      // SetTextContents answers false, and Set fails with a D-Bus error; the numeric set_value
      // below is expected to report that error's message under SetCurrentValue.
      if (member == "SetTextContents") return sd_bus_reply_method_return(m, "b", 0);
      if (member == "Set") {
        return sd_bus_reply_method_errorf(m, "org.qel.Error.ReadOnly", "read-only value");
      }
      return unknown();
    }
    return unknown();
  }

  // Fields are destroyed in reverse order, ax_ before env_, peer_ and bus_, which matches the
  // order TearDown already uses.
  std::unique_ptr<BusDaemon> bus_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Accessibility> ax_;
};

TEST_F(HostilePeer, WalkKeepsWhatCanBeReadAndNeverCrashes) {
  auto bg = Context::background();
  auto o = ax_->Observe(bg, {}, {});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->focusedApp, "hostile");
  EXPECT_EQ(o->window, "Hostile Frame");
  const auto& els = *o->elements;
  // /app/wrong and /app/empty leave no element, so four remain, in walk order.
  ASSERT_EQ(els.size(), 4u) << "application, frame, the partial node and the leaf";
  EXPECT_EQ(els[0].name, "hostile");
  EXPECT_EQ(els[0].role, "application");
  // The frame's native role "frame" is expected to map to "window".
  EXPECT_EQ(els[1].role, "window");
  // Wrong types degrade: the role to "unknown", the name to the description, no states,
  // actions, text or children.
  EXPECT_EQ(els[2].role, "unknown");
  EXPECT_EQ(els[2].name, "only a description");
  EXPECT_FALSE(els[2].focused);
  EXPECT_TRUE(els[2].actions.empty());
  EXPECT_EQ(els[2].value, "");
  // A nameless node without a role is left out; its child is not.
  EXPECT_EQ(els[3].name, "Leaf");
  EXPECT_EQ(els[3].actions, (std::vector<std::string>{"Click", "jump"}));

  // With every detail flag set, each unreadable part comes back empty instead of failing the
  // request.
  auto d = ax_->Element(bg, els[2].ref, {true, true, true});
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->nativeRole, "");
  EXPECT_EQ(d->childCount, 0);
  // Extents with signature (ii) do not count as bounds.
  EXPECT_FALSE(d->fixedBounds.has_value());
  EXPECT_TRUE(d->children.empty());
  EXPECT_FALSE(d->parent.has_value());

  auto wins = ax_->atspiWindows(bg);
  ASSERT_TRUE(wins.ok());
  ASSERT_EQ(wins->size(), 1u);
  // A window id is "atspi:" followed by the bus name and the path; a unique name such as ":1.5"
  // gives "atspi::1.5/app/frame".
  EXPECT_EQ(wins->at(0).id, "atspi:" + peer_->uniqueName() + "/app/frame");
  EXPECT_TRUE(wins->at(0).focused);
}

TEST_F(HostilePeer, QueriesAndActionsReportWrongTypesAsCodedErrors) {
  auto bg = Context::background();
  auto o = ax_->Observe(bg, {}, {});
  ASSERT_TRUE(o.ok());
  // The references come from a fresh observation; find returns nullptr if a name is missing, so
  // these lines rely on the walk that the previous test checks.
  std::string partial = find(*o->elements, "only a description")->ref;
  std::string leaf = find(*o->elements, "Leaf")->ref;
  // Error texts identify a node as bus name plus object path, with no separator between them.
  std::string node = peer_->uniqueName() + "/app/partial";

  EXPECT_EQ(ax_->Perform(bg, partial, "click").error().text(),
            "AX_FAILED: AT-SPI action list for " + node +
                ": D-Bus reply has signature \"as\", want \"a(sss)\"");
  // "click" is matched to "Click" regardless of case, so the action resolves to index 0 and fails
  // only on the DoAction reply.
  EXPECT_EQ(ax_->Perform(bg, leaf, "click").error().text(),
            "AX_FAILED: AT-SPI DoAction(0): D-Bus reply has signature \"s\", want \"b\"");
  // The names offered are the names accepted, at the same index.
  EXPECT_EQ(ax_->Perform(bg, leaf, "jump").error().text(),
            "AX_FAILED: AT-SPI DoAction(1): D-Bus reply has signature \"s\", want \"b\"");
  EXPECT_EQ(ax_->Element(bg, leaf, {})->actions, (std::vector<std::string>{"Click", "jump"}));
  // An unknown name lists every advertised name, the empty third one included, which is why the
  // list ends in ", ".
  EXPECT_EQ(ax_->Perform(bg, leaf, "open").error().text(),
            "AX_FAILED: AT-SPI action \"open\" is unavailable (advertised: Click, jump, )");
  contract::Action a;
  a.kind = "focus";
  a.ref = partial;
  // A focus action goes through GrabFocus, whose int reply fails the boolean check.
  EXPECT_EQ(ax_->semanticAct(bg, a).error().text(),
            "AX_FAILED: AT-SPI GrabFocus: D-Bus reply has signature \"i\", want \"b\"");
  a.kind = "set_value";
  a.ref = leaf;
  a.value = "3.5";
  EXPECT_EQ(ax_->semanticAct(bg, a).error().text(),
            "AX_FAILED: AT-SPI SetCurrentValue: read-only value");
  // At (10, 10) the frame answers with a string, so only the start of the message is fixed.
  EXPECT_THAT(ax_->ElementAt(bg, {}, 10, 10).error().text(),
              HasSubstr("AX_FAILED: AT-SPI GetAccessibleAtPoint: D-Bus reply has signature"));
  // At x 150 the null object comes back, reported as no element at that point, with the
  // coordinates echoed.
  EXPECT_EQ(ax_->ElementAt(bg, {}, 150, 10).error().text(),
            "AX_FAILED: no accessibility element is at (150, 10)");
  // Reading the partial node itself still succeeds despite its wrong types.
  auto wrong = ax_->Element(bg, partial, {});
  ASSERT_TRUE(wrong.ok());
  // No node's state reads as focused here; the partial node's state has the wrong type.
  EXPECT_EQ(ax_->FocusedElement(bg).error().text(),
            "AX_FAILED: no accessibility element reports the focused state");
}

TEST_F(HostilePeer, AVanishedApplicationGivesReadErrors) {
  auto bg = Context::background();
  auto o = ax_->Observe(bg, {}, {});
  ASSERT_TRUE(o.ok());
  // Index 1 is the frame, whose reference names the peer's bus.
  std::string ref = o->elements->at(1).ref;
  peer_.reset();  // gone: calls to its name fail at once
  auto gone = ax_->Element(bg, ref, {});
  // Only the prefix is fixed: after it comes the vanished peer's unique name, which starts with
  // ':', and then the failure text.
  EXPECT_THAT(gone.error().text(), StartsWith("AX_FAILED: read AT-SPI element :"));
}

// The GTK application and the real accessibility bus, for faults that need them.
class GtkFaults : public ::testing::Test {
 protected:
  // A real desktop with DISPLAY set and the Wayland variables cleared, so the backend takes the
  // X11 path next to accessibility.
  void SetUp() override {
    desktop_ = A11yDesktop::Start();
    ASSERT_TRUE(desktop_);
    env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<const char*, const char*>>{
        {"DBUS_SESSION_BUS_ADDRESS", desktop_->sessionAddress().c_str()},
        {"AT_SPI_BUS_ADDRESS", nullptr},
        {"DISPLAY", desktop_->display().c_str()},
        {"WAYLAND_DISPLAY", nullptr},
        {"XDG_SESSION_TYPE", nullptr},
        {"XAUTHORITY", "/nonexistent"}});
  }
  std::unique_ptr<A11yDesktop> desktop_;
  std::unique_ptr<ScopedEnv> env_;
};

// Each request runs under its own short deadline while the application is stopped; the test
// expects every one of them to come back by that deadline and the provider's connection to work
// again once the process resumes.
TEST_F(GtkFaults, AStoppedApplicationNeverHoldsARequestPastItsContext) {
  linux_backend::LinuxBackend b;
  contract::Target t;
  t.kind = "window";
  t.title = "Qel A11y Main";
  auto o = b.Observe(Context::background(), t, {});
  ASSERT_TRUE(o.ok());
  // Index 1 is the first element below the frame, an element of the application that is about to
  // be stopped.
  std::string ref = o->elements->at(1).ref;
  ::kill(desktop_->app().pid(), SIGSTOP);
  {
    // The deadline bounds only this block; cancel lives until the block ends.
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(300));
    auto stuck = b.Observe(ctx, t, {});
    // The observation answers when its context ends, with what it had.
    EXPECT_TRUE(stuck.ok() || stuck.error().helperError());
  }
  {
    // The element read must name the application's bus and report the expired deadline.
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
    auto e = b.GetElement(ctx, ref, {});
    EXPECT_THAT(e.error().text(),
                StartsWith("AX_FAILED: read AT-SPI element " + desktop_->appBus()));
    EXPECT_THAT(e.error().text(), HasSubstr("context deadline exceeded"));
  }
  {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
    contract::Action a;
    a.kind = "press";
    a.ref = ref;
    EXPECT_FALSE(b.Act(ctx, a).ok());
  }
  ::kill(desktop_->app().pid(), SIGCONT);
  // The same connection serves again once the application answers.
  auto again = b.GetElement(Context::background(), ref, {});
  EXPECT_TRUE(again.ok()) << again.error().text();
  b.Close(Context::background());
}

// A whole-desktop walk is blocked on the stopped application when the accessibility bus is killed.
// The walk is expected to still succeed, later accessibility requests to fail with AX_FAILED, and
// the X11 requests to carry on.
TEST_F(GtkFaults, TheBusDyingMidWalkGivesCodedErrorsAndX11GoesOn) {
  linux_backend::LinuxBackend b;
  contract::Target t;
  t.kind = "window";
  t.title = "Qel A11y Main";
  auto o = b.Observe(Context::background(), t, {});
  ASSERT_TRUE(o.ok());
  std::string ref = o->elements->at(1).ref;
  // Hold the walk on the stopped application, then take the bus away under it.
  ::kill(desktop_->app().pid(), SIGSTOP);
  // Starts out as an error, so a walker that never assigned it would fail the ok check below.
  Result<contract::Observation> during = Error::make("not run");
  // The walk has no deadline, so only the bus going away can end it while the application is
  // stopped.
  std::thread walker([&] { during = b.Observe(Context::background(), {}, {1000, 60, false}); });
  desktop_->killA11yBus();
  // Joined before the application resumes, so the walk ends because the bus died, not because the
  // application answered again.
  walker.join();
  ::kill(desktop_->app().pid(), SIGCONT);
  ASSERT_TRUE(during.ok());
  auto e = b.GetElement(Context::background(), ref, {});
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error().text(), StartsWith("AX_FAILED: read AT-SPI element "));
  auto after = b.Observe(Context::background(), t, {});
  // Once the bus is gone, the targeted frame cannot be found.
  EXPECT_FALSE(after.ok());  // the frame cannot be found any more
  contract::Action a;
  a.kind = "press";
  a.ref = ref;
  EXPECT_THAT(b.Act(Context::background(), a).error().text(), StartsWith("AX_FAILED: "));
  // X11 keeps serving.
  auto d = b.Displays(Context::background());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->size(), 1u);
  EXPECT_TRUE(b.Windows(Context::background(), {}).ok());
  EXPECT_TRUE(b.GetCapabilities(Context::background()).ok());
  b.Close(Context::background());
}

// Resumes a stopped process on every way out of the test.
struct Thaw {
  // The process to resume. The destructor also runs when an ASSERT returns early, so a stopped
  // application never outlives the test.
  pid_t pid;
  ~Thaw() { ::kill(pid, SIGCONT); }
};

// A second application is frozen while eight different requests run at the same time. Those that
// touch only the live application are expected to answer in full; those that need the frozen one
// are expected to give up with a message naming its bus and pid after 3 s, well inside a 20 s
// guard, and no threads or descriptors may be left behind.
TEST_F(GtkFaults, AFrozenApplicationCostsARequestAFewSecondsAndLeavesNothingBehind) {
  std::string frozenBus;
  // The argument makes the second instance show the demo window, and its bus name is written into
  // frozenBus.
  auto frozen = desktop_->startAnotherApp({"demo"}, &frozenBus);
  ASSERT_TRUE(frozen);
  // Windows come from the tree on Wayland; everything else does on either.
  ScopedEnv wayland({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", "qel-none"}});
  linux_backend::LinuxBackend b;
  auto bg = Context::background();
  contract::Target demo;
  demo.kind = "window";
  demo.title = "Qel A11y Demo";
  // The button's reference is taken while the application still answers, because after SIGSTOP
  // nothing of it can be read.
  auto demoObs = b.Observe(bg, demo, {});
  ASSERT_TRUE(demoObs.ok()) << demoObs.error().text();
  const Element* button = find(*demoObs->elements, "Say hello");
  ASSERT_NE(button, nullptr);
  std::string frozenRef = button->ref;
  contract::Target main;
  main.kind = "window";
  main.title = "Qel A11y Main";
  auto mainObs = b.Observe(bg, main, {});
  ASSERT_TRUE(mainObs.ok());
  contract::Action focus;
  focus.kind = "focus";
  focus.ref = find(*mainObs->elements, "Name entry")->ref;
  // Focus is set and confirmed by the application's own report before the freeze, so the
  // focused_element case has a settled answer.
  ASSERT_TRUE(b.Act(bg, focus).ok());
  ASSERT_TRUE(desktop_->app().waitFor("focus Name entry"));

  ::kill(frozen->pid(), SIGSTOP);
  // Declared right after the stop, so every later way out of the test resumes the process.
  Thaw thaw{frozen->pid()};
  // Baselines taken after setup: the final comparison counts only threads and descriptors added by
  // the concurrent requests.
  size_t threads = qel::testing::dirEntries("/proc/self/task"),
         fds = qel::testing::dirEntries("/proc/self/fd");

  // The message expected from any request that needs the frozen application; with pid 4242 it
  // would read "... (pid 4242) did not answer within 3s".
  std::string frozenApp = "accessibility application " + frozenBus + " (pid " +
                          std::to_string(frozen->pid()) + ") did not answer within 3s";
  // Folds both flags into one string, so a single comparison checks them and a mismatch prints
  // readable text.
  auto listed = [&](bool live, bool stopped) {
    return std::string(live ? "live listed" : "live missing") +
           (stopped ? ", frozen listed" : ", frozen left out");
  };
  // Each case returns text rather than a boolean, so a failure shows exactly what came back.
  struct Case {
    const char* request;
    std::function<std::string(const Context&)> run;
    std::string want;
  };
  const Case cases[] = {
      {"observe the live window",
       [&](const Context& ctx) {
         auto o = b.Observe(ctx, main, {});
         if (!o.ok()) return o.error().text();
         return std::string(find(*o->elements, "Press me") ? "Press me" : "no Press me");
       },
       "Press me"},
      {"observe the live application's window by name, past the frozen one",
       [&](const Context& ctx) {
         contract::Target byApp;
         byApp.kind = "window";
         // The name matches both instances, so the search has to pass the frozen application to
         // reach the live one.
         byApp.appName = "a11y_app.py";  // both instances: every application is searched
         auto o = b.Observe(ctx, byApp, {});
         if (!o.ok()) return o.error().text();
         if (o->elements->size() < 2) return std::string("too few elements");
         return o->elements->at(0).name;
       },
       "Qel A11y Main"},
      {"observe the whole desktop",
       [&](const Context& ctx) {
         auto o = b.Observe(ctx, {}, {1000, 60, false});
         if (!o.ok()) return o.error().text();
         return std::string(find(*o->elements, "Press me") ? "live walked" : "live missing") +
                (find(*o->elements, "Say hello") ? ", frozen walked" : ", frozen left out");
       },
       "live walked, frozen left out"},
      {"applications",
       [&](const Context& ctx) {
         auto apps = b.Applications(ctx);
         if (!apps.ok()) return apps.error().text();
         bool live = false, stopped = false;
         for (const auto& a : **apps) {
           // The live instance is recognised by both pid and name; any entry with the frozen pid
           // counts as listed.
           live = live || (a.pid == desktop_->app().pid() && a.name == "a11y_app.py");
           stopped = stopped || a.pid == frozen->pid();
         }
         return listed(live, stopped);
       },
       listed(true, false)},
      {"windows",
       [&](const Context& ctx) {
         auto wins = b.Windows(ctx, {});
         if (!wins.ok()) return wins.error().text();
         bool live = false, stopped = false;
         for (const auto& w : **wins) {
           live = live || w.title == "Qel A11y Main";
           stopped = stopped || w.title == "Qel A11y Demo";
         }
         return listed(live, stopped);
       },
       listed(true, false)},
      {"focused_element",
       [&](const Context& ctx) {
         auto f = b.FocusedElement(ctx);
         return f.ok() ? f->element.name : f.error().text();
       },
       "Name entry"},
      {"observe the frozen window",
       [&](const Context& ctx) {
         auto o = b.Observe(ctx, demo, {});
         return o.ok() ? std::string("answered") : o.error().text();
       },
       "AX_FAILED: the target window exposes no accessibility frame that answered: " + frozenApp},
      {"element of the frozen application",
       [&](const Context& ctx) {
         auto e = b.GetElement(ctx, frozenRef, {});
         return e.ok() ? std::string("answered") : e.error().text();
       },
       "AX_FAILED: read AT-SPI element " + frozenBus + "%: " + frozenApp},
  };
  // All at once, each on a thread of its own as the helper's connections run them, and each
  // under a generous guard that only a hang would reach.
  struct Outcome {
    std::string got;
    bool guardReached = false;
  };
  // One slot per case; each thread writes only its own slot, and the slots are read only after
  // every join.
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> running;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // i is captured by value because the loop variable keeps changing while the threads run.
    running.emplace_back([&, i] {
      auto [guard, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
      // Cancels the guard when the thread finishes, so no timer outlives the request; guard.done()
      // is true only if the 20 s actually ran out.
      ScopedCancel end(cancel);
      outcomes[i].got = cases[i].run(guard);
      outcomes[i].guardReached = guard.done();
    });
  }
  for (auto& t : running) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& want = cases[i].want;
    const std::string& got = outcomes[i].got;
    EXPECT_FALSE(outcomes[i].guardReached) << cases[i].request << " hung";
    // For example, a pattern "X%: Y" checks that the text starts with "X" and ends with ": Y",
    // whatever path stands between them.
    if (size_t any = want.find('%'); any != std::string::npos) {
      // The node's object path stands where the pattern has its %.
      EXPECT_THAT(got, StartsWith(want.substr(0, any))) << cases[i].request;
      EXPECT_THAT(got, ::testing::EndsWith(want.substr(any + 1))) << cases[i].request;
    } else {
      EXPECT_EQ(got, want) << cases[i].request;
    }
  }
  // All request threads have been joined, so any extra entry in /proc/self/task or /proc/self/fd
  // was left behind by the requests themselves.
  EXPECT_EQ(qel::testing::dirEntries("/proc/self/task"), threads)
      << "threads outlived their requests";
  EXPECT_EQ(qel::testing::dirEntries("/proc/self/fd"), fds)
      << "descriptors outlived their requests";
  b.Close(bg);
}

}  // namespace
}  // namespace qel::atspi
