/*
 * Tests the D-Bus client Connection against a private bus daemon and a scripted peer whose answers
 * Script chooses by interface and member. Each fixture test starts a fresh daemon, starts a peer
 * on it, and opens a Connection on the daemon's address. To addresses calls to the peer's unique
 * name, path and test interface. The cases cover value round trips through Echo, typed readers
 * refusing mismatched values, remote error names, cancellation and deadlines, many calls in
 * flight, property helpers, bounded signal subscriptions, close and bus loss. Separate suites
 * cover failed opens and the shared session connection.
 */
#include "dbus/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "fixtures/dbus_peers.h"

namespace qel::dbus {
namespace {

using testing::BusDaemon;
using testing::ScriptedPeer;

// Serves both as the interface that To puts on calls and as the interface of the Tick signals,
// which the AddMatch rule in the signal test filters on.
constexpr const char* kIface = "org.qel.Test";

// What the scripted peer answers, by member.
int Script(ScriptedPeer* self, sd_bus_message* m) {
  std::string member = sd_bus_message_get_member(m);
  // A method call need not carry an interface header, so a null becomes an empty string.
  // Properties requests are recognised by this interface before member names are matched.
  std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
  if (iface == "org.freedesktop.DBus.Properties") {
    const char* pi = nullptr;
    const char* name = nullptr;
    if (member == "Get") {
      sd_bus_message_read(m, "ss", &pi, &name);
      // Answers with a bare string instead of a variant, so getProperty receives a reply of the
      // wrong signature and has to fail.
      if (std::strcmp(name, "Bad") == 0) return sd_bus_reply_method_return(m, "s", "raw");
      if (std::strcmp(name, "Name") == 0) return sd_bus_reply_method_return(m, "v", "s", "peer");
      // Every other property name gets this error, and its message text (for example "no property
      // Nope") is what the client's error text carries.
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty",
                                        "no property %s", name);
    }
    if (member == "GetAll") {
      sd_bus_message_read(m, "s", &pi);
      // Replies with an array of strings instead of a{sv}, so getAll has to reject the reply.
      if (std::strcmp(pi, "org.qel.Bad") == 0) {
        return sd_bus_reply_method_return(m, "as", 1, "x");
      }
      // The leading 2 is the entry count for the two key, type and value triples: Name as the
      // string "peer" and Count as the int32 7.
      return sd_bus_reply_method_return(m, "a{sv}", 2, "Name", "s", "peer", "Count", "i", 7);
    }
    if (member == "Set") {
      double d = 0;
      sd_bus_message_read(m, "ss", &pi, &name);
      // Reading the variant as a double fails when it holds another type, such as the string "42"
      // in the Properties test, which produces the "want a double" error.
      if (sd_bus_message_read(m, "v", "d", &d) < 0) {
        return sd_bus_reply_method_errorf(m, "org.qel.Error.Type", "want a double");
      }
      return sd_bus_reply_method_return(m, "");
    }
  }
  // Echo answers with a method return that carries the request's whole body unchanged, which is
  // what the type round trip and concurrency tests compare against.
  if (member == "Echo") {
    sd_bus_message* r = nullptr;
    sd_bus_message_new_method_return(m, &r);
    // Rewinding with complete set moves the read position back to the start of the body, so the
    // copy below takes every argument from the first one onward.
    sd_bus_message_rewind(m, 1);
    sd_bus_message_copy(r, m, 1);
    // With a null bus, sd_bus_send uses the bus the reply belongs to. Its result becomes the
    // handler's return value.
    int rc = sd_bus_send(nullptr, r, nullptr);
    sd_bus_message_unref(r);
    return rc;
  }
  // Every call to Wrong gets a single string, which is the input the reader type checks are run
  // against.
  if (member == "Wrong") return sd_bus_reply_method_return(m, "s", "not what you wanted");
  if (member == "Fail") {
    return sd_bus_reply_method_errorf(m, "org.qel.Error.Test", "it failed");
  }
  // No reply is sent here. The call can then end only through the caller's context, a close, or
  // the loss of the bus.
  if (member == "Never") {
    self->withhold(m);
    return 0;
  }
  // Reads a count n and emits n Tick signals carrying 0 through n-1 before it replies. For n = 10
  // the peer's connection sends Tick 0..9 and then the reply.
  if (member == "Emit") {
    uint32_t n = 0;
    sd_bus_message_read(m, "u", &n);
    for (uint32_t i = 0; i < n; i++) {
      sd_bus_emit_signal(self->bus(), "/org/qel/test", kIface, "Tick", "u", i);
    }
    return sd_bus_reply_method_return(m, "");
  }
  // Any member not matched above, on any interface, receives the standard UnknownMethod error.
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "no %s",
                                    member.c_str());
}

class DbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = BusDaemon::Start();
    ASSERT_TRUE(bus_);
    // Script reaches the peer through the atomic self_, which is stored only after Start returns.
    // Of the members, only Never and Emit use it, and no test calls them before SetUp has
    // finished.
    peer_ = ScriptedPeer::Start(bus_->address(),
                                [this](sd_bus_message* m) { return Script(self_.load(), m); });
    ASSERT_TRUE(peer_);
    self_ = peer_.get();
    auto c = Connection::open(Context::background(), bus_->address());
    // On failure the message shows the open error's text.
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_ = *c;
  }
  void TearDown() override {
    // conn_ is empty when an earlier ASSERT in SetUp ended the setup, hence the check. Teardown
    // closes the connection first, then stops the peer, then stops the daemon.
    if (conn_) conn_->close();
    peer_.reset();
    bus_.reset();
  }

  // Every call built here goes to the peer's unique name on /org/qel/test under kIface, with an
  // empty argument list by default.
  Call To(std::string member, std::vector<Value> args = {}) {
    return Call{peer_->uniqueName(), "/org/qel/test", kIface, std::move(member), std::move(args)};
  }

  std::unique_ptr<BusDaemon> bus_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::atomic<ScriptedPeer*> self_{nullptr};
  std::shared_ptr<Connection> conn_;
};

// Two connections opened on the same address get distinct unique names, each beginning with ':'.
// The daemon's ListNames reply contains both names.
TEST_F(DbusTest, PrivateConnectionHasItsOwnUniqueName) {
  std::string name = conn_->uniqueName();
  EXPECT_EQ(name[0], ':');
  auto other = Connection::open(Context::background(), bus_->address());
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->uniqueName(), name);
  auto names = conn_->call(Context::background(), Call{"org.freedesktop.DBus",
                                                       "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus",
                                                       "ListNames",
                                                       {}});
  ASSERT_TRUE(names.ok()) << names.error().text();
  // single("as") takes the reply's one argument when its signature is as, and readStrings turns it
  // into a list of strings.
  auto list = readStrings(*names->single("as"));
  ASSERT_TRUE(list.ok());
  std::set<std::string> set(list->begin(), list->end());
  EXPECT_TRUE(set.count(name));
  EXPECT_TRUE(set.count((*other)->uniqueName()));
}

TEST_F(DbusTest, EveryTypeTravelsBothWays) {
  // Covers each basic type at its extremes, strings with non-ASCII text and quotes, empty and
  // non-empty typed arrays, dicts and nested variants. INT32_MIN is written as -2147483647 - 1 so
  // that no literal is out of int range before negation.
  std::vector<Value> args = {
      Value::boolean(true),
      Value::byte(200),
      Value::int16(-5),
      Value::uint16(65535),
      Value::int32(-2147483647 - 1),
      Value::uint32(4294967295u),
      Value::int64(-1),
      Value::uint64(18446744073709551615ull),
      Value::f64(0.5),
      Value::string("héllo \"world\""),
      Value::objectPath("/org/a11y/atspi/accessible/root"),
      Value::signatureValue("a{sv}"),
      Value::structure({Value::string(":1.7"), Value::objectPath("/a/b")}),
      Value::array("(so)", {}),
      Value::array("(so)", {Value::structure({Value::string(""), Value::objectPath("/")})}),
      Value::vardict({{"k", Value::uint32(3)}, {"nested", Value::variant(Value::string("x"))}}),
      Value::dict("s", "s", {{Value::string("a"), Value::string("b")}}),
      Value::array("u", {Value::uint32(1), Value::uint32(2)}),
      Value::variant(Value::array("s", {})),
  };
  auto body = conn_->call(Context::background(), To("Echo", args));
  ASSERT_TRUE(body.ok()) << body.error().text();
  // The echoed body must have the same argument count, and every argument must compare equal. A
  // mismatch reports its index and signature.
  ASSERT_EQ(body->args.size(), args.size());
  for (size_t i = 0; i < args.size(); i++) {
    EXPECT_EQ(body->args[i], args[i]) << "argument " << i << " " << args[i].signature();
  }
  // Index 12 is the (so) structure, 14 the one-element a(so), 15 the vardict, 16 the a{ss} and 17
  // the au. Each index is read back through its typed reader.
  EXPECT_EQ(readRef(body->args[12])->path, "/a/b");
  EXPECT_EQ(readRefs(body->args[14])->size(), 1u);
  auto dict = readVardict(body->args[15]);
  ASSERT_TRUE(dict.ok());
  EXPECT_EQ(dict->at("k").asUint32(), 3u);
  EXPECT_EQ(dict->at("nested").signature(), "v");
  // readStrdict yields ordered pairs, so at(0).second is the value of the first entry, "b".
  EXPECT_EQ(readStrdict(body->args[16])->at(0).second, "b");
  EXPECT_EQ(readUint32s(body->args[17])->at(1), 2u);
}

// Wrong always returns one string. Every typed reader other than readString must refuse it, and
// the error text names both the value's type and the wanted type.
TEST_F(DbusTest, RepliesOfTheWrongTypeAreErrors) {
  auto body = conn_->call(Context::background(), To("Wrong"));
  ASSERT_TRUE(body.ok());
  const Value& v = body->args.at(0);
  struct Case {
    const char* want;
    Error err;
  };
  Case cases[] = {
      {"(so)", readRef(v).error()},
      {"a(so)", readRefs(v).error()},
      {"a{sv}", readVardict(v).error()},
      {"a{ss}", readStrdict(v).error()},
      {"a(sss)", readStringTriples(v).error()},
      {"au", readUint32s(v).error()},
      {"as", readStrings(v).error()},
      {"o", readObjectPath(v).error()},
      {"v", readVariant(v).error()},
      {"b", readBool(v).error()},
      {"i", readInt32(v).error()},
      {"(iiii)", readInt32Quad(v).error()},
  };
  for (const auto& c : cases) {
    // For example, the (so) case must read exactly "D-Bus value has type s, want (so)".
    EXPECT_EQ(c.err.text(), std::string("D-Bus value has type s, want ") + c.want);
  }
  // single checks the signature of the whole reply and quotes both the actual and the wanted
  // signature.
  EXPECT_EQ(body->single("as").error().text(), "D-Bus reply has signature \"s\", want \"as\"");
  EXPECT_EQ(readString(v).value(), "not what you wanted");
  // A builder given items of another type than announced yields a tree the readers refuse.
  Value lying = Value::array("(so)", {Value::string("x")});
  // The array claims an element type of (so) but holds a string, so readRefs checks the items
  // themselves and does not trust the declared type.
  EXPECT_FALSE(readRefs(lying).ok());
  EXPECT_FALSE(readVardict(Value::array("{sv}", {Value::int32(1)})).ok());
}

TEST_F(DbusTest, ErrorRepliesCarryTheirName) {
  auto body = conn_->call(Context::background(), To("Fail"));
  ASSERT_FALSE(body.ok());
  // The error text is the remote message alone, and the D-Bus error name is kept separately in a
  // RemoteError payload.
  EXPECT_EQ(body.error().text(), "it failed");
  const RemoteError* re = body.error().payload<RemoteError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->name, "org.qel.Error.Test");
  // No connection holds this unique name, so the daemon answers with ServiceUnknown on the peer's
  // behalf.
  auto unknown = conn_->call(Context::background(), Call{":1.9999", "/", kIface, "Echo", {}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().payload<RemoteError>()->name,
            "org.freedesktop.DBus.Error.ServiceUnknown");
}

// An invalid object path in the header or in an argument must fail while the message is being
// built. The peer's call count staying at 0 shows that nothing reached the bus.
TEST_F(DbusTest, CallsThatCannotBeBuiltFailWithoutSending) {
  auto badPath = conn_->call(Context::background(),
                             Call{peer_->uniqueName(), "not a path", kIface, "Echo", {}});
  EXPECT_FALSE(badPath.ok());
  auto badArg = conn_->call(Context::background(), To("Echo", {Value::objectPath("no//slashes/")}));
  EXPECT_FALSE(badArg.ok());
  EXPECT_EQ(peer_->calls(), 0);
  // The connection is still good.
  EXPECT_TRUE(conn_->call(Context::background(), To("Echo")).ok());
}

TEST_F(DbusTest, AnUnansweredCallEndsWithItsContext) {
  // withCancel returns a child context together with the function that cancels it.
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, c = cancel] {
    // Cancel only once the peer holds the call.
    while (peer_->calls() == 0) std::this_thread::yield();
    c();
  });
  // This call blocks until the canceller fires, and its error must match the canceled sentinel by
  // identity.
  auto body = conn_->call(ctx, To("Never"));
  canceller.join();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is(Context::canceled()));
  // A 50 ms deadline on a second unanswered call ends it with deadlineExceeded. The Echo afterward
  // shows that abandoned calls do not block the connection.
  auto [dctx, dcancel] = withTimeout(Context::background(), std::chrono::milliseconds(50));
  auto late = conn_->call(dctx, To("Never"));
  EXPECT_TRUE(late.error().is(Context::deadlineExceeded()));
  // Other calls go on meanwhile.
  EXPECT_TRUE(conn_->call(Context::background(), To("Echo")).ok());
}

TEST_F(DbusTest, ManyCallsInFlightFromManyThreadsMatchTheirReplies) {
  // send returns a Pending right away, so all 200 calls from a thread are outstanding before the
  // first wait.
  auto worker = [&](int base) {
    std::vector<Pending> pending;
    for (int i = 0; i < 200; i++)
      pending.push_back(conn_->send(To("Echo", {Value::int32(base + i)})));
    for (int i = 0; i < 200; i++) {
      auto body = pending[i].wait(Context::background());
      ASSERT_TRUE(body.ok()) << body.error().text();
      ASSERT_EQ(body->args.at(0).asInt32(), base + i);
    }
  };
  std::vector<std::thread> threads;
  // Bases 0, 1000, 2000 and 3000 keep every echoed value unique. For example, thread 2's sixth
  // call must get back exactly 2005, which proves each reply was matched to its own call.
  for (int t = 0; t < 4; t++) threads.emplace_back(worker, t * 1000);
  for (auto& t : threads) t.join();
}

TEST_F(DbusTest, Properties) {
  auto ctx = Context::background();
  // getProperty returns the content of the reply's variant, here the string "peer".
  auto name = conn_->getProperty(ctx, peer_->uniqueName(), "/o", "org.qel.X", "Name");
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_EQ(*name->asString(), "peer");
  EXPECT_FALSE(conn_->getProperty(ctx, peer_->uniqueName(), "/o", "org.qel.X", "Bad").ok());
  auto missing = conn_->getProperty(ctx, peer_->uniqueName(), "/o", "org.qel.X", "Nope");
  EXPECT_EQ(missing.error().text(), "no property Nope");
  // getAll returns the a{sv} reply as a map from name to value.
  auto all = conn_->getAll(ctx, peer_->uniqueName(), "/o", "org.qel.X");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->at("Count").asInt32(), 7);
  EXPECT_EQ(*all->at("Name").asString(), "peer");
  EXPECT_FALSE(conn_->getAll(ctx, peer_->uniqueName(), "/o", "org.qel.Bad").ok());
  // setProperty returns an Error that converts to false on success. A non-double value is refused
  // by the peer, and the remote message becomes the error text.
  EXPECT_FALSE(
      conn_->setProperty(ctx, peer_->uniqueName(), "/o", "org.qel.X", "V", Value::f64(42)));
  EXPECT_EQ(
      conn_->setProperty(ctx, peer_->uniqueName(), "/o", "org.qel.X", "V", Value::string("42"))
          .text(),
      "want a double");
}

TEST_F(DbusTest, SignalsReachSubscribersUpToTheirCapacity) {
  auto ctx = Context::background();
  // Without this match rule, the daemon would not route the peer's broadcast Tick signals to this
  // connection.
  ASSERT_TRUE(conn_
                  ->call(ctx, Call{"org.freedesktop.DBus",
                                   "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus",
                                   "AddMatch",
                                   {Value::string("type='signal',interface='org.qel.Test'")}})
                  .ok());
  // The argument is the number of signals a subscription buffers. A subscription that is destroyed
  // immediately must not disturb the others.
  auto wide = conn_->subscribe(100);
  auto narrow = conn_->subscribe(3);
  { auto gone = conn_->subscribe(100); }
  ASSERT_TRUE(conn_->call(ctx, To("Emit", {Value::uint32(10)})).ok());
  // The reply comes after the signals on the same connection, so all ten have been delivered.
  for (uint32_t i = 0; i < 10; i++) {
    auto s = wide.next(ctx);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->member, "Tick");
    EXPECT_EQ(s->interface, kIface);
    EXPECT_EQ(s->path, "/org/qel/test");
    EXPECT_EQ(s->sender, peer_->uniqueName());
    EXPECT_EQ(s->body.args.at(0).asUint32(), i);
  }
  EXPECT_EQ(wide.dropped(), 0u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(narrow.next(ctx)->body.args.at(0).asUint32(), i);
  // Ten signals were emitted and narrow buffers three, so it keeps the earliest three (0, 1, 2)
  // and counts 10 - 3 = 7 as dropped.
  EXPECT_EQ(narrow.dropped(), 7u);
  auto [dctx, dcancel] = withTimeout(ctx, std::chrono::milliseconds(20));
  // With narrow drained and no further signals coming, next can only end when the 20 ms deadline
  // expires.
  EXPECT_TRUE(narrow.next(dctx).error().is(Context::deadlineExceeded()));
}

TEST_F(DbusTest, CloseFailsOutstandingCallsAndLaterOnes) {
  Pending p = conn_->send(To("Never"));
  auto sub = conn_->subscribe(4);
  while (peer_->calls() == 0) std::this_thread::yield();
  conn_->close();
  auto r = p.wait(Context::background());
  // The call that was still waiting when the connection closed fails with the connection-closed
  // text, and so does every later call.
  EXPECT_EQ(r.error().text(), "dbus: connection closed");
  EXPECT_EQ(conn_->call(Context::background(), To("Echo")).error().text(),
            "dbus: connection closed");
  // Signals that arrived before the close (the daemon's NameAcquired) are still handed out.
  Result<Signal> s = sub.next(Context::background());
  // At most four more reads (the subscription's capacity) drain whatever was buffered, so the loop
  // ends on the close error.
  for (int i = 0; s.ok() && i < 4; i++) s = sub.next(Context::background());
  EXPECT_EQ(s.error().text(), "dbus: connection closed");
  // Closing again is allowed, and TearDown closes the connection once more.
  conn_->close();
}

TEST_F(DbusTest, ALostBusFailsCallsAndTheProcessGoesOn) {
  Pending p = conn_->send(To("Never"));
  while (peer_->calls() == 0) std::this_thread::yield();
  // Killing the daemon while a call is outstanding must fail that call.
  bus_->kill();
  auto r = p.wait(Context::background());
  EXPECT_FALSE(r.ok());
  // Once the loss has been seen, every call fails at once.
  while (!conn_->broken()) std::this_thread::yield();
  EXPECT_FALSE(conn_->call(Context::background(), To("Echo")).ok());
}

TEST(DbusOpen, UnreachableAndInvalidAddresses) {
  auto dir = std::filesystem::temp_directory_path() / "qel-no-such-bus";
  // A socket path inside a directory that does not exist cannot be reached, so the error carries
  // OpenStep::kConnect as the step that failed.
  auto missing = Connection::open(Context::background(), "unix:path=" + dir.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error().payload<OpenStep>(), OpenStep::kConnect);
  EXPECT_FALSE(Connection::open(Context::background(), "").ok());
  EXPECT_FALSE(Connection::open(Context::background(), "nonsense").ok());
}

TEST(DbusOpen, AListenerThatNeverAuthenticatesEndsWithTheContext) {
  char tmpl[] = "/tmp/qel-mute-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/bus";
  // This socket listens but never speaks the authentication handshake. The open can end only
  // through its 100 ms deadline, and the error reports kAuthenticate as the failing step.
  auto listener = listenUnix(path);
  ASSERT_TRUE(listener.ok());
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(100));
  auto c = Connection::open(ctx, "unix:path=" + path);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(*c.error().payload<OpenStep>(), OpenStep::kAuthenticate);
  std::filesystem::remove_all(tmpl);
}

TEST(DbusSession, TheSharedConnectionIsOpenedOnceAndKept) {
  auto bus = BusDaemon::Start();
  ASSERT_TRUE(bus);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  auto a = Connection::session(Context::background());
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto b = Connection::session(Context::background());
  ASSERT_TRUE(b.ok());
  // Both calls return the same shared Connection object. openSession opens a private connection
  // with its own unique name.
  EXPECT_EQ(a->get(), b->get());
  auto priv = Connection::openSession(Context::background());
  ASSERT_TRUE(priv.ok());
  EXPECT_NE((*priv)->uniqueName(), (*a)->uniqueName());
  (*a)->close();
  // A closed shared connection is replaced on the next use.
  auto c = Connection::session(Context::background());
  ASSERT_TRUE(c.ok());
  // After the shared connection is closed, session returns a different object.
  EXPECT_NE(c->get(), a->get());
  (*c)->close();
}

}  // namespace
}  // namespace qel::dbus
