// Reaching the X server: DISPLAY parsing, the Xauthority cookie, the setup request and the
// parsing of setup replies a real server would never send, and dialling the abstract socket.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_x_server.h"
#include "x11/conn.h"

namespace qel::x11 {
namespace {

using fake::AbstractDisplay;
using fake::authRecord;
using fake::FakeXServer;
using fake::kWait;
using fake::Peer;
using fake::ScopedEnv;
using fake::SetupParams;
using fake::setupReply;
using fake::TempDir;

// ---- DISPLAY ----

struct DisplayCase {
  std::string value;
  std::string number;  // when it parses
  int64_t screen = 0;
  std::string error;  // when it does not
};

TEST(ParseDisplay, Table) {
  const std::vector<DisplayCase> cases = {
      {":0", "0", 0, ""},
      {":1.2", "1", 2, ""},
      {":12", "12", 0, ""},
      {"unix:0", "0", 0, ""},
      {"unix:0.1", "0", 1, ""},
      {":0.x", "0", 0, ""},
      {":0.-1", "0", -1, ""},
      {":0.+3", "0", 3, ""},
      // Not a signed integer: a second sign is as bad as letters.
      {":0.+-1", "0", 0, ""},
      {":0.+", "0", 0, ""},
      {":0.-", "0", 0, ""},
      {":0.", "0", 0, ""},
      {":0.1.2", "0", 0, ""},
      {":0.99999999999999999999", "0", 0, ""},
      {"unix:", "", 0, "invalid DISPLAY \"unix:\""},
      {":", "", 0, "invalid DISPLAY \":\""},
      {":.1", "", 0, "invalid DISPLAY \":.1\""},
      {"localhost:0", "", 0, "remote X display \"localhost:0\" is unsupported"},
      {"host/unix:0", "", 0, "remote X display \"host/unix:0\" is unsupported"},
      {"unix", "", 0, "remote X display \"unix\" is unsupported"},
      {"", "", 0, "DISPLAY is not set"},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE("DISPLAY=\"" + c.value + "\"");
    Result<DisplayName> d = parseDisplay(c.value);
    if (!c.error.empty()) {
      EXPECT_EQ(d.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->number, c.number);
    EXPECT_EQ(d->screen, c.screen);
  }
}

// ---- the Xauthority file ----

const std::string kMit = "MIT-MAGIC-COOKIE-1";
const std::string kCookie0 = "cookie-for-dpy-0";  // 16 bytes, like a real cookie
const std::string kCookie1 = "cookie-for-dpy-1";

struct AuthCase {
  std::string name;
  std::string file;
  std::string display;
  std::string wantName, wantData;  // empty: no cookie
};

TEST(X11AuthFrom, Table) {
  const std::string local = "myhost";
  const std::string full0 = authRecord(256, local, "0", kMit, kCookie0);
  const std::vector<AuthCase> cases = {
      {"first record for another display, second for ours",
       authRecord(256, local, "1", kMit, kCookie1) + full0, "0", kMit, kCookie0},
      {"only other displays",
       authRecord(256, local, "1", kMit, kCookie1) + authRecord(256, local, "2", kMit, "x"), "0",
       "", ""},
      {"display numbers compare as whole text", authRecord(256, local, "1", kMit, kCookie1), "10",
       "", ""},
      {"XDM-AUTHORIZATION-1 passed over",
       authRecord(256, local, "0", "XDM-AUTHORIZATION-1", "0123456789abcdef") + full0, "0", kMit,
       kCookie0},
      {"empty display field matches any display", authRecord(65535, "", "", kMit, kCookie1), "7",
       kMit, kCookie1},
      {"first cookie in file order wins, family and address ignored",
       authRecord(0, std::string_view("\x7f\0\0\1", 4), "0", kMit, kCookie1) + full0, "0", kMit,
       kCookie1},
      {"any name containing MAGIC-COOKIE", authRecord(256, local, "0", "X-MAGIC-COOKIE-9", "d"),
       "0", "X-MAGIC-COOKIE-9", "d"},
      {"truncated data", full0.substr(0, full0.size() - 1), "0", "", ""},
      {"truncated length field", full0.substr(0, 2 + 2 + local.size() + 1), "0", "", ""},
      {"another display's cookie, then a truncated record",
       authRecord(256, local, "1", kMit, kCookie1) + full0.substr(0, full0.size() - 3), "0", "",
       ""},
      {"a lone trailing byte", authRecord(256, local, "1", kMit, kCookie1) + "\x01", "0", "", ""},
      {"empty file", "", "0", "", ""},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cookie got = x11AuthFrom(c.file, c.display);
    EXPECT_EQ(got.name, c.wantName);
    EXPECT_EQ(got.data, c.wantData);
  }
}

TEST(X11Auth, FileFromEnvironment) {
  TempDir dir;
  std::string file = dir.write("xauth", authRecord(256, "h", "3", kMit, kCookie0));
  std::string home = dir.mkdir("home");
  dir.write("home/.Xauthority", authRecord(256, "h", "3", kMit, kCookie1));
  {
    ScopedEnv xa("XAUTHORITY", file);
    ScopedEnv h("HOME", home);
    EXPECT_EQ(x11Auth("3").data, kCookie0);
  }
  {
    ScopedEnv xa("XAUTHORITY", std::string());
    ScopedEnv h("HOME", home);
    EXPECT_EQ(x11Auth("3").data, kCookie1);
  }
  {
    // A named file that is missing gives no cookie rather than the one under HOME.
    ScopedEnv xa("XAUTHORITY", dir.path() + "/missing");
    ScopedEnv h("HOME", home);
    EXPECT_EQ(x11Auth("3").name, "");
  }
  {
    ScopedEnv xa("XAUTHORITY", std::nullopt);
    ScopedEnv h("HOME", std::string());
    EXPECT_EQ(x11Auth("3").name, "");
  }
}

// ---- the setup exchange over a socketpair ----

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { end(); }

  // A new server and connection, so one test can run several cases.
  void fresh() {
    end();
    server_ = std::make_unique<FakeXServer>();
    conn_ = std::make_unique<Conn>(server_->clientEnd());
    auto [ctx, cancel] = withTimeout(Context::background(), kWait);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void end() {
    if (conn_) conn_->close();
    if (server_) server_->stop();
    cancel_();
  }

  // Runs the handshake for `screen` against a server that answers the setup request with
  // `reply` and then waits for the client to hang up.
  Error handshakeWith(std::string reply, int64_t screen = 0) {
    server_->start([this, r = std::move(reply)](Peer& p) {
      if (!p.readSetup()) return;
      p.send(r);
      extra_ = p.countUntilEof();
    });
    Error err;
    {
      Lock lock(*conn_, ctx_);
      err = conn_->handshake("0", screen);
    }
    conn_->close();
    server_->join();
    return err;
  }

  // No Xauthority file: the setup request carries no cookie.
  ScopedEnv xauth_{"XAUTHORITY", "/nonexistent/qel-x11-test-xauthority"};
  std::unique_ptr<FakeXServer> server_;
  std::unique_ptr<Conn> conn_;
  Context ctx_ = Context::background();
  CancelFn cancel_;
  size_t extra_ = 0;  // bytes the client wrote after its setup request
};

TEST_F(SetupTest, RequestCarriesCookieInFortyEightBytes) {
  TempDir dir;
  std::string file = dir.write("xauth", authRecord(256, "h", "1", kMit, kCookie1) +
                                            authRecord(256, "h", "0", kMit, kCookie0));
  ScopedEnv xa("XAUTHORITY", file);
  ASSERT_FALSE(handshakeWith(setupReply({}).bytes));

  std::optional<fake::SeenSetup> s = server_->setup();
  ASSERT_TRUE(s);
  std::string want("l\0\x0b\0\0\0\x12\0\x10\0\0\0", 12);
  want += kMit + std::string(2, '\0') + kCookie0;
  EXPECT_EQ(s->raw, want);
  EXPECT_EQ(s->raw.size(), 48u);
  EXPECT_EQ(s->authName, kMit);
  EXPECT_EQ(s->authData, kCookie0);
  EXPECT_EQ(extra_, 0u);
}

TEST_F(SetupTest, RequestWithoutCookieIsTwelveBytes) {
  TempDir dir;
  ScopedEnv xa("XAUTHORITY", dir.write("xauth", authRecord(256, "h", "5", kMit, kCookie1)));
  ASSERT_FALSE(handshakeWith(setupReply({}).bytes));

  std::optional<fake::SeenSetup> s = server_->setup();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->raw, std::string("l\0\x0b\0\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(extra_, 0u);
}

TEST_F(SetupTest, ReplyFieldsAreKept) {
  SetupParams p;
  p.resourceBase = 0x03200000;
  p.maxRequestUnits = 0x1234;
  p.minKeycode = 9;
  p.maxKeycode = 200;
  // A later format of the same depth replaces the earlier one.
  p.formats = {{1, 1, 32}, {24, 24, 8}, {24, 32, 32}};
  p.screens = {fake::fakeScreen(0x7a1, 2560, 1440)};
  ASSERT_FALSE(handshakeWith(setupReply(p).bytes));

  EXPECT_EQ(conn_->setup().resourceBase, 0x03200000u);
  EXPECT_EQ(conn_->setup().maxRequestLen, 0x1234u * 4);
  EXPECT_TRUE(conn_->setup().lsbOrder);
  EXPECT_EQ(conn_->setup().minKeycode, 9);
  EXPECT_EQ(conn_->setup().maxKeycode, 200);
  ASSERT_EQ(conn_->setup().formats.size(), 2u);
  EXPECT_EQ(conn_->setup().formats.at(1).bitsPerPixel, 1);
  EXPECT_EQ(conn_->setup().formats.at(24).bitsPerPixel, 32);
  EXPECT_EQ(conn_->setup().formats.at(24).scanlinePad, 32);
  EXPECT_EQ(conn_->setup().root, 0x7a1u);
  EXPECT_EQ(conn_->setup().rootWidth, 2560);
  EXPECT_EQ(conn_->setup().rootHeight, 1440);
  EXPECT_EQ(conn_->setup().rootVisual, 0x7a1u + 0x21);
  EXPECT_EQ(conn_->setup().rootDepth, 24);
  ASSERT_EQ(conn_->setup().visuals.size(), 3u);
  const Visual& v = conn_->setup().visuals.at(0x7a1 + 0x22);
  EXPECT_EQ(v.cls, 5);
  EXPECT_EQ(v.redMask, 0xffu);
  EXPECT_EQ(v.greenMask, 0xff00u);
  EXPECT_EQ(v.blueMask, 0xff0000u);
  EXPECT_EQ(conn_->seq(), 0);
}

class VendorLengthTest : public SetupTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(VendorLengthTest, FormatsFollowThePaddedVendor) {
  SetupParams p;
  p.vendorLength = GetParam();
  p.formats = {{24, 32, 32}};
  ASSERT_FALSE(handshakeWith(setupReply(p).bytes));
  ASSERT_EQ(conn_->setup().formats.count(24), 1u);
  EXPECT_EQ(conn_->setup().formats.at(24).bitsPerPixel, 32);
  EXPECT_EQ(conn_->setup().root, p.screens[0].root);
}

INSTANTIATE_TEST_SUITE_P(Lengths, VendorLengthTest, ::testing::Values(0, 1, 2, 3, 4, 5, 8, 13));

TEST_F(SetupTest, MsbFirstImageOrder) {
  SetupParams p;
  p.imageByteOrder = 1;
  ASSERT_FALSE(handshakeWith(setupReply(p).bytes));
  EXPECT_FALSE(conn_->setup().lsbOrder);
}

TEST_F(SetupTest, SecondOfTwoScreens) {
  SetupParams p;
  p.screens = {fake::fakeScreen(0x100, 1024, 768), fake::fakeScreen(0x900, 800, 600)};
  ASSERT_FALSE(handshakeWith(setupReply(p).bytes, 1));
  EXPECT_EQ(conn_->setup().root, 0x900u);
  EXPECT_EQ(conn_->setup().rootWidth, 800);
  EXPECT_EQ(conn_->setup().rootHeight, 600);
  EXPECT_EQ(conn_->setup().rootVisual, 0x921u);
  // Only the chosen screen's visuals are kept.
  std::vector<uint32_t> ids;
  for (const auto& [id, v] : conn_->setup().visuals) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x921, 0x922, 0x940}));
}

struct FailCase {
  std::string name;
  std::string reply;
  int64_t screen = 0;
  std::string error;
};

TEST_F(SetupTest, RefusedAndMalformedReplies) {
  SetupParams two;
  two.screens = {fake::fakeScreen(0x100, 1024, 768), fake::fakeScreen(0x900, 800, 600)};
  fake::SetupReply one = setupReply({});
  const fake::SetupLayout& at = one.layout;
  std::string ok = one.bytes;
  const std::vector<FailCase> cases = {
      {"status Failed", fake::refusedSetup(0, "Access refused\n"), 0,
       "x11: handshake failed (status 0)"},
      {"status Authenticate", fake::refusedSetup(2, "Authorization required"), 0,
       "x11: handshake failed (status 2)"},
      {"no additional data", fake::cutSetup(ok, 0), 0, "x11: short setup reply"},
      {"36 bytes of additional data", fake::cutSetup(ok, 36), 0, "x11: short setup reply"},
      {"format table cut inside", fake::cutSetup(ok, at.formats + 4), 0,
       "x11: truncated pixmap format table"},
      {"format table absent", fake::cutSetup(ok, at.formats), 0,
       "x11: truncated pixmap format table"},
      {"screen cut inside", fake::cutSetup(ok, at.screens[0] + 36), 0,
       "x11: truncated screen list"},
      {"screen absent", fake::cutSetup(ok, at.screens[0]), 0, "x11: truncated screen list"},
      {"depth header cut inside", fake::cutSetup(ok, at.depths[1] + 4), 0,
       "x11: truncated depth list"},
      {"depth header absent", fake::cutSetup(ok, at.depths[0]), 0, "x11: truncated depth list"},
      {"visual cut inside", fake::cutSetup(ok, at.visuals[1] + 20), 0,
       "x11: truncated visual list"},
      {"visual absent", fake::cutSetup(ok, at.visuals[0]), 0, "x11: truncated visual list"},
      {"screen 1 of one", ok, 1, "x11: screen 1 is not described by the server"},
      {"screen -1", ok, -1, "x11: screen -1 is not described by the server"},
      {"screen 2 of two", setupReply(two).bytes, 2, "x11: screen 2 is not described by the server"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection and server for each case.
    fresh();
    EXPECT_EQ(handshakeWith(c.reply, c.screen).text(), c.error);
  }
}

struct HangUpCase {
  std::string name;
  std::string sent;  // what the server sends before it goes away
  std::string error;
};

TEST_F(SetupTest, ServerGoesAwayMidReply) {
  std::string ok = setupReply({}).bytes;
  const std::vector<HangUpCase> cases = {
      {"before answering", "", "EOF"},
      {"inside the header", ok.substr(0, 4), "unexpected EOF"},
      {"after the header", ok.substr(0, 8), "EOF"},
      {"inside the additional data", ok.substr(0, ok.size() / 2), "unexpected EOF"},
  };
  for (const HangUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    server_->start([sent = c.sent](Peer& p) {
      if (!p.readSetup()) return;
      p.send(sent);
      p.hangUp();
    });
    Lock lock(*conn_, ctx_);
    Error err = conn_->handshake("0", 0);
    EXPECT_EQ(err.text(), c.error);
  }
}

// ---- dialling ----

// The same setup exchange, reached through the abstract socket because no socket file exists.
TEST(DialX11, FallsBackToAbstractSocket) {
  ScopedEnv xa("XAUTHORITY", "/nonexistent/qel-x11-test-xauthority");
  AbstractDisplay dpy;
  ASSERT_GE(dpy.number(), 0);
  dpy.listen();
  FakeXServer server;
  server.startAccepting(dpy.fd(), [reply = setupReply({}).bytes](Peer& p) {
    if (!p.readSetup()) return;
    p.send(reply);
    p.recordUntilEof();
  });
  auto [ctx, cancel] = withTimeout(Context::background(), kWait);
  ScopedCancel end(cancel);
  Result<std::unique_ptr<Conn>> c = dialX11("unix" + dpy.display() + ".0", ctx);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->setup().root, 0x4a1u);
  (*c)->close();
  server.join();
  ASSERT_TRUE(server.setup());
  EXPECT_EQ(server.setup()->raw.size(), 12u);
}

// With both sockets present, the file wins and the abstract listener sees nothing.
TEST(DialX11, PrefersTheSocketFile) {
  if (::access("/tmp/.X11-unix", W_OK) != 0) GTEST_SKIP() << "/tmp/.X11-unix is not writable";
  ScopedEnv xa("XAUTHORITY", "/nonexistent/qel-x11-test-xauthority");
  AbstractDisplay dpy;
  ASSERT_GE(dpy.number(), 0);
  dpy.listen();
  std::string path = "/tmp/.X11-unix/X" + std::to_string(dpy.number());
  Result<Fd> file = listenUnix(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } cleanup{path};
  FakeXServer server;
  server.startAccepting(file->get(), [reply = setupReply({}).bytes](Peer& p) {
    if (!p.readSetup()) return;
    p.send(reply);
    p.recordUntilEof();
  });
  auto [ctx, cancel] = withTimeout(Context::background(), kWait);
  ScopedCancel end(cancel);
  Result<std::unique_ptr<Conn>> c = dialX11(dpy.display(), ctx);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_FALSE(dpy.hasPendingConnection());
  (*c)->close();
  server.join();
  EXPECT_TRUE(server.setup());
}

TEST(DialX11, NothingListens) {
  AbstractDisplay dpy;  // bound, not listening: a dial is refused
  ASSERT_GE(dpy.number(), 0);
  std::string name = std::to_string(dpy.number());
  Result<std::unique_ptr<Conn>> c = dialX11(":" + name);
  EXPECT_EQ(c.error().text(), "connect X server :" + name + ": dial unix @/tmp/.X11-unix/X" + name +
                                  ": connect: connection refused");
  ASSERT_TRUE(c.error().cause());
  EXPECT_EQ(c.error().cause().text(),
            "dial unix @/tmp/.X11-unix/X" + name + ": connect: connection refused");
}

TEST(DialX11, RemoteDisplayOpensNoSocket) {
  AbstractDisplay dpy;
  ASSERT_GE(dpy.number(), 0);
  dpy.listen();
  std::string name = std::to_string(dpy.number());
  for (const std::string& value : {"localhost:" + name, "host/unix:" + name}) {
    SCOPED_TRACE(value);
    Result<std::unique_ptr<Conn>> c = dialX11(value);
    EXPECT_EQ(c.error().text(), "remote X display \"" + value + "\" is unsupported");
    EXPECT_FALSE(dpy.hasPendingConnection());
  }
}

TEST(DialX11, FailedHandshakeClosesTheSocket) {
  ScopedEnv xa("XAUTHORITY", "/nonexistent/qel-x11-test-xauthority");
  AbstractDisplay dpy;
  ASSERT_GE(dpy.number(), 0);
  dpy.listen();
  bool closed = false;  // declared first: the fake is joined before it goes
  FakeXServer server;
  server.startAccepting(dpy.fd(), [&closed](Peer& p) {
    if (!p.readSetup()) return;
    p.send(fake::refusedSetup(0, "go away"));
    p.countUntilEof();
    closed = true;
  });
  Result<std::unique_ptr<Conn>> c = dialX11(dpy.display());
  EXPECT_EQ(c.error().text(), "x11: handshake failed (status 0)");
  server.join();
  EXPECT_TRUE(closed);
}

TEST(DialX11, SilentServerIsBoundedByTheContext) {
  ScopedEnv xa("XAUTHORITY", "/nonexistent/qel-x11-test-xauthority");
  AbstractDisplay dpy;
  ASSERT_GE(dpy.number(), 0);
  dpy.listen();
  FakeXServer server;
  server.startAccepting(dpy.fd(), [](Peer& p) {
    if (!p.readSetup()) return;
    p.countUntilEof();  // never answers
  });
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
  ScopedCancel end(cancel);
  Result<std::unique_ptr<Conn>> c = dialX11(dpy.display(), ctx);
  EXPECT_EQ(c.error().text(), "context deadline exceeded");
  server.join();
}

}  // namespace
}  // namespace qel::x11
