/*
 * Tests the byte encodings (base64 and hex), HMAC-SHA256, length-aware constant-time comparison,
 * the canonical JSON argument hash, and Error wrapping and identity.
 */
#include "foundation/crypto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/canonical.h"
#include "foundation/error.h"

namespace qel {
namespace {

TEST(Base64Test, RoundTripsEveryLength) {
  Bytes data;
  // Lengths 0 through 39 cover every remainder mod 3 many times over. Each byte is n * 37 + 11
  // truncated to 8 bits, for example 11, 48, 85.
  for (int n = 0; n < 40; ++n) {
    std::string text = base64Encode(data);
    Result<Bytes> back = base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

// The standard's vectors, every byte value in every position of a triple against a bit-by-bit
// reference, and appending after text already there.
TEST(Base64Test, EncodesTheStandardAlphabet) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [in, want] : vectors) {
    EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>(in), std::strlen(in)), want);
  }
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes data;
  // Byte i is i / 3 plus 0, 85 or 170 depending on its position in its triple, truncated to 8
  // bits; for example, i = 4 gives 1 + 85 = 86. The 770 bytes end with a two-byte partial triple.
  for (int i = 0; i < 3 * 256 + 2; ++i) data.push_back(static_cast<uint8_t>(i / 3 + i % 3 * 85));
  std::string want;
  // Reads 6 bits at a time, most significant first, and zero-fills past the end. For 770 bytes
  // that is 6160 bits, giving 1027 characters, and one '=' then pads the output to 1028.
  for (size_t bit = 0; bit < data.size() * 8; bit += 6) {
    int v = 0;
    for (size_t k = bit; k < bit + 6; ++k) {
      v = v << 1 | (k < data.size() * 8 ? data[k / 8] >> (7 - k % 8) & 1 : 0);
    }
    want += alphabet[v];
  }
  while (want.size() % 4 != 0) want += '=';
  EXPECT_EQ(base64Encode(data), want);
  std::string out = "{\"png\":\"";
  // base64Append appends after the existing prefix and leaves it untouched.
  base64Append(out, data.data(), data.size());
  EXPECT_EQ(out, "{\"png\":\"" + want);
  EXPECT_EQ(base64Length(data.size()), want.size());
}

TEST(Base64Test, RejectsWhatIsNotPaddedStandardBase64) {
  // Refused inputs: missing padding, excess padding, padding mid-group, the URL-safe alphabet, a
  // newline, leading padding, and a short padded or unpadded final group.
  for (const char* bad : {"abc", "a===", "ab=c", "ab-_", "Zm9v\n", "=AAA", "Zg=", "Zm9vYg"}) {
    Result<Bytes> r = base64Decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("illegal base64 data at input byte"), std::string::npos);
  }
}

TEST(HexTest, DecodesBothCasesEncodesLower) {
  EXPECT_EQ(hexDecode("00ffAb"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xff, 0xab}), "00ffab");
  // An odd digit count or a non-hex character makes the decode return an empty result.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(HmacTest, KnownVector) {
  // RFC 4231 test case 2.
  HmacSha256 mac(Bytes{'J', 'e', 'f', 'e'});
  // Feeding the message in two pieces must give the same MAC as feeding it in one.
  mac.update("what do ya want ");
  mac.update("for nothing?");
  EXPECT_EQ(hexEncode(mac.finish()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ConstantTimeEqualTest, LengthsMustMatch) {
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {1, 2, 3, 4};
  EXPECT_TRUE(constantTimeEqual(a, 3, b, 3));
  // Equal prefixes are not enough: different lengths compare unequal, and two empty inputs compare
  // equal.
  EXPECT_FALSE(constantTimeEqual(a, 3, b, 4));
  EXPECT_TRUE(constantTimeEqual(a, 0, b, 0));
}

TEST(CanonicalArgumentsHashTest, WorkedExamples) {
  EXPECT_EQ(CanonicalArgumentsHash(R"({ "b": 2, "a": [1, 2.50, "x<y"] })"),
            "498cbb787cbcfb58c0313e4122177078ad9983132292f6b9094a56d7b99c34d5");
  EXPECT_EQ(CanonicalArgumentsHash(""),
            "12ae32cb1ec02d01eda3581b127c1fee3b0dc53572ed6baf239721a03d82e126");
  EXPECT_EQ(CanonicalArgumentsHash("{}"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(CanonicalArgumentsHashTest, EquivalencesAndDifferences) {
  auto h = CanonicalArgumentsHash;
  // Key order and whitespace do not change the hash, while 1.0 and 1 do. A duplicate key keeps its
  // last value, and text after a complete object is ignored.
  EXPECT_EQ(h(R"({"a":1,"b":[true,null]})"), h("{ \"b\" : [ true , null ] ,\n \"a\" : 1 }"));
  EXPECT_NE(h(R"({"a":1.0})"), h(R"({"a":1})"));
  EXPECT_EQ(h(R"({"a":1,"a":2})"), h(R"({"a":2})"));
  EXPECT_EQ(h(R"({"a":1} and more)"), h(R"({"a":1})"));
  // A cut-off object hashes as the JSON string holding its text.
  EXPECT_EQ(h(R"({"a":)"), hexEncode(sha256(R"("{\"a\":")")));
  EXPECT_EQ(h("\"x<y\""), hexEncode(sha256("\"x\\u003cy\"")));
}

TEST(CanonicalArgumentsHashTest, LoneSurrogateHashesAsReplacementCharacter) {
  // JavaScript writes text cut inside an emoji with a lone high surrogate escape; it is hashed as
  // U+FFFD, written as literal UTF-8 like any other non-ASCII text.
  const std::string want = "dc9e93f851e996c6bec1429868f6c439b150b34d487ee95505a824bb279e6667";
  EXPECT_EQ(hexEncode(sha256("{\"text\":\"a\xEF\xBF\xBD\xF0\x9F\x98\x80\"}")), want);
  EXPECT_EQ(CanonicalArgumentsHash(R"({"text": "a\ud83d\ud83d\ude00"})"), want);
  EXPECT_EQ(CanonicalArgumentsHash(R"({"text":"a\ufffd\ud83d\ude00"})"), want);
}

TEST(ErrorTest, TextWrappingAndIdentity) {
  Error sentinel = Error::make("the portal request was denied");
  // Each wrap adds a prefix followed by ": ". is() matches by identity, not by equal text, and it
  // follows the chain through every wrap.
  Error wrapped = Error::wrap("screenshot", Error::wrap("portal", sentinel));
  EXPECT_EQ(wrapped.text(), "screenshot: portal: the portal request was denied");
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_FALSE(wrapped.is(Error::make("the portal request was denied")));
  EXPECT_EQ(wrapped.helperError(), nullptr);

  Error coded = Error::wrap("clipboard", Error::helper("TIMEOUT", "x"));
  ASSERT_NE(coded.helperError(), nullptr);
  EXPECT_EQ(coded.helperError()->code, "TIMEOUT");
  EXPECT_EQ(coded.text(), "clipboard: TIMEOUT: x");
  // A helper error that has no message prints only its code, and a default Error has empty text.
  EXPECT_EQ(Error::helper("TIMEOUT").text(), "TIMEOUT");
  EXPECT_EQ(Error().text(), "");
}

}  // namespace
}  // namespace qel
