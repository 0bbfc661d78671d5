/*
 * Exercises how an authenticated server connection dispatches each method to a FakeBackend and
 * checks the wire result, the permission gate and approval grants. DispatchTest opens one client
 * connection in SetUp and sends every call through it. replyText strips the request id so expected
 * strings can be fixed text. Grant tests sign with the fixture identity's secret, change fields
 * and re-sign, and read the server log to see which check refused. Several tests show an order:
 * the gate runs before params decode, clipboard write spends its grant before the gate, and
 * perform checks the gate before the grant.
 */
#include "contract/proof.h"
#include "foundation/format.h"
#include "server_fixture.h"

namespace qel::server::testing {
namespace {

using contract::ApprovalGrant;
using contract::Raw;
using contract::Response;

// A transport failure shows as "<text>". A reply has its request id cleared before encoding, so
// every expected string can carry "request_id":"" whatever id the client chose.
std::string replyText(const Result<Response>& r) {
  if (!r.ok()) return "<" + r.error().text() + ">";
  Response copy = *r;
  copy.requestID.clear();
  return contract::encode(copy).value();
}

class DispatchTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    conn_ = connect();
    ASSERT_TRUE(conn_);
  }

  // Empty params become an empty Raw, so the server's decoder sees no input at all rather than
  // "{}".
  std::string call(std::string_view method, std::string_view params = "") {
    return replyText(conn_->Call(Context::background(), method, Raw{std::string(params)}));
  }

  // Signs a grant over the exact argument text with the fixture identity. The test stops at
  // value() if signing fails.
  ApprovalGrant grant(std::string_view arguments) {
    return client::SignGrant(id_, arguments).value();
  }

  // Builds act or perform params from an action, the signed arguments and the encoded grant. With
  // no action given, it sends a key press of ctrl+c.
  static std::string actParams(const ApprovalGrant& g, std::string_view arguments,
                               std::string_view action = R"({"kind":"key","key":"ctrl+c"})") {
    return fmt::sprintf(R"({"action":%s,"arguments":%s,"grant":%s})",
                        {action, arguments, contract::encode(g).value()});
  }

  std::unique_ptr<client::Connection> conn_;
};

// Each listed name is refused with the same UNSUPPORTED message. This covers case
// ("Capabilities"), the handshake methods once authenticated, and the empty method name.
TEST_F(DispatchTest, OnlyTheListedMethodsAreServed) {
  for (const char* m : {"Capabilities", "capture", "input", "applications", "accessibility", "auth",
                        "auth.response", ""}) {
    EXPECT_EQ(call(m), fmt::sprintf(R"({"request_id":"","error":{"code":"UNSUPPORTED",)"
                                    R"("message":"method %s is not whitelisted"}})",
                                    {m}));
  }
}

TEST_F(DispatchTest, ResultsAreWrappedAsTheMethodSays) {
  // A default List encodes as null, while windows returns a List built from an empty vector, which
  // encodes as [].
  EXPECT_EQ(call("apps"), R"({"request_id":"","result":{"applications":null}})");
  EXPECT_EQ(call("windows", R"({"app":"xterm"})"), R"({"request_id":"","result":{"windows":[]}})");
  EXPECT_EQ(call("screenshot", R"({"target":{"kind":"display"}})"),
            R"({"request_id":"","result":{"png_b64":"iVBORw==","screenshot":)"
            R"({"frame":"f1","width":1,"height":1,"scope":"display"}}})");
  // Options that set none of the optional fields leave the reply as it is without them.
  for (const char* options : {R"(,"options":{})", R"(,"options":{"max_width":0,"region":null})"}) {
    // Both option forms must give exactly the same reply as a request with no options at all.
    EXPECT_EQ(call("screenshot", fmt::sprintf(R"({"target":{"kind":"display"}%s})", {options})),
              call("screenshot", R"({"target":{"kind":"display"}})"));
  }
  // A backend helperError keeps its code and message in the reply and is not wrapped as INTERNAL.
  EXPECT_EQ(call("screenshot", R"({"target":{"kind":"fail"}})"),
            R"({"request_id":"","error":{"code":"CAPTURE_FAILED","message":"no pixels"}})");
  EXPECT_EQ(call("element", R"({"ref":"e4"})"),
            R"({"request_id":"","error":{"code":"STALE_REF","message":"unknown element e4"}})");
  EXPECT_EQ(call("observe", "{}"),
            R"({"request_id":"","result":{"state":"","platform":"linux","elements":null}})");
}

// Large results go out in pieces while they are encoded; the parent reads the same line as
// the record's encoding, and the next call on the connection still frames.
TEST_F(DispatchTest, LargeResultsArriveWhole) {
  // The fake backend makes 300000 bytes for the "big" target, so the reply is streamed in pieces
  // rather than sent as one write.
  Result<Response> r =
      conn_->Call(Context::background(), "screenshot", Raw{R"({"target":{"kind":"big"}})"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r->error);
  Result<contract::ScreenshotResult> shot = contract::decode<contract::ScreenshotResult>(r->result);
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  Result<Bytes> png = base64Decode(shot->pngB64);
  ASSERT_TRUE(png.ok());
  ASSERT_EQ(png->size(), 300000u);
  bool same = true;
  // Same formula as the fake backend. For example, i = 251 gives 1757 + 1 = 1758, which wraps to
  // 222 as a uint8_t.
  for (size_t i = 0; i < png->size(); ++i)
    same &= (*png)[i] == static_cast<uint8_t>(i * 7 + i / 251);
  EXPECT_TRUE(same);
  EXPECT_EQ(shot->screenshot.frame, "f1");
  // A second call on the same connection proves the streamed reply ended exactly at its frame
  // boundary.
  EXPECT_EQ(call("apps"), R"({"request_id":"","result":{"applications":null}})");

  // Many pieces of text that needs escaping, with a four-byte character across most cuts.
  std::string text;
  while (text.size() < 300000) text += "a\"<\n\xf0\x9f\x98\x80 \xe2\x80\xa8\xff";
  // The text is at least 300000 bytes and is built from repeated units. Each unit mixes characters
  // that JSON escaping must handle, so piece boundaries fall inside escapes and multibyte
  // sequences.
  backend_.clipboardText = text;
  Result<Response> read = conn_->Call(Context::background(), "clipboard", Raw{R"({"request":{}})"});
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_FALSE(read->error);
  // The raw result must equal the whole-record encoding byte for byte. This shows piecewise
  // encoding gives the same output as encoding in one step.
  EXPECT_EQ(read->result.text, contract::encode(contract::ClipboardResult{
                                                    text, false, static_cast<int64_t>(text.size())})
                                   .value());
  EXPECT_EQ(call("apps"), R"({"request_id":"","result":{"applications":null}})");
}

// windows with no params fails in the JSON decoder as INTERNAL. observe under a denied permission
// fails with PERMISSION_DENIED, so the gate is checked before params are decoded.
TEST_F(DispatchTest, MissingParamsAreADecoderErrorAfterTheGate) {
  EXPECT_EQ(call("windows"), R"({"request_id":"","error":{"code":"INTERNAL",)"
                             R"("message":"unexpected end of JSON input"}})");
  backend_.perms.accessibility = "denied";
  EXPECT_EQ(call("observe"), R"({"request_id":"","error":{"code":"PERMISSION_DENIED",)"
                             R"("message":"accessibility permission denied"}})");
}

TEST_F(DispatchTest, PermissionGate) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> setup;
    const char* method;
    const char* params;
    const char* want;
  };
  // An empty want means only that the reply has no "error" key. Cases cover capture support and
  // permission words. Only denied, not_determined and unavailable refuse here; other words such as
  // "maybe" pass.
  const Case cases[] = {
      {"capture unsupported", [](FakeBackend& b) { b.caps.screenCapture = false; }, "screenshot",
       "{}", R"({"code":"UNSUPPORTED","message":"capture is unsupported"})"},
      {"window capture alone is enough",
       [](FakeBackend& b) {
         b.caps.screenCapture = false;
         b.caps.windowCapture = true;
       },
       "screenshot", "{}", ""},
      {"state unavailable", [](FakeBackend& b) { b.perms.screenCapture = "unavailable"; },
       "screenshot", "{}", R"({"code":"UNSUPPORTED","message":"capture is unsupported"})"},
      {"not determined", [](FakeBackend& b) { b.perms.accessibility = "not_determined"; },
       "focused_element", "",
       R"({"code":"PERMISSION_NOT_DETERMINED","message":"accessibility permission not determined"})"},
      {"prompt-or-granted passes",
       [](FakeBackend& b) { b.perms.accessibility = "prompt-or-granted"; }, "focused_element", "",
       ""},
      {"an unknown word passes", [](FakeBackend& b) { b.perms.accessibility = "maybe"; },
       "focused_element", "", ""},
      {"clipboard read denied", [](FakeBackend& b) { b.perms.clipboardRead = "denied"; },
       "clipboard", R"({"request":{}})",
       R"({"code":"PERMISSION_DENIED","message":"clipboard_read permission denied"})"},
      {"report failure is returned as is",
       [](FakeBackend& b) { b.capsError = Error::make("x11: connection lost"); }, "screenshot",
       "{}", R"({"code":"INTERNAL","message":"x11: connection lost"})"},
  };
  for (const Case& tc : cases) {
    // A freshly built FakeBackend holds the constructor defaults. Copying its caps and perms back
    // after each case stops one case's setup from reaching the next, and capsError is cleared the
    // same way.
    FakeBackend savedCaps = FakeBackend();
    tc.setup(backend_);
    std::string got = call(tc.method, tc.params);
    // An empty want string begins with its terminating NUL.
    if (*tc.want == '\0') {
      EXPECT_EQ(got.find("\"error\""), std::string::npos) << tc.name << ": " << got;
    } else {
      EXPECT_EQ(got, std::string(R"({"request_id":"","error":)") + tc.want + "}") << tc.name;
    }
    backend_.caps = savedCaps.caps;
    backend_.perms = savedCaps.perms;
    backend_.capsError = Error();
  }
}

// Two calls must make two capability queries, so the gate report is fetched for every request
// rather than cached.
TEST_F(DispatchTest, GateAsksBothReportsAfreshEachTime) {
  int before = backend_.gateQueries.load();
  call("focused_element");
  call("focused_element");
  EXPECT_EQ(backend_.gateQueries.load() - before, 2);
}

TEST_F(DispatchTest, ClipboardReadNeedsNoGrantWriteNeedsOneBeforeTheGate) {
  // A read needs neither a grant nor a change to the default permissions.
  EXPECT_EQ(call("clipboard", R"({"request":{}})"),
            R"({"request_id":"","result":{"text":"hello","length":5}})");
  backend_.perms.clipboardWrite = "denied";
  // A write without a grant fails grant validation before the clipboard_write permission is looked
  // at, even though that permission is denied.
  EXPECT_EQ(call("clipboard", R"({"request":{"write":true,"text":"x"}})"),
            R"({"request_id":"","error":{"code":"APPROVAL_INVALID",)"
            R"("message":"approval grant validation failed"}})");
  std::string args = R"({"text":"x"})";
  ApprovalGrant g = grant(args);
  std::string params =
      fmt::sprintf(R"({"request":{"write":true,"text":"x"},"arguments":%s,"grant":%s})",
                   {args, contract::encode(g).value()});
  // With a valid grant, the write reaches the gate and is refused there.
  EXPECT_EQ(call("clipboard", params), R"({"request_id":"","error":{"code":"PERMISSION_DENIED",)"
                                       R"("message":"clipboard_write permission denied"}})");
  // The grant was spent before the gate refused.
  backend_.perms.clipboardWrite = "granted";
  // Reusing the same params after the permission is granted shows the grant was consumed by the
  // earlier, gate-refused call.
  EXPECT_EQ(call("clipboard", params), R"({"request_id":"","error":{"code":"APPROVAL_REPLAY",)"
                                       R"("message":"approval grant already consumed"}})");
}

// perform, unlike clipboard write, checks the gate before spending the grant. The same params
// succeed after the denial is lifted.
TEST_F(DispatchTest, PerformPassesRefAndActionNameAndKeepsTheGrantOnGateFailure) {
  std::string args = R"({"why":"press it"})";
  ApprovalGrant g = grant(args);
  std::string params = actParams(g, args, R"({"kind":"perform","ref":"e3","value":"press"})");
  backend_.perms.accessibility = "denied";
  EXPECT_NE(call("perform", params).find("PERMISSION_DENIED"), std::string::npos);
  backend_.perms.accessibility = "granted";
  EXPECT_EQ(call("perform", params),
            R"({"request_id":"","result":{"outcome":"performed","ok":true,"verified":false}})");
  ApprovalGrant g2 = grant(args);
  // A missing value passes an empty action name through, and the backend records it as "perform e3
  // " with a trailing space.
  EXPECT_NE(call("perform", actParams(g2, args, R"({"kind":"perform","ref":"e3"})")).find("ok"),
            std::string::npos);
  ApprovalGrant g3 = grant(args);
  // An empty kind is rejected with INVALID_TARGET before the backend is called, so calls() holds
  // only the two earlier performs.
  EXPECT_EQ(call("perform", actParams(g3, args, R"({"kind":"","ref":"e3","value":"x"})")),
            R"({"request_id":"","error":{"code":"INVALID_TARGET","message":)"
            R"("perform requires an element ref and a named accessibility action"}})");
  EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"perform e3 press", "perform e3 "}));
}

TEST_F(DispatchTest, GrantValidation) {
  const std::string args = R"({"b":[1,2.50],"a":"x<y"})";
  struct Case {
    const char* name;
    std::function<void(ApprovalGrant&)> tamper;
    std::string arguments;
    const char* code;
    const char* check;  // named in the log line of the refusal
  };
  // Re-signing after a change keeps the signature valid. The refusal must then come from the
  // specific field check named in the case.
  auto resign = [this](ApprovalGrant& g) {
    Digest p = contract::SignApprovalGrant(id_.secret, g);
    g.proof.assign(p.begin(), p.end());
  };
  // The hash cases show that reordering keys and adding white space still match, but writing 2.5
  // for 2.50 does not. Changing approvalID without re-signing fails the signature because the id
  // is part of what is signed.
  const Case cases[] = {
      {"valid", [](ApprovalGrant&) {}, args, nullptr, nullptr},
      {"re-serialised arguments", [](ApprovalGrant&) {}, "{ \"a\" : \"x<y\",\n \"b\" : [1, 2.50] }",
       nullptr, nullptr},
      {"other arguments", [](ApprovalGrant&) {}, R"({"b":[1,2.5],"a":"x<y"})", "APPROVAL_INVALID",
       "hash"},
      {"tampered proof", [](ApprovalGrant& g) { g.proof[0] ^= 1; }, args, "APPROVAL_INVALID",
       "signature"},
      {"short proof", [](ApprovalGrant& g) { g.proof.pop_back(); }, args, "APPROVAL_INVALID",
       "signature"},
      {"copied proof, new id", [](ApprovalGrant& g) { g.approvalID += "-copy"; }, args,
       "APPROVAL_INVALID", "signature"},
      {"wrong session",
       [&](ApprovalGrant& g) {
         g.sessionID = "other";
         resign(g);
       },
       args, "APPROVAL_INVALID", "session"},
      {"wrong generation",
       [&](ApprovalGrant& g) {
         g.generation = 8;
         resign(g);
       },
       args, "APPROVAL_INVALID", "generation"},
      {"unknown risk",
       [&](ApprovalGrant& g) {
         g.risk = "High";
         resign(g);
       },
       args, "APPROVAL_INVALID", "risk"},
      {"empty approval id",
       [&](ApprovalGrant& g) {
         g.approvalID.clear();
         resign(g);
       },
       args, "APPROVAL_INVALID", "approval_id"},
      {"empty tool call id",
       [&](ApprovalGrant& g) {
         g.toolCallID.clear();
         resign(g);
       },
       args, "APPROVAL_INVALID", "tool_call_id"},
      {"wrong secret",
       [&](ApprovalGrant& g) {
         Digest p = contract::SignApprovalGrant(Bytes(32, 0), g);
         g.proof.assign(p.begin(), p.end());
       },
       args, "APPROVAL_INVALID", "signature"},
  };
  for (const Case& tc : cases) {
    // Each case gets a fresh grant with a new approval id, so no case is refused as a replay of an
    // earlier one.
    ApprovalGrant g = grant(args);
    tc.tamper(g);
    // Only log lines written during this call are scanned. If there are several refusals, the last
    // one wins.
    size_t logged = logLines().size();
    std::string got = call("act", actParams(g, tc.arguments));
    std::vector<std::string> lines = logLines();
    std::string refusal;
    for (size_t i = logged; i < lines.size(); ++i) {
      if (lines[i].find("msg=computer_helper_grant_refused") != std::string::npos) {
        refusal = lines[i];
      }
    }
    if (tc.check == nullptr) {
      EXPECT_EQ(refusal, "") << tc.name;
    } else {
      // The check name must be followed directly by the approval_id field, so a check name that is
      // a prefix of another does not match.
      EXPECT_NE(refusal.find(std::string(" check=") + tc.check + " approval_id="),
                std::string::npos)
          << tc.name << ": " << refusal;
    }
    if (tc.code == nullptr) {
      EXPECT_EQ(got,
                R"({"request_id":"","result":{"outcome":"performed","ok":true,"verified":false}})")
          << tc.name;
    } else {
      EXPECT_NE(got.find(tc.code), std::string::npos) << tc.name << ": " << got;
    }
  }
}

TEST_F(DispatchTest, GrantExpiresAfterItsInstant) {
  const std::string args = "{}";
  ApprovalGrant g = grant(args);
  // The expiry is one nanosecond past the hour, to test comparison at nanosecond precision.
  g.expiresAt = *parseRFC3339("2030-01-01T00:00:00.000000001Z");
  Digest p = contract::SignApprovalGrant(id_.secret, g);
  g.proof.assign(p.begin(), p.end());
  Raw raw{args};

  // One nanosecond after expiry must be refused with check=expired.
  server_->SetClock([] { return *parseRFC3339("2030-01-01T00:00:00.000000002Z"); });
  Error late = server_->validateGrant(raw, g);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.text(), "APPROVAL_INVALID: approval grant validation failed");
  EXPECT_NE(logLines().back().find("msg=computer_helper_grant_refused check=expired"),
            std::string::npos);

  // At the very instant it is still good; with another offset it is the same instant.
  server_->SetClock([] { return *parseRFC3339("2030-01-01T01:00:00.000000001+01:00"); });
  // Passing here also shows that the earlier expired refusal did not consume the grant. The +01:00
  // form names the same instant as the expiry, so a grant is still valid at its exact expiry
  // instant.
  EXPECT_FALSE(server_->validateGrant(raw, g));
  // A second validation of an accepted grant is a replay.
  Error replay = server_->validateGrant(raw, g);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay.text(), "APPROVAL_REPLAY: approval grant already consumed");
  EXPECT_NE(logLines().back().find("msg=computer_helper_grant_refused check=replay"),
            std::string::npos);
}

// Replay is keyed only on the approval id. A different argument hash, tool call id and proof do
// not make the grant new.
TEST_F(DispatchTest, ReplayIsDecidedByApprovalIdAlone) {
  ApprovalGrant g = grant("{}");
  EXPECT_NE(call("act", actParams(g, "{}")).find("performed"), std::string::npos);
  // Same approval id, everything else new and correctly signed.
  ApprovalGrant other = grant(R"({"n":2})");
  other.approvalID = g.approvalID;
  Digest p = contract::SignApprovalGrant(id_.secret, other);
  other.proof.assign(p.begin(), p.end());
  EXPECT_EQ(call("act", actParams(other, R"({"n":2})")),
            R"({"request_id":"","error":{"code":"APPROVAL_REPLAY",)"
            R"("message":"approval grant already consumed"}})");
}

TEST_F(DispatchTest, RacingConnectionsSpendAGrantOnce) {
  ApprovalGrant g = grant("{}");
  std::string params = actParams(g, "{}");
  // Eight separate connections send the same grant at once. Exactly one may perform, and the other
  // seven must see APPROVAL_REPLAY, so spending a grant is atomic across connections.
  constexpr int kRacers = 8;
  std::vector<std::thread> threads;
  std::atomic<int> performed{0}, replayed{0};
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&] {
      auto c = client::Connection::Open(Context::background(), endpoint_, id_);
      if (!c.ok()) return;
      std::string got = replyText((*c)->Call(Context::background(), "act", Raw{params}));
      if (got.find("performed") != std::string::npos) ++performed;
      if (got.find("APPROVAL_REPLAY") != std::string::npos) ++replayed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(performed.load(), 1);
  EXPECT_EQ(replayed.load(), kRacers - 1);
}

// CallWithGrant signs a grant over the params it sends itself, so both calls must pass validation
// and reach the backend in order.
TEST_F(DispatchTest, ClientSignsGrantsOverTheArgumentsItSends) {
  Result<Response> r = conn_->CallWithGrant(Context::background(), "act",
                                            Raw{R"({"action":{"kind":"type","text":"hi"}})"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->error) << r->error->text();
  Result<Response> w = conn_->CallWithGrant(Context::background(), "clipboard",
                                            Raw{R"({"request":{"write":true,"text":"hey"}})"});
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->error) << w->error->text();
  EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"act type", "clipboard write hey"}));
}

}  // namespace
}  // namespace qel::server::testing
