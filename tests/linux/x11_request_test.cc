// The request layer against a scripted server: framing, sequence numbers across the wrap,
// replies matched to requests past stale errors and events, the caches, lying reply lengths,
// interrupted waits and the extension set-up.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn_test_seam.h"
#include "fake_x_server.h"
#include "x11/conn.h"

namespace qel::x11 {
namespace {

using fake::FakeXServer;
using fake::kWait;
using fake::le32s;
using fake::Packet;
using fake::Peer;
using fake::SeenRequest;

// GetInputFocus is the request whose reply these cases script, since inputFocusLocked reads the
// focus window from reply byte 8: a reply with 0x1234 there gives focus 0x1234.
constexpr uint8_t kGetInputFocus = 43;
// SetInputFocus has no reply, so an error it causes only shows up while a later reply is being
// awaited.
constexpr uint8_t kSetInputFocus = 42;

// Each case gets a fresh Conn on the fake's client end and a context bounded by kWait, so a read
// that never gets its answer fails instead of hanging.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_unique<Conn>(server_.clientEnd());
    auto [ctx, cancel] = withTimeout(Context::background(), kWait);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    // The client end is closed first, so the fake's loop meets end of stream before it is stopped;
    // the context's timer is released last.
    conn_->close();
    server_.stop();
    cancel_();
  }

  // Hangs up and waits for the fake to see it: every request the client wrote is then in the
  // fake's record, so counting them shows what was not sent.
  std::vector<SeenRequest> finish() {
    // Closing is what lets the fake's loop end; join waits for it, so requests() holds every
    // request written and nothing more arrives after it is read.
    conn_->close();
    server_.join();
    return server_.requests();
  }

  // A connection whose set-up said `setup`, in place of the blank one; before `serve`.
  void reconnect(SetupReply setup) {
    // This must run before serve, because serve sets the starting sequence on whatever conn_ holds
    // at that moment.
    conn_->close();
    conn_ = std::make_unique<Conn>(server_.clientEnd(), std::move(setup));
  }

  // Serves each request with `answer`, the fake's counter starting after `lastSeq`.
  void serve(std::function<std::string(const SeenRequest&)> answer, uint16_t lastSeq = 0) {
    // Both ends start from lastSeq: the Conn's next request gets lastSeq + 1 and the fake counts
    // the same way, so replies built from r.seq match. With 65534, the first two requests are
    // 65535 and 0.
    ConnTestSeam::startSequenceAt(*conn_, lastSeq);
    server_.start([a = std::move(answer), lastSeq](Peer& p) {
      p.setLastSeq(lastSeq);
      p.serve(a);
    });
  }

  FakeXServer server_;
  std::unique_ptr<Conn> conn_;
  Context ctx_ = Context::background();
  CancelFn cancel_;
};

// Names parameterised cases after their `name` field.
struct ByName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& param) const {
    // The case name becomes the test name, so names here are single words with no spaces.
    return param.param.name;
  }
};

std::string noAnswer(const SeenRequest&) {
  // An empty answer: the fake sends nothing back, for cases that only write or that never reach
  // the wire.
  return {};
}

// ---- framing ----

TEST_F(RequestTest, UnalignedBodyIsRefusedAndSendsNothing) {
  serve(noAnswer);
  Lock lock(*conn_, ctx_);
  // Each of these sizes leaves a remainder when divided by four; the refusal comes before a
  // sequence number is taken, so seq() stays 0.
  for (size_t n : {1, 2, 3, 5, 6, 7}) {
    Result<uint16_t> s = conn_->writeRequest(98, 0, std::string(n, 'x'));
    EXPECT_EQ(s.error().text(),
              "x11: request body of " + std::to_string(n) + " bytes is not 4-byte aligned");
    EXPECT_EQ(conn_->seq(), 0);
  }
  Result<uint16_t> s = conn_->writeRequest(kGetInputFocus, 0, {});
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The first accepted request is numbered 1, and the fake's record shows it was the only one
  // written.
  EXPECT_EQ(*s, 1);
  std::vector<SeenRequest> seen = finish();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].opcode, kGetInputFocus);
}

TEST_F(RequestTest, LengthFieldCountsTheHeader) {
  serve(noAnswer);
  Lock lock(*conn_, ctx_);
  const std::vector<size_t> sizes = {0, 4, 8, 400};
  for (size_t n : sizes) {
    Result<uint16_t> s = conn_->writeRequest(20, 7, std::string(n, 'b'));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  std::vector<SeenRequest> seen = finish();
  ASSERT_EQ(seen.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(seen[i].opcode, 20);
    EXPECT_EQ(seen[i].data, 7);
    // The length counts 4-byte units including the 4-byte header: a 400-byte body gives 101, an
    // empty body gives 1.
    EXPECT_EQ(seen[i].length, (sizes[i] + 4) / 4);
    EXPECT_EQ(seen[i].body(), std::string(sizes[i], 'b'));
  }
  // Opcode 20 (0x14), data byte 7, then the length 1 as a little-endian 16-bit value.
  EXPECT_EQ(seen[0].raw, std::string("\x14\x07\x01\x00", 4));
}

TEST_F(RequestTest, BodyBeyondTheLengthFieldIsRefused) {
  serve(noAnswer);
  Lock lock(*conn_, ctx_);
  // 262140 body bytes plus the header would need 65536 units, one past what the 16-bit length
  // field holds; 262136 bytes is the largest body, giving exactly 0xFFFF.
  Result<uint16_t> s = conn_->writeRequest(18, 0, std::string(0xFFFF * 4, 'x'));
  EXPECT_EQ(s.error().text(), "x11: request body of 262140 bytes exceeds the protocol limit");
  EXPECT_EQ(conn_->seq(), 0);
  s = conn_->writeRequest(18, 0, std::string(0xFFFF * 4 - 4, 'x'));
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::vector<SeenRequest> seen = finish();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].length, 0xFFFF);
}

TEST_F(RequestTest, SequenceWrapsAfter65535Requests) {
  serve(noAnswer);
  Lock lock(*conn_, ctx_);
  constexpr uint8_t kNoOperation = 127;
  // Requests 1 to 65535 take the numbers 1 to 65535; the next one wraps to 0, and all 65536 reach
  // the fake.
  for (int i = 1; i <= 65535; ++i) {
    Result<uint16_t> s = conn_->writeRequest(kNoOperation, 0, {});
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_EQ(*s, i);
  }
  Result<uint16_t> s = conn_->writeRequest(kNoOperation, 0, {});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*s, 0);
  std::vector<SeenRequest> seen = finish();
  ASSERT_EQ(seen.size(), 65536u);
  EXPECT_EQ(seen.back().seq, 0);
}

TEST_F(RequestTest, SequenceWrapsToZero) {
  // Counting starts at 65534, so the SetInputFocus is 65535 and the GetInputFocus inside
  // inputFocusLocked is 0. The error for 65535 must be read as belonging to an earlier request,
  // not a later one.
  serve(
      [](const SeenRequest& r) -> std::string {
        if (r.opcode != kGetInputFocus) return {};
        // The SetInputFocus at 65535 failed; its error comes first.
        return Packet::error(3, 65535).bytes() + Packet::reply(r.seq).u32(8, 0x1234).bytes();
      },
      65534);
  Lock lock(*conn_, ctx_);
  // Data byte 2 is the revert-to value; the body is the focus window 5 and time 0.
  Result<uint16_t> s = conn_->writeRequest(kSetInputFocus, 2, le32s({5, 0}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, 65535);
  Result<uint32_t> focus = conn_->inputFocusLocked();
  ASSERT_TRUE(focus.ok()) << focus.error().text();
  EXPECT_EQ(*focus, 0x1234u);
  // The counter now stands at 0 after the wrap, and the next request continues with 1.
  EXPECT_EQ(conn_->seq(), 0);
  s = conn_->writeRequest(kSetInputFocus, 2, le32s({5, 0}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, 1);
}

// ---- collecting errors of requests without replies ----

enum class Kind { kError, kEvent, kReply };

// One packet the fake puts ahead of the reply that ends a sync.
struct Sent {
  Kind kind = Kind::kError;
  uint8_t code = 0;  // error code, or event type
  // Offset from the batch's first request: -1 is the request just before the batch, 0 to 2 are the
  // batch itself.
  int rel = 0;       // sequence number relative to the batch's first request
};

std::string packetOf(const Sent& s, uint16_t seq) {
  switch (s.kind) {
    case Kind::kError:
      return Packet::error(s.code, seq).bytes();
    case Kind::kEvent:
      // Events are always 32 bytes; bytes 4-7 set to 0xFFFFFFFF would wreck the framing of any
      // reader that took them for a reply length.
      return Packet::event(s.code, seq).length(0xFFFFFFFF).bytes();
    case Kind::kReply:
      break;
  }
  // A reply that an earlier exchange left unread, with extra data to pass over.
  return Packet::reply(seq).u32(8, 0xbad).extra("left over").bytes();
}

struct SyncCase {
  std::string name;
  uint16_t before;                              // the connection's seq before the batch
  std::vector<Sent> ahead;                      // sent ahead of the GetInputFocus reply
  // nullopt means syncSince must return no error.
  std::optional<std::pair<uint8_t, int>> want;  // error code and relative seq
};

class SyncSinceTest : public RequestTest, public ::testing::WithParamInterface<SyncCase> {};

// A batch of three SetInputFocus requests, then syncSince from the first of them, then one
// more request to show that the stream is still framed.
TEST_P(SyncSinceTest, FindsTheBatchError) {
  const SyncCase& c = GetParam();
  // start is the first batch request's number; rel adds offsets with 16-bit wrap, so with before
  // 65534, start is 65535 and rel(1) is 0.
  const uint16_t start = static_cast<uint16_t>(c.before + 1);
  auto rel = [start](int r) { return static_cast<uint16_t>(start + r); };
  serve(
      [&c, rel, synced = false](const SeenRequest& r) mutable -> std::string {
        if (r.opcode != kGetInputFocus) return {};
        if (synced) return Packet::reply(r.seq).u32(8, 0xf00d).bytes();
        synced = true;
        std::string out;
        for (const Sent& s : c.ahead) out += packetOf(s, rel(s.rel));
        return out + Packet::reply(r.seq).bytes();
      },
      c.before);
  Lock lock(*conn_, ctx_);
  for (int i = 0; i < 3; ++i) {
    // Each SetInputFocus takes the next number: start, start + 1, start + 2.
    ASSERT_FALSE(conn_->setInputFocusLocked(0x400001));
    EXPECT_EQ(conn_->seq(), rel(i));
  }
  // Errors numbered before start, events and stale replies are passed over; an error for a batch
  // request comes back as an X11Error with its code and number.
  Error err = conn_->syncSince(start);
  if (c.want) {
    const X11Error* x = asX11Error(err);
    ASSERT_NE(x, nullptr) << err.text();
    EXPECT_EQ(x->code, c.want->first);
    EXPECT_EQ(x->seq, rel(c.want->second));
  } else {
    EXPECT_FALSE(err) << err.text();
  }
  // The GetInputFocus reply that an early return left behind is passed over.
  Result<uint32_t> focus = conn_->inputFocusLocked();
  // Whether syncSince stopped at an error or read its own reply, the next exchange must still find
  // its own reply, 0xf00d.
  ASSERT_TRUE(focus.ok()) << focus.error().text();
  EXPECT_EQ(*focus, 0xf00du);
}

// The wrap cases: before 65533 puts the batch at 65534, 65535, 0 with a stale error at 65533;
// before 65535 puts the batch at 0, and the stale error at 65535 must not count even though it is
// the larger number.
INSTANTIATE_TEST_SUITE_P(
    Batches, SyncSinceTest,
    ::testing::Values(
        SyncCase{"NoErrors", 100, {}, std::nullopt},
        SyncCase{"StaleErrorAndEventOnly",
                 100,
                 {{Kind::kError, 3, -1}, {Kind::kEvent, 34, 0}},
                 std::nullopt},
        SyncCase{"StaleReplyIsNotTheSyncReply",
                 100,
                 {{Kind::kReply, 0, -1}, {Kind::kError, 8, 1}},
                 std::pair<uint8_t, int>{8, 1}},
        SyncCase{"ErrorOfFirstRequest", 100, {{Kind::kError, 8, 0}}, std::pair<uint8_t, int>{8, 0}},
        SyncCase{"StaleErrorEventThenBatchError",
                 100,
                 {{Kind::kError, 3, -1}, {Kind::kEvent, 22, 1}, {Kind::kError, 8, 2}},
                 std::pair<uint8_t, int>{8, 2}},
        SyncCase{"StartJustBelowWrapErrorJustAfter",
                 65533,
                 {{Kind::kError, 3, -1}, {Kind::kError, 8, 2}},
                 std::pair<uint8_t, int>{8, 2}},
        SyncCase{"StartAt65535ErrorAt0",
                 65534,
                 {{Kind::kReply, 0, -1}, {Kind::kError, 2, 1}},
                 std::pair<uint8_t, int>{2, 1}},
        SyncCase{"StartAt0StaleErrorAt65535", 65535, {{Kind::kError, 3, -1}}, std::nullopt}),
    ByName());

// ---- reading replies ----

TEST_F(RequestTest, StaleErrorOfEarlierRequestIsPassedOver) {
  serve([](const SeenRequest& r) -> std::string {
    if (r.opcode != kGetInputFocus) return {};
    // An error for the request before this one arrives first and must not be taken as this
    // request's failure.
    return Packet::error(3, static_cast<uint16_t>(r.seq - 1)).bytes() +
           Packet::reply(r.seq).u32(8, 0x600003).bytes();
  });
  Lock lock(*conn_, ctx_);
  // SetInputFocus waits for nothing; an Error that tests false means the write went out.
  ASSERT_FALSE(conn_->setInputFocusLocked(0x600001));
  Result<uint32_t> focus = conn_->inputFocusLocked();
  ASSERT_TRUE(focus.ok()) << focus.error().text();
  EXPECT_EQ(*focus, 0x600003u);
}

// A large reply read in pieces: events and a stale error ahead of it are passed over, its
// extra data arrives where the caller asks in the sizes it asks for, and what the caller
// leaves unread is passed over by the next read, which gets its own reply.
TEST_F(RequestTest, StreamedReplyIsReadInPiecesAndTheRestPassedOver) {
  std::string extra;
  // 100000 bytes of a repeating a-z pattern, so any byte read from the wrong place shows in the
  // comparison.
  for (int i = 0; i < 100000; ++i) extra.push_back(static_cast<char>('a' + i % 26));
  serve([&extra](const SeenRequest& r) -> std::string {
    if (r.opcode != kGetInputFocus) return {};
    // Only request 1 gets the large reply, after an event and an error for request 0.
    if (r.seq == 1) {
      return Packet::event(34, 1).bytes() + Packet::error(3, 0).bytes() +
             Packet::reply(1).u32(8, 0xAAAA).extra(extra).bytes();
    }
    return Packet::reply(r.seq).u32(8, 0x600003).bytes();
  });
  Lock lock(*conn_, ctx_);
  Result<uint16_t> seq = conn_->writeRequest(kGetInputFocus, 0, {});
  ASSERT_TRUE(seq.ok());
  // readReplyHead returns only the 32-byte header and leaves the extra data unread, counted by
  // pendingBody.
  Result<Reply> head = conn_->readReplyHead(*seq);
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->u32(8), 0xAAAAu);
  EXPECT_EQ(head->size(), 32u);
  ASSERT_EQ(conn_->pendingBody(), extra.size());
  std::string got(60001, '\0');
  ASSERT_FALSE(conn_->readBody(got.data(), 1));
  // Two reads, of 1 and 60000 bytes, fill 60001 contiguous bytes in order; 39999 remain.
  ASSERT_FALSE(conn_->readBody(got.data() + 1, 60000));
  EXPECT_TRUE(got == extra.substr(0, 60001));
  EXPECT_EQ(conn_->pendingBody(), extra.size() - 60001);
  // Asking for more than remains is refused and names both counts.
  EXPECT_EQ(conn_->readBody(got.data(), extra.size()).text(),
            "x11: 100000 bytes asked of a reply with 39999 left");
  // The next exchange skips the 39999 unread bytes before finding its own reply, and nothing is
  // left pending afterwards.
  Result<uint32_t> focus = conn_->inputFocusLocked();
  ASSERT_TRUE(focus.ok()) << focus.error().text();
  EXPECT_EQ(*focus, 0x600003u);
  EXPECT_EQ(conn_->pendingBody(), 0u);
}

TEST_F(RequestTest, EventsBeforeAReplyArePassedOver) {
  // Each case: what arrives ahead of the reply to request `seq`.
  const std::vector<std::pair<std::string, std::function<std::string(uint16_t)>>> cases = {
      {"MappingNotify whose bytes 4-7 look like a huge length",
       [](uint16_t seq) { return Packet::event(34, seq).length(0xFFFFFFFF).bytes(); }},
      {"KeyPress with a plausible length",
       [](uint16_t seq) { return Packet::event(2, seq).length(2).bytes(); }},
      {"sent ClientMessage",
       [](uint16_t seq) { return Packet::event(0x80 | 33, seq).length(0x7FFFFFFF).bytes(); }},
      {"event, stale error, event",
       [](uint16_t seq) {
         // An event, an error for the request before, and an event with type 255, each with a
         // length field that must be ignored.
         return Packet::event(34, seq).length(1).bytes() +
                Packet::error(3, static_cast<uint16_t>(seq - 1)).bytes() +
                Packet::event(255, seq).length(0xFFFFFFFF).bytes();
       }},
      {"events carrying later sequence numbers",
       [](uint16_t seq) {
         // Events numbered after the request are still passed over rather than taken as its
         // answer.
         return Packet::event(34, static_cast<uint16_t>(seq + 5)).bytes() +
                Packet::event(28, static_cast<uint16_t>(seq + 1)).length(3).bytes();
       }},
  };
  // before[i] prepares the packets ahead of request i + 1.
  std::vector<std::function<std::string(uint16_t)>> before;
  for (const auto& [name, f] : cases) before.push_back(f);
  serve([before](const SeenRequest& r) -> std::string {
    // Each reply carries seq * 0x100 and an extra tagged with its number, so a reply matched to
    // the wrong request shows.
    return before.at(r.seq - 1)(r.seq) + Packet::reply(r.seq)
                                             .u32(8, r.seq * 0x100u)
                                             .extra("extra-of-" + std::to_string(r.seq))
                                             .bytes();
  });
  Lock lock(*conn_, ctx_);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    Result<Reply> r = conn_->request(kGetInputFocus, 0, {});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->u8(0), 1);
    EXPECT_EQ(r->u32(8), (i + 1) * 0x100u);
    EXPECT_EQ(r->body().substr(0, 10), "extra-of-" + std::to_string(i + 1));
  }
}

// A request whose context ended before it started writes nothing: the connection and its count
// stay as they were, and the next caller's request goes through.
TEST_F(RequestTest, EndedContextSendsNothingAndKeepsTheConnection) {
  serve([](const SeenRequest& r) -> std::string {
    return Packet::reply(r.seq).u32(8, 0x4242).bytes();
  });
  auto [ended, cancel] = withCancel(Context::background());
  // The context is canceled before it is ever used.
  cancel();
  {
    Lock lock(*conn_, ended);
    Result<uint32_t> focus = conn_->inputFocusLocked();
    ASSERT_FALSE(focus.ok());
    // The failure is the context's own error, and seq() stays 0: no number was taken.
    EXPECT_EQ(focus.error().text(), ended.err().text());
    EXPECT_EQ(conn_->seq(), 0);
  }
  {
    Lock lock(*conn_, ctx_);
    Result<uint32_t> focus = conn_->inputFocusLocked();
    ASSERT_TRUE(focus.ok()) << focus.error().text();
    EXPECT_EQ(*focus, 0x4242u);
    // This request is numbered 1, not 2, which shows the canceled attempt wrote nothing; the
    // fake's record agrees.
    EXPECT_EQ(conn_->seq(), 1);
  }
  std::vector<SeenRequest> seen = finish();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].seq, 1);
}

// Reads that answer "nothing" for a refused request report a dead connection as an error, so
// a listing cut short is never taken for a shorter one.
TEST_F(RequestTest, TransportFailuresAreNotEmptyAnswers) {
  server_.start([](Peer& p) {
    // The fake takes one request and then hangs up, so every read after that hits a dead
    // connection.
    if (p.next()) p.hangUp();
  });
  Lock lock(*conn_, ctx_);
  // atomLocked gives 0 for an X error, so the dead connection has to come back as a failure that
  // is not an X11Error.
  Result<uint32_t> atom = conn_->atomLocked("_NET_CLIENT_LIST");
  EXPECT_FALSE(atom.ok());
  EXPECT_FALSE(asX11Error(atom.error()));
  // With a nonzero property atom, these calls cannot return their empty answer and must fail as
  // well.
  EXPECT_FALSE(conn_->property32Locked(1, 2).ok());
  EXPECT_FALSE(conn_->propertyBytesLocked(1, 2, 31, 1).ok());
}

TEST_F(RequestTest, AnswerToALaterRequestIsAnError) {
  serve([](const SeenRequest& r) -> std::string {
    // The reply carries the next request's number, one the client has not sent.
    return Packet::reply(static_cast<uint16_t>(r.seq + 1)).bytes();
  });
  Lock lock(*conn_, ctx_);
  Result<Reply> r = conn_->request(kGetInputFocus, 0, {});
  EXPECT_EQ(r.error().text(), "x11: answer to request 2 arrived while waiting for 1");
}

TEST(ErrorName, Table) {
  // Codes 1 to 17 have core names, 0 gives an empty name, and any other code is printed as "code
  // N".
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0, ""},          {1, "Request"},    {2, "Value"},
      {3, "Window"},    {4, "Pixmap"},     {5, "Atom"},
      {6, "Cursor"},    {7, "Font"},       {8, "Match"},
      {9, "Drawable"},  {10, "Access"},    {11, "Alloc"},
      {12, "Colormap"}, {13, "GContext"},  {14, "IDChoice"},
      {15, "Name"},     {16, "Length"},    {17, "Implementation"},
      {18, "code 18"},  {150, "code 150"}, {255, "code 255"},
  };
  // int{code} makes the trace print a number rather than a character.
  for (const auto& [code, name] : cases) EXPECT_EQ(errorName(code), name) << int{code};
}

TEST_F(RequestTest, ErrorPacketsNameTheirRequest) {
  serve(
      [](const SeenRequest& r) -> std::string {
        // Request 17 fails with Window (3), request 18 with 150; bytes 4-7 carry 0xdead.
        return Packet::error(r.seq == 17 ? 3 : 150, r.seq).u32(4, 0xdead).bytes();
      },
      16);
  Lock lock(*conn_, ctx_);
  const std::vector<std::pair<uint8_t, std::string>> want = {
      {3, "X11 error Window on request 17"}, {150, "X11 error code 150 on request 18"}};
  for (const auto& [code, text] : want) {
    Result<Reply> r = conn_->request(kGetInputFocus, 0, {});
    EXPECT_EQ(r.error().text(), text);
    const X11Error* x = asX11Error(r.error());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->code, code);
    // The error's number is the request just sent, since each request takes the counter forward.
    EXPECT_EQ(x->seq, conn_->seq());
  }
}

// ---- caches and properties ----

TEST_F(RequestTest, AtomIsInternedOnce) {
  serve([](const SeenRequest& r) -> std::string {
    std::string name = fake::nameOf(r);
    // BROKEN draws an Alloc error (11); NONE gets a reply whose atom field is 0.
    if (name == "BROKEN") return Packet::error(11, r.seq).bytes();
    if (name == "NONE") return Packet::reply(r.seq).bytes();
    return Packet::reply(r.seq).u32(8, 0x1f0).bytes();
  });
  Lock lock(*conn_, ctx_);
  EXPECT_EQ(conn_->atomLocked("_NET_WM_NAME").value(), 0x1f0u);
  // The second lookup comes from the cache: _NET_WM_NAME appears once among the four requests.
  EXPECT_EQ(conn_->atomLocked("_NET_WM_NAME").value(), 0x1f0u);
  // Failures give 0 and are not cached: each asks again.
  EXPECT_EQ(conn_->atomLocked("BROKEN").value(), 0u);
  EXPECT_EQ(conn_->atomLocked("BROKEN").value(), 0u);
  EXPECT_EQ(conn_->atomLocked("NONE").value(), 0u);
  std::vector<SeenRequest> seen = finish();
  // Four requests: one _NET_WM_NAME, two BROKEN (failures are asked again each time) and one NONE.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].opcode, 16);
  EXPECT_EQ(seen[0].data, 0);  // only-if-exists off: the atom is created when missing
  // InternAtom's body: the name length 12 as a 16-bit value, two unused bytes, then the 12-byte
  // name, already a multiple of four.
  EXPECT_EQ(seen[0].body(), std::string("\x0c\0\0\0_NET_WM_NAME", 16));
  EXPECT_EQ(fake::nameOf(seen[1]), "BROKEN");
  EXPECT_EQ(fake::nameOf(seen[2]), "BROKEN");
  EXPECT_EQ(fake::nameOf(seen[3]), "NONE");
}

TEST_F(RequestTest, ExtensionLookupIsCachedEvenWhenAbsent) {
  serve([](const SeenRequest& r) -> std::string {
    std::string name = fake::nameOf(r);
    if (name == "FAILING") return Packet::error(1, r.seq).bytes();
    if (name == "XTEST") return Packet::reply(r.seq).u8(8, 1).u8(9, 132).bytes();
    // An absent extension has byte 8 at 0; the 77 in the opcode byte must not be used.
    return Packet::reply(r.seq).u8(8, 0).u8(9, 77).bytes();  // absent: the opcode byte is noise
  });
  Lock lock(*conn_, ctx_);
  for (int i = 0; i < 2; ++i) {
    // The absent answer is cached: NOT-THERE is asked once although looked up twice.
    Result<uint8_t> op = conn_->queryExtensionLocked("NOT-THERE");
    ASSERT_TRUE(op.ok()) << op.error().text();
    EXPECT_EQ(*op, 0);
  }
  EXPECT_EQ(conn_->queryExtensionLocked("XTEST").value(), 132);
  EXPECT_EQ(conn_->queryExtensionLocked("XTEST").value(), 132);
  // FAILING is request 3, after NOT-THERE and XTEST; its error is not cached, so the second lookup
  // sends request 4.
  EXPECT_EQ(conn_->queryExtensionLocked("FAILING").error().text(),
            "X11 error Request on request 3");
  EXPECT_TRUE(conn_->queryExtensionLocked("FAILING").error());
  std::vector<SeenRequest> seen = finish();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].opcode, 98);
  // QueryExtension's body: length 9 as a 16-bit value, two unused bytes, the name, then three zero
  // bytes to reach 12.
  EXPECT_EQ(seen[0].body(), std::string("\x09\0\0\0NOT-THERE\0\0\0", 16));
  EXPECT_EQ(fake::nameOf(seen[1]), "XTEST");
  EXPECT_EQ(fake::nameOf(seen[2]), "FAILING");
  EXPECT_EQ(fake::nameOf(seen[3]), "FAILING");
}

TEST_F(RequestTest, PropertyOfAtomZeroSendsNothing) {
  // The counter starts at 41, so the error for property atom 0 is tagged with the current number
  // without taking a new one.
  serve(noAnswer, 41);
  Lock lock(*conn_, ctx_);
  Result<std::optional<Reply>> r = conn_->propertyLocked(0x400001, 0, 31, 1);
  EXPECT_EQ(r.error().text(), "X11 error Atom on request 41");
  const X11Error* x = asX11Error(r.error());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->code, 5);
  EXPECT_EQ(x->seq, 41);
  // The list and bytes forms turn that Atom error into an empty value instead of a failure.
  EXPECT_TRUE(conn_->property32Locked(0x400001, 0).value().empty());
  EXPECT_EQ(conn_->propertyBytesLocked(0x400001, 0, 31, 1).value(), "");
  EXPECT_EQ(conn_->seq(), 41);
  EXPECT_TRUE(finish().empty());
}

struct PropertyCase {
  std::string name;
  // The answer is built with sequence 0; the serving lambda overwrites bytes 2-3 with the real
  // number.
  std::string answer;  // the reply to GetProperty, built with seq 0 and patched
  std::vector<uint32_t> values;
};

// A GetProperty reply: format, value length (in format units) and the value bytes.
std::string propertyReply(uint8_t format, uint32_t count, std::string_view value) {
  // Byte 1 is the format, bytes 8-11 the type (31), bytes 16-19 the value length in format units.
  return Packet::reply(0).u8(1, format).u32(8, 31).u32(16, count).extra(value).bytes();
}

TEST_F(RequestTest, Property32Table) {
  // Only format 32 gives values; a count past the data gives only what arrived; an error gives an
  // empty list, not a failure.
  const std::vector<PropertyCase> cases = {
      {"format 32", propertyReply(32, 3, le32s({7, 8, 0xffffffff})), {7, 8, 0xffffffff}},
      {"format 8", propertyReply(8, 8, "abcdefgh"), {}},
      {"format 16", propertyReply(16, 2, le32s({0x00020001})), {}},
      {"absent (length 0)", propertyReply(0, 0, ""), {}},
      {"count beyond the data present", propertyReply(32, 5, le32s({1, 2})), {1, 2}},
      {"error", Packet::error(3, 0).bytes(), {}},
  };
  serve([cases](const SeenRequest& r) -> std::string {
    std::string out = cases.at(r.seq - 1).answer;
    // The sequence number goes into bytes 2-3, low byte first.
    out[2] = static_cast<char>(r.seq);
    out[3] = static_cast<char>(r.seq >> 8);
    return out;
  });
  Lock lock(*conn_, ctx_);
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conn_->property32Locked(0x400001, 0x123).value(), c.values);
  }
  std::vector<SeenRequest> seen = finish();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].opcode, 20);
  EXPECT_EQ(seen[0].data, 0);
  // GetProperty with data 0 (no delete): window, property, type 0, offset 0 and a length of 4096
  // units.
  EXPECT_EQ(seen[0].body(), le32s({0x400001, 0x123, 0, 0, 4096}));
}

TEST_F(RequestTest, PropertyBytes) {
  const std::vector<std::string> answers = {
      propertyReply(8, 5, "hello"),
      propertyReply(8, 9, "hi"),  // the length says more than arrived
      propertyReply(32, 1, le32s({1})),
  };
  serve([answers](const SeenRequest& r) -> std::string {
    std::string out = answers.at(r.seq - 1);
    // Only byte 2 is patched: the numbers here stay below 256, and byte 3 is already 0.
    out[2] = static_cast<char>(r.seq);
    return out;
  });
  Lock lock(*conn_, ctx_);
  EXPECT_EQ(conn_->propertyBytesLocked(1, 2, 31, 1024).value(), "hello");
  // The length claims nine bytes but two were sent; the result stops at the four bytes that
  // arrived.
  EXPECT_EQ(conn_->propertyBytesLocked(1, 2, 31, 1024).value(), std::string("hi\0\0", 4));
  // A format-32 property gives no bytes.
  EXPECT_EQ(conn_->propertyBytesLocked(1, 2, 31, 1024).value(), "");
}

// ---- a reply length no real server sends ----

struct HugeCase {
  std::string name;
  uint32_t units;
  // True: the huge reply is met by syncSince; false: by request's own read.
  bool inSync;  // met by syncSince rather than readReply
};

class HugeReplyTest : public RequestTest, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(HugeReplyTest, ClosesTheConnectionWithoutAllocating) {
  const HugeCase& c = GetParam();
  serve([&c](const SeenRequest& r) -> std::string {
    // A reply header claiming `units` 4-byte units of extra, followed by only 64 bytes.
    return Packet::reply(r.seq).length(c.units).bytes() + std::string(64, 'z');
  });
  // hblkhd counts bytes in mmap-backed blocks; a buffer the size of the claimed reply would raise
  // it far past the 64 MiB margin checked below.
  size_t mapped = mallinfo2().hblkhd;
  Lock lock(*conn_, ctx_);
  Error err = c.inSync ? conn_->syncSince(1) : conn_->request(kGetInputFocus, 0, {}).error();
  // The reported size is units * 4 + 32, done in 64 bits: for 0xFFFFFFFF that is 17179869212,
  // which 32 bits cannot hold.
  EXPECT_EQ(err.text(), "x11: reply of " + std::to_string(uint64_t{c.units} * 4 + 32) +
                            " bytes exceeds the limit");
  // An allocation of that size would have come from mmap and stayed in the read buffer.
  EXPECT_LT(mallinfo2().hblkhd, mapped + (size_t{64} << 20));
  // After the refusal the connection is closed, so any later write fails.
  EXPECT_EQ(conn_->writeRequest(kGetInputFocus, 0, {}).error().text(),
            "x11: the connection is closed");
  // The fake sees the hang-up without the test closing anything.
  server_.join();
  // Only the one request reached the fake before the client hung up.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// JustAboveLimit claims one unit past 256 MiB of extra data; Max is the largest length the field
// can hold.
INSTANTIATE_TEST_SUITE_P(Lengths, HugeReplyTest,
                         ::testing::Values(HugeCase{"JustAboveLimit", (256u << 20) / 4 + 1, false},
                                           HugeCase{"Max", 0xFFFFFFFF, false},
                                           HugeCase{"JustAboveLimitInSync", (256u << 20) / 4 + 1,
                                                    true}),
                         ByName());

// ---- an interrupted wait ----

struct CutCase {
  std::string name;
  // Bytes of the 48-byte first reply sent before the wait ends.
  size_t split;      // bytes of the first reply sent before the wait ends
  bool peerCancels;  // the fake cancels the wait; otherwise a deadline ends it
  bool rereadFirst;  // afterwards read the first reply again rather than only the second
};

class InterruptedWaitTest : public RequestTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(InterruptedWaitTest, StreamStaysFramed) {
  const CutCase& c = GetParam();
  // 32 bytes of header plus 16 of extra: 48 bytes.
  const std::string first =
      Packet::reply(1).u32(8, 0xAAAA).extra("abcdefghijklmnop").bytes();  // 48 bytes
  const std::string second = Packet::reply(2).u32(8, 0xBBBB).extra("0123").bytes();
  // The fake cancels waitCtx itself, or a 200 ms deadline ends the wait.
  auto [waitCtx, cancelWait] =
      c.peerCancels ? withCancel(Context::background())
                    : withTimeout(Context::background(), std::chrono::milliseconds(200));
  // Shared, so the fake never outlives what it touches even when an assertion returns early.
  auto halfSent = std::make_shared<std::promise<void>>();
  std::future<void> halfSentF = halfSent->get_future();
  // The fake's script: read request 1, send the first `split` bytes, maybe cancel, signal; then
  // read request 2 and send the rest of reply 1 followed by reply 2.
  server_.start([&c, first, second, halfSent, cancel = cancelWait](Peer& p) {
    // Each next() returning false means the client hung up, and the script stops there.
    if (!p.next()) return;
    p.send(first.substr(0, c.split));
    if (c.peerCancels) cancel();
    halfSent->set_value();
    if (!p.next()) return;
    p.send(first.substr(c.split) + second);
    p.recordUntilEof();
  });
  {
    Lock lock(*conn_, ctx_);
    // The write uses the long-lived context, so only the wait below is cut short.
    ASSERT_EQ(conn_->writeRequest(kGetInputFocus, 0, {}).value(), 1);
  }
  if (!c.peerCancels) {
    // The half is in the socket before the wait starts, so the client takes it in.
    ASSERT_EQ(halfSentF.wait_for(kWait), std::future_status::ready);
  }
  {
    Lock lock(*conn_, waitCtx);
    // The wait fails with the context's own message, while part of reply 1 may already be in the
    // client's buffer.
    Result<Reply> r = conn_->readReply(1);
    EXPECT_EQ(r.error().text(), c.peerCancels ? "context canceled" : "context deadline exceeded");
  }
  if (!c.peerCancels) {
    int pending = -1;
    // FIONREAD of 0 shows the client took in the partial bytes before giving up.
    ASSERT_EQ(::ioctl(conn_->fd(), FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0) << "the partial reply was not read before the wait ended";
  }
  // Releases waitCtx, whose deadline or cancel has already ended it.
  cancelWait();
  Lock lock(*conn_, ctx_);
  // The interrupted wait took no number: the next request is 2.
  ASSERT_EQ(conn_->writeRequest(kGetInputFocus, 0, {}).value(), 2);
  if (c.rereadFirst) {
    // Reply 1, part of it taken in during the cut wait, still comes back whole and equal to
    // `first`.
    Result<Reply> r1 = conn_->readReply(1);
    ASSERT_TRUE(r1.ok()) << r1.error().text();
    EXPECT_EQ(r1->raw(), first);
  }
  // Without the reread, reading reply 2 has to pass over what is left of reply 1 first.
  Result<Reply> r2 = conn_->readReply(2);
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  EXPECT_EQ(r2->raw(), second);
}

// Cuts at 1, 16 and 31 fall inside the header, 32 right after it, 33, 40 and 47 inside the extra
// data.
INSTANTIATE_TEST_SUITE_P(Splits, InterruptedWaitTest,
                         ::testing::Values(CutCase{"DeadlineInsideHeader", 16, false, false},
                                           CutCase{"DeadlineAfterHeader", 32, false, false},
                                           CutCase{"DeadlineInsideExtra", 40, false, false},
                                           CutCase{"DeadlineInsideExtraReread", 40, false, true},
                                           CutCase{"CancelAfterOneByte", 1, true, false},
                                           CutCase{"CancelInsideHeader", 31, true, false},
                                           CutCase{"CancelAfterHeader", 32, true, true},
                                           CutCase{"CancelInsideExtra", 33, true, false},
                                           CutCase{"CancelOneByteShort", 47, true, true}),
                         ByName());

// ---- the extension set-up ----

constexpr uint8_t kXTestOp = 132;
constexpr uint8_t kRandrOp = 140;

struct ExtCase {
  std::string name;
  // A major of -1 makes the server report XTEST as absent.
  int xtestMajor = -1;  // -1: the server lacks XTEST
  uint16_t xtestMinor = 0;
  bool xtestQueryFails = false;
  bool xtestVersionFails = false;
  // Likewise for RANDR.
  int64_t randrMajor = -1;  // -1: the server lacks RANDR
  uint32_t randrMinor = 0;
  bool randrVersionFails = false;
  uint8_t wantXTest = 0;
  uint8_t wantRandr = 0;
};

// Answers the set-up's requests as a server with the extensions of `c`; keycodes 8 to 10.
std::string answerSetup(const ExtCase& c, const SeenRequest& r) {
  switch (r.opcode) {
    // GetKeyboardMapping: byte 1 gives two keysyms per keycode, six keysyms for the keycodes 8 to
    // 10.
    case 101:
      return Packet::reply(r.seq)
          .u8(1, 2)
          .extra(le32s({0x61, 0x41, 0x62, 0x42, 0xff0d, 0}))
          .bytes();
    case 98: {
      std::string name = fake::nameOf(r);
      // Only the XTEST lookup can be made to fail; RANDR's lookup always answers.
      if (name == "XTEST" && c.xtestQueryFails) return Packet::error(1, r.seq).bytes();
      bool present =
          (name == "XTEST" && c.xtestMajor >= 0) || (name == "RANDR" && c.randrMajor >= 0);
      uint8_t op = name == "XTEST" ? kXTestOp : kRandrOp;
      return Packet::reply(r.seq).u8(8, present ? 1 : 0).u8(9, present ? op : 0).bytes();
    }
    // XTEST GetVersion: major in byte 1, minor as a 16-bit value at byte 8.
    case kXTestOp:
      if (c.xtestVersionFails) return Packet::error(1, r.seq).bytes();
      return Packet::reply(r.seq)
          .u8(1, static_cast<uint8_t>(c.xtestMajor))
          .u16(8, c.xtestMinor)
          .bytes();
    // RANDR QueryVersion: major and minor as 32-bit values at bytes 8 and 12.
    case kRandrOp:
      if (c.randrVersionFails) return Packet::error(1, r.seq).bytes();
      return Packet::reply(r.seq)
          .u32(8, static_cast<uint32_t>(c.randrMajor))
          .u32(12, c.randrMinor)
          .bytes();
    default:
      // Any request outside the set-up draws a Request error.
      return Packet::error(1, r.seq).bytes();
  }
}

class InitExtensionsTest : public RequestTest, public ::testing::WithParamInterface<ExtCase> {};

TEST_P(InitExtensionsTest, Opcodes) {
  const ExtCase& c = GetParam();
  SetupReply setup;
  setup.minKeycode = 8;
  setup.maxKeycode = 10;
  // Keycodes 8 to 10: three keycodes, the count sent in the keyboard mapping request.
  reconnect(setup);
  serve([&c](const SeenRequest& r) { return answerSetup(c, r); });
  {
    Lock lock(*conn_, ctx_);
    // Failed extension lookups or version requests do not fail the set-up; they only leave that
    // opcode at 0.
    Error err = conn_->initExtensionsLocked();
    EXPECT_FALSE(err) << err.text();
    const KeyboardMap& keys = conn_->keymapLocked();
    const Extensions& x = conn_->extensionsLocked();
    EXPECT_EQ(keys.width, 2);
    EXPECT_EQ(keys.keysyms, (std::vector<uint32_t>{0x61, 0x41, 0x62, 0x42, 0xff0d, 0}));
    EXPECT_EQ(x.xtestOpcode, c.wantXTest);
    EXPECT_EQ(x.randrOpcode, c.wantRandr);
    // Versions are checked only when the server answered the version request.
    if (c.xtestMajor >= 0 && !c.xtestQueryFails && !c.xtestVersionFails) {
      EXPECT_EQ(x.xtestMajor, c.xtestMajor);
      // The minor is kept in one byte: 0x0102 becomes 2.
      EXPECT_EQ(x.xtestMinor, static_cast<uint8_t>(c.xtestMinor));
    }
    if (c.randrMajor >= 0 && !c.randrVersionFails) {
      EXPECT_EQ(x.randrMajor, c.randrMajor);
      EXPECT_EQ(x.randrMinor, c.randrMinor);
    }
  }

  std::vector<SeenRequest> seen = finish();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].opcode, 101);
  // First keycode 8, count 3, then two unused bytes.
  EXPECT_EQ(seen[0].body(), std::string("\x08\x03\0\0", 4));
  for (const SeenRequest& r : seen) {
    if (r.opcode == kXTestOp) {
      EXPECT_EQ(r.data, 0);
      // XTEST GetVersion sends client version 2.2: major byte 2, an unused byte, minor 2 as a
      // 16-bit value.
      EXPECT_EQ(r.body(), std::string("\x02\0\x02\0", 4));
    }
    if (r.opcode == kRandrOp) {
      EXPECT_EQ(r.data, 0);
      // RANDR QueryVersion sends client version 1.4.
      EXPECT_EQ(r.body(), le32s({1, 4}));
    }
  }
}

// In these cases the XTEST opcode is kept for major 2 and dropped for 1.0; the RANDR opcode is
// kept for 1.2 and 1.5, dropped for 1.1 and 0.5; a failed lookup or version request leaves that
// opcode 0.
INSTANTIATE_TEST_SUITE_P(
    Servers, InitExtensionsTest,
    ::testing::Values(
        ExtCase{.name = "Xtest22Randr15",
                .xtestMajor = 2,
                .xtestMinor = 2,
                .randrMajor = 1,
                .randrMinor = 5,
                .wantXTest = kXTestOp,
                .wantRandr = kRandrOp},
        ExtCase{.name = "Xtest10",
                .xtestMajor = 1,
                .xtestMinor = 0,
                .randrMajor = 1,
                .randrMinor = 5,
                .wantRandr = kRandrOp},
        ExtCase{.name = "Xtest2MinorHighByteDropped",
                .xtestMajor = 2,
                .xtestMinor = 0x0102,
                .wantXTest = kXTestOp},
        ExtCase{.name = "Randr11",
                .xtestMajor = 2,
                .xtestMinor = 2,
                .randrMajor = 1,
                .randrMinor = 1,
                .wantXTest = kXTestOp},
        ExtCase{.name = "Randr12", .randrMajor = 1, .randrMinor = 2, .wantRandr = kRandrOp},
        ExtCase{.name = "Randr05", .randrMajor = 0, .randrMinor = 5}, ExtCase{.name = "BothAbsent"},
        ExtCase{.name = "XtestQueryFails",
                .xtestMajor = 2,
                .xtestMinor = 2,
                .xtestQueryFails = true,
                .randrMajor = 1,
                .randrMinor = 5,
                .wantRandr = kRandrOp},
        ExtCase{.name = "VersionRequestsFail",
                .xtestMajor = 2,
                .xtestMinor = 2,
                .xtestVersionFails = true,
                .randrMajor = 1,
                .randrMinor = 5,
                .randrVersionFails = true}),
    ByName());

TEST_F(RequestTest, KeyboardMapFailureFailsTheSetUp) {
  SetupReply setup;
  setup.minKeycode = 8;
  // Keycodes 8 to 255 give a count of 248, 0xf8 in the request body.
  setup.maxKeycode = 255;
  reconnect(setup);
  serve([](const SeenRequest& r) { return Packet::error(2, r.seq).bytes(); });
  {
    Lock lock(*conn_, ctx_);
    // A failed keyboard mapping is the set-up's error, reported for request 1.
    EXPECT_EQ(conn_->initExtensionsLocked().text(), "X11 error Value on request 1");
  }
  std::vector<SeenRequest> seen = finish();
  // The set-up stops at the keyboard map: nothing after it is sent.
  ASSERT_EQ(seen.size(), 1u);  // no extension is looked up
  EXPECT_EQ(seen[0].body(), std::string("\x08\xf8\0\0", 4));
}

}  // namespace
}  // namespace qel::x11
