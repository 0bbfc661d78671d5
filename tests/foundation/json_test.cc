#include "foundation/json.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qel::json {
namespace {

// A byte source that hands out the given chunks, one per read, then end of stream.
StreamDecoder::ReadFn chunks(std::vector<std::string> parts) {
  auto queue = std::make_shared<std::deque<std::string>>(parts.begin(), parts.end());
  return [queue](char* buf, size_t cap) -> Result<size_t> {
    if (queue->empty()) return size_t{0};
    std::string& front = queue->front();
    size_t n = std::min(cap, front.size());
    std::copy_n(front.data(), n, buf);
    front.erase(0, n);
    if (front.empty()) queue->pop_front();
    return n;
  };
}

std::vector<std::string> decodeAll(std::vector<std::string> parts, std::string* lastError) {
  StreamDecoder d(chunks(std::move(parts)));
  std::vector<std::string> out;
  for (;;) {
    Result<Value> v = d.next();
    if (!v.ok()) {
      *lastError = v.error().text();
      return out;
    }
    out.push_back(toString(*v));
  }
}

TEST(StreamDecoderTest, FramesValuesHoweverTheyArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::vector<std::string> want;
    const char* end;
  };
  const Case cases[] = {
      {"one value per read", {"{\"a\":1}\n", "{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, "EOF"},
      {"two values in one read", {"{\"a\":1}{\"b\":2}"}, {"{\"a\":1}", "{\"b\":2}"}, "EOF"},
      {"split inside a string and a number",
       {"{\"ke", "y\":\"va", "lue\",\"n\":12", "34}"},
       {"{\"key\":\"value\",\"n\":1234}"},
       "EOF"},
      {"white space around and between", {"  \n\t{}  \r\n  []\n\n"}, {"{}", "[]"}, "EOF"},
      {"byte by byte", {"{", "\"", "x", "\"", ":", "[", "1", "]", "}"}, {"{\"x\":[1]}"}, "EOF"},
      {"end inside a value", {"{\"a\":"}, {}, "unexpected EOF"},
      {"top-level number ends at end of stream", {"42"}, {"42"}, "EOF"},
      {"nothing at all", {}, {}, "EOF"},
      {"only white space", {"  \n "}, {}, "EOF"},
  };
  for (const Case& c : cases) {
    std::string end;
    EXPECT_EQ(decodeAll(c.parts, &end), c.want) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(StreamDecoderTest, MalformedInputBreaksTheStream) {
  StreamDecoder d(chunks({"{\"a\":1} {\"b\" 2} {\"c\":3}"}));
  ASSERT_TRUE(d.next().ok());
  Result<Value> bad = d.next();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("invalid JSON"), std::string::npos) << bad.error().text();
  // Nothing after a syntax error is trusted.
  EXPECT_FALSE(d.next().ok());
}

TEST(StreamDecoderTest, ReadFailureIsReturnedAsIs) {
  Error boom = Error::make("read: connection reset by peer");
  StreamDecoder d([&](char*, size_t) -> Result<size_t> { return boom; });
  Result<Value> v = d.next();
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is(boom));
}

TEST(ParseFirstTest, KeepsLiteralsOrderAndDuplicates) {
  Result<Value> v = parseFirst(R"({"b":1.50,"a":-0,"b":1e+02,"c":[true,false,null]} trailing)");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(toString(*v), R"({"b":1.50,"a":-0,"b":1e+02,"c":[true,false,null]})");
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->text, "1e+02");  // the last duplicate
}

TEST(ParseFirstTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{a:1}", "invalid JSON"},
      {"[1,]", "invalid JSON"},
  };
  for (const auto& [in, want] : cases) {
    Result<Value> v = parseFirst(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().text().rfind(want, 0), 0u) << in << " -> " << v.error().text();
  }
}

// A member's text as written, and the inputs where the caller must fall back to decoding.
TEST(MemberTextTest, FindsTheLastTopLevelMemberAsWritten) {
  struct Case {
    const char* object;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"({"result":{"a":[1,2,{"b":"}]"}]},"x":1})", R"({"a":[1,2,{"b":"}]"}]})"},
      {R"({"request_id":"r1","result":"text with \" and \\ and } ]"})",
       R"("text with \" and \\ and } ]")"},
      {R"({ "result" : 12.5e3 , "z" : null })", "12.5e3"},
      {R"({"result":true})", "true"},
      {R"({"result":1,"result":[2]})", "[2]"},
      {R"({"inner":{"result":1}})", std::nullopt},
      {R"({"a":"result","b":["result"]})", std::nullopt},
      {R"({"res\u0075lt":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parseFirst(c.object).ok()) << c.object;
    EXPECT_EQ(memberText(c.object, "result"), c.want) << c.object;
  }
}

// Leaving a member undecoded must not let anything through that parsing the whole would refuse,
// nor change the rest.
TEST(ParseWithoutMemberTest, TakesTheMemberAsTextAndChecksEverything) {
  struct Case {
    const char* object;
    std::optional<std::string_view> member;  // the text handed back
    const char* rest;                        // the rest, written out; nullptr: an error
  };
  const Case cases[] = {
      {R"({"request_id":"r1","result":{"png":"aGk=","n":1}})", R"({"png":"aGk=","n":1})",
       R"({"request_id":"r1"})"},
      {R"({"result":1,"request_id":"r2","result":[2]})", "[2]", R"({"request_id":"r2"})"},
      {R"({"request_id":"r3"})", std::nullopt, R"({"request_id":"r3"})"},
      // A lone surrogate is decoded (to U+FFFD) the usual way instead.
      {R"({"result":"\ud83d"})", std::nullopt, "{\"result\":\"\xEF\xBF\xBD\"}"},
      {R"({"result":[1,2}})", std::nullopt, nullptr},
      {R"({"result":"open})", std::nullopt, nullptr},
      {R"({"result":tru})", std::nullopt, nullptr},
      {R"({"request_id":r4,"result":1})", std::nullopt, nullptr},
      {R"({"result":1)", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    Result<WithoutMember> got = parseWithoutMember(c.object, "result");
    if (c.rest == nullptr) {
      EXPECT_FALSE(got.ok()) << c.object;
      EXPECT_FALSE(parseFirst(c.object).ok()) << c.object;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.object << ": " << got.error().text();
    EXPECT_EQ(got->member, c.member) << c.object;
    EXPECT_EQ(toString(got->rest), c.rest) << c.object;
  }
}

// Checked as it arrives, a text gives what parsing it whole gives, wherever it is cut; the
// member is found on the way unless a top-level name cannot be read in place.
TEST(MemberScanTest, SameAsParsingTheWholeWhereverTheTextIsCut) {
  struct Case {
    std::string text;
    bool located;  // found on the way, when the text comes in one part
  };
  const std::string big(3000, 'x');
  const Case cases[] = {
      {R"({"request_id":"r1","result":{"png":"aGk=","n":1}})", true},
      {R"({"request_id":"r1","result":{"a":[1,{"b":"}]"}]},"error":null})", true},
      {R"({ "result" : 12.5e3 , "z" : null } )", true},
      {"{\"result\"\t:\n\"" + big + "\"\r\n}", true},
      {R"({"result":"q \" b \\ } ]","x":1} trailing)", true},
      {R"({"result":"\ud83d\ude00"})", false},          // surrogate escapes: decoded whole
      {R"({"result":"\\ud83d","n":"\ud83d"})", false},  // a backslash, then "ud": as before
      {R"({"result":"a","n":"\ud83d"})", false},        // a lone one anywhere: the same
      {R"({"result":1,"result":[2]})", false},          // the last one wins
      {R"({"res\u0075lt":1})", false},
      {R"({"inner":{"result":1}})", false},
      {R"({"request_id":"r3"})", false},
      {R"([1])", false},
      {R"("result")", false},
      {R"({"result":[1,2}})", false},
      {R"({"result":"open})", false},
      {R"({"result":tru})", false},
      {R"({"request_id":r4,"result":1})", false},
      {R"({"result":1)", false},
      {R"({"result":1}})", true},
  };
  for (const Case& c : cases) {
    Result<WithoutMember> want = parseWithoutMember(c.text, "result");
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      // The text so far lies in a new place each time, as a growing buffer moves.
      MemberScan scan("result");
      std::string first = c.text.substr(0, cut);
      scan.feed(first);
      std::string all = c.text;
      Result<WithoutMember> got = scan.finish(all);
      std::string at = c.text + " cut at " + std::to_string(cut);
      ASSERT_EQ(got.ok(), want.ok()) << at;
      if (cut == 0) {
        EXPECT_EQ(scan.located(), c.located) << at;
      }
      if (!want.ok()) {
        EXPECT_EQ(got.error().text(), want.error().text()) << at;
        continue;
      }
      EXPECT_EQ(got->member, want->member) << at;
      if (got->member) {
        EXPECT_EQ(got->member->data() - all.data(), want->member->data() - c.text.data()) << at;
      }
      EXPECT_EQ(toString(got->rest), toString(want->rest)) << at;
    }
    // And one byte at a time.
    MemberScan scan("result");
    for (size_t n = 1; n <= c.text.size(); ++n) scan.feed(std::string_view(c.text).substr(0, n));
    Result<WithoutMember> got = scan.finish(c.text);
    ASSERT_EQ(got.ok(), want.ok()) << c.text;
    if (want.ok()) {
      EXPECT_EQ(got->member, want->member) << c.text;
    }
  }
}

TEST(ParseFirstTest, DeepNestingIsRefusedNotFatal) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parseFirst(deep + std::string(100000, ']')).ok());
  std::string ok(500, '[');
  EXPECT_TRUE(parseFirst(ok + std::string(500, ']')).ok());
}

TEST(ParseFirstTest, InvalidUtf8BecomesReplacementCharacter) {
  Result<Value> v = parseFirst(
      "\"a\xff"
      "b\xc3\"");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(ParseFirstTest, LoneSurrogateEscapesBecomeReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, escaped as \ud83d\ude00
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\ud83d")", "a" + fffd},               // text cut inside an emoji
      {R"("\ud83d\ude00")", emoji},               // a whole pair stays whole
      {R"("\ude00x")", fffd + "x"},               // a low half alone
      {R"("\ud83d\ud83d\ude00")", fffd + emoji},  // a high half before a pair
      {R"("\uD83Dz\u0041")", fffd + "zA"},        // upper-case hex, then plain text
      {R"("\\ud83d")", "\\ud83d"},                // an escaped backslash, not an escape
      {R"("\ud83d\n")", fffd + "\n"},             // followed by another escape
  };
  for (const auto& [in, want] : cases) {
    Result<Value> v = parseFirst(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error().text();
    EXPECT_EQ(v->text, want) << in;
    // The same, byte by byte through the stream decoder, and as an object key.
    std::vector<std::string> bytes;
    std::string wrapped = "{" + in + ":" + in + "}";
    for (char c : wrapped) bytes.emplace_back(1, c);
    StreamDecoder d(chunks(bytes));
    Result<Value> o = d.next();
    ASSERT_TRUE(o.ok()) << wrapped << ": " << o.error().text();
    ASSERT_EQ(o->members.size(), 1u);
    EXPECT_EQ(o->members[0].key, want) << wrapped;
    EXPECT_EQ(o->members[0].value.text, want) << wrapped;
  }
}

TEST(StreamDecoderTest, LoneSurrogateAtTheEndOfWhatArrivedDoesNotWaitForMore) {
  // The peer waits for the answer, so nothing more comes until the value is decoded.
  for (std::string v : {R"(["\ud83d"])", R"(["\ud83d\""])", R"({"a":"\ud83d\u0041"})"}) {
    bool askedAgain = false;
    bool first = true;
    StreamDecoder d([&](char* buf, size_t cap) -> Result<size_t> {
      if (!first) {
        askedAgain = true;
        return Error::make("nothing more");
      }
      first = false;
      size_t n = std::min(cap, v.size());
      std::copy_n(v.data(), n, buf);
      return n;
    });
    Result<Value> got = d.next();
    EXPECT_TRUE(got.ok()) << v << ": " << got.error().text();
    EXPECT_FALSE(askedAgain) << v;
  }
}

TEST(ParseFirstTest, MemoryStaysWithinAFewTimesTheText) {
  // Two bytes of text per element would cost some ninety bytes each as nodes.
  std::string tiny = "[";
  for (int i = 0; i < 2000000; ++i) tiny += "0,";
  tiny += "0]";
  Result<Value> v = parseFirst(tiny);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is(tooCostly())) << v.error().text();
  StreamDecoder d(chunks({tiny}));
  Result<Value> s = d.next();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(tooCostly())) << s.error().text();

  // What a parent sends passes: long text, and lists and objects of ordinary size.
  std::string bigText = "{\"text\":\"" + std::string(8 << 20, 'x') + "\"}";
  EXPECT_TRUE(parseFirst(bigText).ok());
  std::string list = "[";
  for (int i = 0; i < 5000; ++i) list += R"({"id":"0x1a00007","app":"xterm","focused":true},)";
  list += "{}]";
  EXPECT_TRUE(parseFirst(list).ok());
}

TEST(StreamDecoderTest, RefusesValuesLongerThanTheLimit) {
  const std::string value = R"({"k":"0123456789"})";  // 18 bytes
  struct Case {
    size_t limit;
    std::vector<std::string> parts;
    bool ok;
  };
  const Case cases[] = {
      {18, {value}, true},
      {18, {value.substr(0, 5), value.substr(5)}, true},
      {17, {value}, false},
      {17, {"1234567890123456789"}, false},      // a number too long
      {8, {std::string(100, ' '), "1"}, false},  // white space counts
      {64, {value + value + value}, true},       // the limit is per value
  };
  for (const Case& c : cases) {
    StreamDecoder d(chunks(c.parts));
    d.setMaxBytes(c.limit);
    Result<Value> v = d.next();
    EXPECT_EQ(v.ok(), c.ok) << c.limit << " " << c.parts[0];
    if (!c.ok) {
      EXPECT_TRUE(v.error().is(StreamDecoder::tooLarge())) << v.error().text();
      EXPECT_FALSE(d.next().ok());
    } else {
      EXPECT_EQ(toString(*v), value);
    }
  }
}

TEST(WriteStringTest, EscapingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // cut short
      {"\xC2", R"("\ufffd")"},                      // cut short after one byte
      // The edges of the two- and three-byte forms pass as they are.
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xE2\x80\xA7\xE2\x80\xAA",
       "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xE2\x80\xA7\xE2\x80\xAA"
       "\""},
      {"\xE0\x9F\xBF", R"("\ufffd\ufffd\ufffd")"},  // overlong three bytes
      {"\xC3\xA9\xC3", "\"\xC3\xA9\\ufffd\""},      // a valid letter, then one cut short
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    writeString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(WriteCanonicalTest, SortsKeysBytewiseAndLastDuplicateWins) {
  Result<Value> v = parseFirst(R"({"b":1,"a":{"z":1,"\u00e9":2,"Z":3},"a":{"y":[2,1]},"A":0})");
  ASSERT_TRUE(v.ok());
  std::string out;
  writeCanonical(out, *v);
  EXPECT_EQ(out, R"({"A":0,"a":{"y":[2,1]},"b":1})");
  Result<Value> w = parseFirst(R"({"z":1,"\u00e9":2,"Z":3})");
  out.clear();
  writeCanonical(out, *w);
  EXPECT_EQ(out, "{\"Z\":3,\"z\":1,\"\xC3\xA9\":2}");
}

}  // namespace
}  // namespace qel::json
