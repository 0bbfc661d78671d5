/*
 * Checks the contract codec against exact JSON text: the generic encoder against the shortcut and
 * piecewise writers that must give the same bytes, key order and omission rules, case-blind
 * decoding with duplicates and nulls, raw fields kept as written, and the error texts for
 * malformed input. The helpers below turn a failed encode or decode into a test failure and return
 * a default, so one bad case reports itself without stopping the others.
 */
#include "contract/codec.h"

#include <gtest/gtest.h>

#include "contract/records.h"
#include "foundation/canonical.h"

namespace qel::contract {
namespace {

// Returns "" when encoding fails, after recording the failure, so any comparison against it also
// fails.
template <class T>
std::string enc(const T& v) {
  Result<std::string> s = encode(v);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : "";
}

// Gives a default T on failure, so later field checks fail against defaults instead of reading an
// error result.
template <class T>
T dec(std::string_view text) {
  Result<T> r = decode<T>(Raw{std::string(text)});
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  return r.ok() ? *r : T{};
}

// Returns "" if the text unexpectedly decodes, which then mismatches every expected message.
template <class T>
std::string decError(std::string_view text) {
  Result<T> r = decode<T>(Raw{std::string(text)});
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().text();
}

// The shortcuts that write large results without copies give exactly what the generic
// encoder gives.
TEST(EncodeTest, ScreenshotResultAndResultLineMatchTheRecords) {
  Screenshot s{.windowID = "0x1",
               .frame = "f7",
               .width = 3,
               .height = 2,
               .scope = "window",
               .target = "0x1",
               .bounds = Bounds{-1, 2, 3, 2}};
  // Sizes 0, 1, 2 and 4 cover base64 with no group, two '=' of padding, one '=' of padding, and a
  // full group plus one leftover byte.
  for (const Bytes& png : {Bytes{}, Bytes{0x89}, Bytes{0x89, 'P'}, Bytes{0x89, 'P', 'N', 0xFF}}) {
    Result<std::string> fast = encodeScreenshotResult(png, s);
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(*fast, enc(ScreenshotResult{base64Encode(png), s}));
  }
  // Ids with a quote, backslash, newline and U+2028 check that the head escapes exactly as the
  // generic encoder does.
  for (std::string id : {"r1", "", "a\"b<\\\n\u2028"}) {
    Raw result{R"({"ok":true})"};
    // The line form is the head, the result's raw text unchanged, then the tail, and equals the
    // encoded Response plus a newline.
    EXPECT_EQ(resultLineHead(id) + result.text + std::string(kResultLineTail),
              enc(Response{id, result, std::nullopt}) + "\n");
  }
}

// Results sent in pieces join into the record's encoding whatever the piece size: base64 cut
// at multiples of three bytes, text never cut inside a UTF-8 sequence, valid or not.
TEST(EncodeTest, ResultsInPiecesJoinIntoTheRecord) {
  const std::string texts[] = {
      "",
      "a",
      "quote\" back\\ \n\t <>& \x01\x1f end",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 mixed widths",
      "\xe2\x80\xa8line\xe2\x80\xa9para",
      "\xff\xfe",
      "\x80\x80\x80\x80\x80\x80 stray continuations",
      "\xe2\x82",  // a sequence cut short by the end
      "\xe2\x82"
      "A",  // and by a plain byte
      "\xe0\x80\x80 overlong \xc0\xaf",
      "\xf0\x9f\x98\x80\x80\x80 four and two more",
      "\xed\xa0\x80 surrogate \xf4\x90\x80\x80 past the last",
  };
  for (const std::string& text : texts) {
    // The three variants set the last two fields or leave them at their zero values, which the
    // encoder omits, as the empty record encoding as {} shows.
    for (ClipboardResult r : {ClipboardResult{text, false, static_cast<int64_t>(text.size())},
                              ClipboardResult{text, true, 0}, ClipboardResult{text, false, 0}}) {
      std::string want = enc(r);
      auto shared = std::make_shared<const ClipboardResult>(r);
      // Sizes 1 to 5 meet every remainder modulo 3 and cut multi-byte sequences at each position
      // up to four bytes long.
      for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, kPieceBytes}) {
        Result<JSONPieces> p = clipboardResultPieces(shared, piece);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(joinPieces(*p), want) << "text " << fmt::quote(text) << ", pieces of " << piece;
      }
    }
  }

  // Random bytes drawn mostly from the ones that start, continue or break UTF-8 sequences.
  uint32_t seed = 12345;
  // A fixed-seed generator with uint32_t wraparound, so every run draws the same 2000 strings and
  // a failure repeats; the shift drops the weaker low bits.
  auto rnd = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  const unsigned char alphabet[] = {'a',  '"',  '<',  0x0a, 0x80, 0xbf, 0xa8, 0xc3,
                                    0xe2, 0xe0, 0xed, 0xf0, 0xf4, 0xf5, 0xff, 0x9f};
  for (int i = 0; i < 2000; ++i) {
    // Lengths from 0 to 23 bytes, each cut into pieces of 1 to 6 bytes.
    std::string text(rnd() % 24, '\0');
    for (char& c : text) c = static_cast<char>(alphabet[rnd() % sizeof alphabet]);
    ClipboardResult r{text, false, 1};
    Result<JSONPieces> p =
        clipboardResultPieces(std::make_shared<const ClipboardResult>(r), 1 + rnd() % 6);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(joinPieces(*p), enc(r)) << fmt::quote(text);
  }

  Screenshot s{.frame = "f1", .width = 2, .height = 1, .scope = "display"};
  for (size_t n = 0; n < 11; ++n) {
    Bytes png(n);
    // The byte value wraps modulo 256, giving varied high and low bytes; n from 0 to 10 hits each
    // remainder modulo 3 several times.
    for (size_t i = 0; i < n; ++i) png[i] = static_cast<uint8_t>(0xF7 * i + 3);
    auto shared = std::make_shared<const Bytes>(png);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, kPieceBytes}) {
      Result<JSONPieces> p = screenshotResultPieces(shared, s, piece);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(joinPieces(*p), enc(ScreenshotResult{base64Encode(png), s}))
          << n << " bytes in pieces of " << piece;
    }
  }
}

TEST(EncodeTest, KeyOrderAndOmissionFollowTheDeclaration) {
  const std::pair<std::string, std::string> cases[] = {
      {enc(Window{}), R"({"id":"","app":"","title":""})"},
      {enc(Window{"0x1", "xterm", "a<b", true, Bounds{1, 2, 3.5, 4}}),
       R"({"id":"0x1","app":"xterm","title":"a\u003cb","focused":true,)"
       R"("bounds":{"x":1,"y":2,"w":3.5,"h":4}})"},
      // A nested record held by value is always written.
      {enc(Display{}), R"({"id":"","bounds":{"x":0,"y":0,"w":0,"h":0}})"},
      {enc(ActionResult{}), R"({"outcome":"","ok":false,"verified":false})"},
      {enc(Response{"r1", Raw{R"({"ok":true})"}, std::nullopt}),
       R"({"request_id":"r1","result":{"ok":true}})"},
      {enc(Response{"r2", {}, HelperError{"NOT_AUTHENTICATED", ""}}),
       R"({"request_id":"r2","error":{"code":"NOT_AUTHENTICATED"}})"},
      {enc(Permissions{"granted", "denied", "", "", "", ""}),
       R"({"accessibility":"granted","screen_capture":"denied"})"},
      {enc(ClipboardResult{}), "{}"},
      {enc(LaunchBootstrap{Bytes{1, 2, 3}, "s", 7}),
       R"({"secret":"AQID","session_id":"s","generation":7})"},
      // An absent list that is always written is null; an empty one is [].
      {enc(Observation{}), R"({"state":"","platform":"","elements":null})"},
      {enc(Observation{"", "linux", "", "", std::vector<Element>{}, false, "spill"}),
       R"({"state":"","platform":"linux","elements":[],"full_artifact":"spill"})"},
      {enc(Action{.kind = "scroll", .modifiers = {}, .deltaY = -2.5}),
       R"({"kind":"scroll","delta_y":-2.5})"},
      {enc(Action{.kind = "click", .modifiers = {"ctrl"}, .x = 1e21, .y = 1e-7}),
       R"({"kind":"click","modifiers":["ctrl"],"x":1e+21,"y":1e-7})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(EncodeTest, ElementDetailIsOneFlatObjectWithTheOuterActions) {
  ElementDetail d;
  d.element.ref = "e1";
  d.element.role = "button";
  d.element.name = "OK";
  d.element.actions = {"inner"};
  d.element.focused = true;
  d.nativeRole = "push button";
  d.actions = {"press"};
  // The encoding below writes only the outer actions; the inner element's actions do not appear,
  // while the element's other fields sit beside the detail's own keys in one object.
  d.children = {Element{.ref = "e2", .role = "label", .name = "x"}};
  d.childCount = 1;
  EXPECT_EQ(enc(d), R"({"ref":"e1","role":"button","name":"OK","focused":true,)"
                    R"("native_role":"push button","actions":["press"],)"
                    R"("children":[{"ref":"e2","role":"label","name":"x"}],"child_count":1})");

  // "ROLE" matches role case-blindly, and "actions" fills the outer list, leaving the inner one
  // empty.
  ElementDetail back = dec<ElementDetail>(
      R"({"ref":"e9","ROLE":"link","actions":["jump"],"native_role":"a","parent":{"ref":"e1"}})");
  EXPECT_EQ(back.element.ref, "e9");
  EXPECT_EQ(back.element.role, "link");
  EXPECT_EQ(back.actions, std::vector<std::string>{"jump"});
  EXPECT_TRUE(back.element.actions.empty());
  ASSERT_TRUE(back.parent);
  EXPECT_EQ(back.parent->ref, "e1");
}

// The size limits and the region are optional: options without them encode as before, and
// with them they survive a round trip.
TEST(EncodeTest, ScreenshotOptionsWriteOnlyWhatIsSet) {
  // A field is written when set, whatever its value: a max height of -1 and an all-zero region
  // both appear.
  const std::pair<ScreenshotOptions, std::string> cases[] = {
      {ScreenshotOptions{}, "{}"},
      {ScreenshotOptions{.scope = "window"}, R"({"scope":"window"})"},
      {ScreenshotOptions{.maxWidth = 1568}, R"({"max_width":1568})"},
      {ScreenshotOptions{.scope = "display",
                         .maxWidth = 800,
                         .maxHeight = 600,
                         .region = Bounds{-10, 20, 300, 200.5}},
       R"({"scope":"display","max_width":800,"max_height":600,)"
       R"("region":{"x":-10,"y":20,"w":300,"h":200.5}})"},
      {ScreenshotOptions{.maxHeight = -1, .region = Bounds{}},
       R"({"max_height":-1,"region":{"x":0,"y":0,"w":0,"h":0}})"},
  };
  for (const auto& [options, want] : cases) {
    EXPECT_EQ(enc(options), want);
    ScreenshotOptions back = dec<ScreenshotOptions>(want);
    EXPECT_EQ(back.scope, options.scope);
    EXPECT_EQ(back.maxWidth, options.maxWidth);
    EXPECT_EQ(back.maxHeight, options.maxHeight);
    EXPECT_EQ(back.region, options.region);
    EXPECT_EQ(enc(back), want);
  }
}

TEST(EncodeTest, NumbersJsonCannotHoldFailTheEncoding) {
  // NaN fails with a message naming it; infinity also fails, so no non-JSON number reaches the
  // output.
  Result<std::string> r = encode(Bounds{std::numeric_limits<double>::quiet_NaN(), 0, 0, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  EXPECT_FALSE(encode(Bounds{0, std::numeric_limits<double>::infinity(), 0, 0}).ok());
}

TEST(DecodeTest, KeysMatchCaseBlindlyLastDuplicateWinsUnknownIgnored) {
  // "Request_ID" and "request_id" name one field and the later "b" wins; "Method" after "method"
  // gives "y"; the unknown nested value is skipped.
  Request r = dec<Request>(
      R"({"VERSION":3,"Request_ID":"a","request_id":"b","method":"x","unknown":{"deep":[1]},)"
      R"("Method":"y","generation":18446744073709551615})");
  EXPECT_EQ(r.version, 3);
  EXPECT_EQ(r.requestID, "b");
  EXPECT_EQ(r.method, "y");
  // The largest uint64 decodes exactly, with no pass through a double.
  EXPECT_EQ(r.generation, UINT64_MAX);
  // An absent raw field stays empty, unlike an explicit null below.
  EXPECT_TRUE(r.params.empty());
}

TEST(DecodeTest, NullLeavesValuesAndClearsLists) {
  // Null leaves a scalar at its earlier value but empties a list.
  Action a = dec<Action>(R"({"kind":"click","kind":null,"modifiers":["a"],"modifiers":null})");
  EXPECT_EQ(a.kind, "click");
  EXPECT_TRUE(a.modifiers.empty());
}

TEST(DecodeTest, RawFieldsCarryTheValueWithNumbersAsWritten) {
  // Raw text keeps each number's spelling (1.50, -0, an integer past 64 bits) and drops only
  // whitespace between tokens.
  const char* text =
      R"({"action":{"kind":"key"},"arguments":{ "b" : 1.50, "a":[1e2, -0, 10000000000000000000001] },)"
      R"("grant":{}})";
  AuthorizedAction a = dec<AuthorizedAction>(text);
  EXPECT_EQ(a.arguments.text, R"({"b":1.50,"a":[1e2,-0,10000000000000000000001]})");
  // The digest over the carried value equals the one over the bytes the parent sent.
  EXPECT_EQ(CanonicalArgumentsHash(a.arguments.text),
            CanonicalArgumentsHash(R"({ "b" : 1.50, "a":[1e2, -0, 10000000000000000000001] })"));
  // A null raw field carries the text "null", distinct from the empty text of an absent one.
  Request r = dec<Request>(R"({"params":null})");
  EXPECT_EQ(r.params.text, "null");
}

TEST(DecodeTest, GrantFieldsTakeTheirWireForms) {
  // Builds a 32-entry array 0, 8, ..., 248; the last, 31*8, still fits a byte.
  std::string hash = "[";
  for (int i = 0; i < 32; ++i) hash += (i ? "," : "") + std::to_string(i * 8);
  hash += "]";
  ApprovalGrant g = dec<ApprovalGrant>(
      R"({"approval_id":"a1","session_id":"s","generation":2,"tool_call_id":"t","args_hash":)" +
      hash + R"(,"risk":"low","expires_at":"2027-03-05T16:30:00.25+02:00","proof":"AAEC"})");
  EXPECT_EQ(g.argsHash[31], 248);
  // "AAEC" is base64 for the bytes 0, 1, 2.
  EXPECT_EQ(g.proof, (Bytes{0, 1, 2}));
  // 16:30 at +02:00 is 14:30 UTC; the fraction .25 survives the conversion.
  EXPECT_EQ(formatRFC3339UTC(g.expiresAt), "2027-03-05T14:30:00.25Z");
  // Re-encoding keeps the sender's offset.
  EXPECT_NE(enc(g).find(R"("expires_at":"2027-03-05T16:30:00.25+02:00")"), std::string::npos);
}

TEST(DecodeTest, MalformedValuesNameWhatWasWrong) {
  // Each message names the field path and target type: 256 overflows a byte, -1 a uint64, 1e400 a
  // float64, risk is reported as grant.risk, and the base64 error points at index 3, the space in
  // "not base64!".
  const std::pair<std::string, std::string> cases[] = {
      {decError<ApprovalGrant>(R"({"args_hash":"AAAA"})"),
       "json: cannot unmarshal string into field args_hash of type [32]uint8"},
      {decError<ApprovalGrant>(R"({"args_hash":[256]})"),
       "json: cannot unmarshal number 256 into field args_hash of type uint8"},
      {decError<Request>(R"({"version":"3"})"),
       "json: cannot unmarshal string into field version of type int64"},
      {decError<Request>(R"({"version":3.5})"),
       "json: cannot unmarshal number 3.5 into field version of type int64"},
      {decError<Request>(R"({"generation":-1})"),
       "json: cannot unmarshal number -1 into field generation of type uint64"},
      {decError<Request>(R"([1])"), "json: cannot unmarshal array into value of type object"},
      {decError<AuthorizedAction>(R"({"action":{"kind":"x"},"grant":{"risk":7}})"),
       "json: cannot unmarshal number into field grant.risk of type string"},
      {decError<Action>(R"({"x":1e400})"),
       "json: cannot unmarshal number 1e400 into field x of type float64"},
      {decError<LaunchBootstrap>(R"({"secret":"not base64!"})"),
       "illegal base64 data at input byte 3"},
      {decError<ApprovalGrant>(R"({"expires_at":"tomorrow"})"),
       R"(parsing time "tomorrow" as RFC 3339: invalid time in field expires_at)"},
      {decError<WindowQuery>(""), "unexpected end of JSON input"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qel::contract
