// Keys and buttons pressed through XTEST stay down on the server until someone releases them, so
// the helper releases them on every way out: when the exchange's context has ended, when the
// helper is stopped in the middle of typing or scrolling, and when its parent goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "conn_test_seam.h"
#include "helper_on_display.h"
#include "linux/x11/keyboard.h"
#include "x_client.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::Child;
using qel::testing::XClient;
using qel::testing::Xvfb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The server's own view: no key down (QueryKeymap) and no button down (QueryPointer's mask).
std::string heldOnServer(XClient& x) {
  return x.Locked([](x11::Conn& c) -> std::string {
    Result<x11::Reply> keymap = c.request(44, 0, "");
    if (!keymap.ok()) return "QueryKeymap failed";
    std::string out;
    std::string keys = keymap->raw().substr(8, 32);
    for (size_t i = 0; i < keys.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        if ((static_cast<uint8_t>(keys[i]) >> bit) & 1) {
          out += "key " + std::to_string(i * 8 + static_cast<size_t>(bit)) + " ";
        }
      }
    }
    x11::Writer w;
    w.u32(c.setup().root);
    Result<x11::Reply> pointer = c.request(38, 0, w.take());
    if (!pointer.ok()) return "QueryPointer failed";
    const std::string& raw = pointer->raw();
    unsigned mask = static_cast<uint8_t>(raw[24]) | static_cast<uint8_t>(raw[25]) << 8;
    for (int b = 1; b <= 5; ++b) {
      if (mask & (1u << (b + 7))) out += "button " + std::to_string(b) + " ";
    }
    return out;
  });
}

// The server may still be working through input queued before the releases when the helper
// has gone: wait for it, while a key that stays down fails the test.
void expectNothingHeld(XClient& x) {
  std::string held;
  bool clear = qel::testing::waitFor([&] { return (held = heldOnServer(x)).empty(); });
  EXPECT_TRUE(clear) << "still down: " << held;
}

class HeldInput : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::Start({.screen = "800x600x24"});
    ASSERT_TRUE(x_) << "Xvfb did not start";
    client_ = XClient::dial(x_->display());
    ASSERT_TRUE(client_);
  }

  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<XClient> client_;
};

TEST_F(HeldInput, AnExchangeWhoseContextEndsStillReleasesWhatItPressed) {
  auto helperSide = XClient::dial(x_->display());
  ASSERT_TRUE(helperSide);
  x11::Conn& c = helperSide->conn();
  {
    x11::Lock lock(c, Context::background());
    ASSERT_FALSE(c.initExtensionsLocked());
  }
  auto [ctx, cancel] = withCancel(Context::background());
  {
    x11::Lock lock(c, ctx);
    uint8_t ctrl = x11::provider::keycodeLocked(c, keys::kControlL).value().code;
    uint8_t a = x11::provider::keycodeLocked(c, 'a').value().code;
    ASSERT_TRUE(c.fakeInputLocked(x11::kKeyPress, ctrl, 0, 0).ok());
    ASSERT_TRUE(c.fakeInputLocked(x11::kButtonPress, 1, 0, 0).ok());
    ASSERT_TRUE(c.fakeInputLocked(x11::kKeyPress, a, 0, 0).ok());
    ASSERT_TRUE(c.fakeInputLocked(x11::kKeyRelease, a, 0, 0).ok());
    EXPECT_THAT(x11::ConnTestSeam::held(c),
                ElementsAre(Pair(x11::kKeyPress, ctrl), Pair(x11::kButtonPress, 1)));
    cancel();
    // The request is over: nothing of its own goes out any more.
    EXPECT_FALSE(c.fakeInputLocked(x11::kButtonRelease, 1, 0, 0).ok());
  }
  EXPECT_EQ(heldOnServer(*client_), "");
  x11::Lock lock(c, Context::background());
  EXPECT_THAT(x11::ConnTestSeam::held(c), IsEmpty());
}

// A window that takes the focus and prints the input it receives.
std::unique_ptr<Child> recorder(const std::string& display, XClient& x) {
  qel::testing::Spawn s = qel::testing::onDisplay(
      {QEL_EVENT_RECORDER, "400", "300", "50", "50", "recorder", "Recorder"}, display);
  s.fds[1] = qel::testing::Stdio::pipe();
  std::unique_ptr<Child> r = qel::testing::startChild(s);
  if (!r) return nullptr;
  Result<std::string> id = r->readLine(std::chrono::seconds(10));
  if (!id.ok() || !id->starts_with("0x")) return nullptr;
  if (!x.focus(static_cast<uint32_t>(std::stoul(*id, nullptr, 16)))) return nullptr;
  return r;
}

// Reads the recorder's lines until one starts with one of `prefixes`.
bool waitForEvent(Child& r, std::initializer_list<std::string_view> prefixes) {
  for (;;) {
    Result<std::string> line = r.readLine(std::chrono::seconds(20));
    if (!line.ok()) return false;
    for (std::string_view p : prefixes) {
      if (line->starts_with(p)) return true;
    }
  }
}

std::string longText() {
  // Capitals and small letters in turn, so that Shift goes down and up all along.
  std::string out;
  for (int i = 0; i < 3000; ++i) out += static_cast<char>((i % 2 ? 'a' : 'A') + i % 26);
  return out;
}

TEST_F(HeldInput, AHelperStoppedInTheMiddleOfInputLeavesNothingDown) {
  struct Action {
    std::string name, json;
  };
  const Action actions[] = {
      {"type", R"({"kind":"type","text":")" + longText() + R"(","delivery":"foreground"})"},
      {"scroll with ctrl", R"({"kind":"scroll","x":200,"y":200,"frame_id":"f","delta_y":1000,)"
                           R"("modifiers":["ctrl"],"delivery":"foreground"})"},
      {"key chord", R"({"kind":"key","key":"ctrl+shift+a","delivery":"foreground"})"},
  };
  struct Cut {
    std::string name;
    std::function<void(client::Helper&)> cut;
  };
  const Cut cuts[] = {
      {"SIGTERM", [](client::Helper& h) { EXPECT_EQ(h.Stop(SIGTERM).value(), 0); }},
      {"transport closed", [](client::Helper& h) { EXPECT_EQ(h.CloseTransport().value(), 0); }},
  };
  for (const Action& a : actions) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(a.name + ", " + cut.name);
      ASSERT_EQ(heldOnServer(*client_), "") << "left down by an earlier case";
      std::unique_ptr<Child> r = recorder(x_->display(), *client_);
      ASSERT_TRUE(r) << "the recorder did not start";
      auto helper = qel::testing::launchOnDisplay(x_->display());
      ASSERT_TRUE(helper.ok()) << helper.error().text();
      auto conn = (*helper)->Connect(Context::background());
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      std::thread call([&] {
        auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
        ScopedCancel end(cancel);
        (void)(*conn)->CallWithGrant(ctx, "act", contract::Raw{R"({"action":)" + a.json + "}"});
      });
      // Cut once the input has begun to arrive: the helper has more of it on its way.
      EXPECT_TRUE(waitForEvent(*r, {"KeyPress", "ButtonPress"}));
      cut.cut(**helper);
      call.join();
      expectNothingHeld(*client_);
    }
  }
}

TEST_F(HeldInput, TextThatFailsMidwayLeavesNothingDownWhenTheHelperStopsAtOnce) {
  std::unique_ptr<Child> r = recorder(x_->display(), *client_);
  ASSERT_TRUE(r);
  auto helper = qel::testing::launchOnDisplay(x_->display());
  ASSERT_TRUE(helper.ok()) << helper.error().text();
  auto conn = (*helper)->Connect(Context::background());
  ASSERT_TRUE(conn.ok());
  std::string text = longText().substr(0, 500) + "\\u0001" + longText().substr(0, 500);
  auto reply = (*conn)->CallWithGrant(Context::background(), "act",
                                      contract::Raw{R"({"action":{"kind":"type","text":")" + text +
                                                    R"(","delivery":"foreground"}})"});
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->error);
  EXPECT_EQ(reply->error->code, "INPUT_FAILED");
  EXPECT_EQ((*helper)->CloseTransport().value(), 0);
  expectNothingHeld(*client_);
}

}  // namespace
}  // namespace qel::linux_backend
