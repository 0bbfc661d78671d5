/*
 * Checks the text formatting helpers (quote, g, jsonNumber, sprintf and errorf) against tables of
 * inputs and exact expected strings. The parameterised suites use each case's name field as the
 * test name, so those names must be valid identifiers.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "foundation/error.h"

namespace qel::fmt {
namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, MatchesGoStrconvQuote) {
  EXPECT_EQ(quote(GetParam().input), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    testing::Values(QuoteCase{"Empty", "", R"("")"},
                    QuoteCase{"Plain", "hello world", R"("hello world")"},
                    QuoteCase{"NamedEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"Nul", std::string("a\0b", 3), R"("a\x00b")"},
                    QuoteCase{"Escape", "\x1b[0m", R"("\x1b[0m")"},
                    QuoteCase{"UnitSeparator", "\x1f", R"("\x1f")"},
                    QuoteCase{"Del", "\x7f", R"("\x7f")"},
                    QuoteCase{"DoubleQuotes", "say \"hi\"", R"("say \"hi\"")"},
                    QuoteCase{"SingleQuoteKept", "it's", R"("it's")"},
                    QuoteCase{"Backslash", "C:\\dir", R"("C:\\dir")"},
                    QuoteCase{"InvalidByte", "a\xffz", R"("a\xffz")"},
                    QuoteCase{"TruncatedSequence", "a\xe2\x82", R"("a\xe2\x82")"},
                    QuoteCase{"Overlong", "\xc0\x80", R"("\xc0\x80")"},
                    QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"LoneContinuation", "\x80", R"("\x80")"},
                    QuoteCase{"C1Control", "\xc2\x80", R"("\u0080")"},
                    QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
                    QuoteCase{"SoftHyphen", "\xc2\xad", R"("\u00ad")"},
                    QuoteCase{"ZeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
                    QuoteCase{"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
                    QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
                    QuoteCase{"PrivateUse", "\xee\x80\x80", R"("\ue000")"},
                    QuoteCase{"Noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
                    QuoteCase{"LanguageTag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
                    QuoteCase{"SupplementaryPrivateUse", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
                    QuoteCase{"Latin1Letter", "h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
                    QuoteCase{"Cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
                    QuoteCase{"Emoji", "ok \xf0\x9f\x98\x80", "\"ok \xf0\x9f\x98\x80\""},
                    QuoteCase{"ValidReplacementChar", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""}),
    [](const testing::TestParamInfo<QuoteCase>& p) { return std::string(p.param.name); });

struct FloatCase {
  const char* name;
  double input;
  std::string want;
};

class PercentGTest : public testing::TestWithParam<FloatCase> {};

TEST_P(PercentGTest, MatchesGoPercentG) {
  EXPECT_EQ(g(GetParam().input), GetParam().want);
}

// The shortest digits that round-trip are used. Exponent form applies when the decimal exponent is
// below -4 or at least 6, so 999999 stays fixed while 1e6 becomes 1e+06. The exponent has at least
// two digits, and infinities carry an explicit sign.
INSTANTIATE_TEST_SUITE_P(
    Table, PercentGTest,
    testing::Values(FloatCase{"Zero", 0.0, "0"}, FloatCase{"NegativeZero", -0.0, "-0"},
                    FloatCase{"One", 1.0, "1"}, FloatCase{"OneAndAHalf", 1.5, "1.5"},
                    FloatCase{"NegativeHalf", -0.5, "-0.5"}, FloatCase{"Tenth", 0.1, "0.1"},
                    FloatCase{"Third", 1.0 / 3.0, "0.3333333333333333"},
                    FloatCase{"LargestFixed", 100000.0, "100000"},
                    FloatCase{"SixDigitsFixed", 999999.0, "999999"},
                    FloatCase{"FractionFixed", 123456.7, "123456.7"},
                    FloatCase{"Million", 1e6, "1e+06"},
                    FloatCase{"MillionDigits", 1234567.0, "1.234567e+06"},
                    FloatCase{"NineDigits", 123456789.0, "1.23456789e+08"},
                    FloatCase{"Big", 1e21, "1e+21"}, FloatCase{"SmallestFixed", 0.0001, "0.0001"},
                    FloatCase{"SmallFixedDigits", 0.00012345, "0.00012345"},
                    FloatCase{"SmallExponent", 1e-5, "1e-05"},
                    FloatCase{"NegativeSmallExponent", -1.5e-5, "-1.5e-05"},
                    FloatCase{"Max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                    FloatCase{"Denormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
                    FloatCase{"PositiveInfinity", std::numeric_limits<double>::infinity(), "+Inf"},
                    FloatCase{"NegativeInfinity", -std::numeric_limits<double>::infinity(), "-Inf"},
                    FloatCase{"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"}),
    [](const testing::TestParamInfo<FloatCase>& p) { return std::string(p.param.name); });

class JsonNumberTest : public testing::TestWithParam<FloatCase> {};

TEST_P(JsonNumberTest, MatchesGoEncodingJson) {
  const std::optional<std::string> got = jsonNumber(GetParam().input);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, GetParam().want);
}

// Fixed notation applies from 1e-6 up to but excluding 1e21. Outside that range the exponent is
// written without zero padding, as in 1e-7, with an explicit sign only for positive exponents, as
// in 1e+21.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonNumberTest,
    testing::Values(FloatCase{"Zero", 0.0, "0"}, FloatCase{"NegativeZero", -0.0, "-0"},
                    FloatCase{"Integral", 3.0, "3"}, FloatCase{"Half", 2.5, "2.5"},
                    FloatCase{"Tenth", 0.1, "0.1"}, FloatCase{"Million", 1e6, "1000000"},
                    FloatCase{"NineDigits", 123456789.0, "123456789"},
                    FloatCase{"BelowExponentLimit", 1e20, "100000000000000000000"},
                    FloatCase{"ExponentLimit", 1e21, "1e+21"},
                    FloatCase{"BigDigits", 1.2345e22, "1.2345e+22"},
                    FloatCase{"SmallestFixed", 1e-6, "0.000001"},
                    FloatCase{"SingleDigitExponent", 1e-7, "1e-7"},
                    FloatCase{"NegativeSingleDigitExponent", -1e-7, "-1e-7"},
                    FloatCase{"TwoDigitExponent", 1.5e-10, "1.5e-10"},
                    FloatCase{"Denormal", std::numeric_limits<double>::denorm_min(), "5e-324"}),
    [](const testing::TestParamInfo<FloatCase>& p) { return std::string(p.param.name); });

TEST(JsonNumberNonFiniteTest, Nothing) {
  // Non-finite values have no JSON form, so jsonNumber returns nothing for them.
  EXPECT_FALSE(jsonNumber(std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(jsonNumber(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(jsonNumber(-std::numeric_limits<double>::infinity()).has_value());
}

TEST(SprintfTest, Table) {
  const Error err = Error::make("disk full");
  const Error nilErr;
  const std::string owned = "owned";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Verbs accept their own argument kinds. %x on a string gives the hex of its bytes, and %q on an
  // int gives a quoted character, so 65 becomes 'A'. A mismatch prints %!verb(type=value), a
  // missing argument prints %!verb(MISSING), extra arguments are dropped, and a lone trailing %
  // prints %!(NOVERB).
  const Case cases[] = {
      {"NoVerbs", sprintf("plain text", {}), "plain text"},
      {"Percent", sprintf("100%%", {}), "100%"},
      {"StringS", sprintf("[%s]", {"abc"}), "[abc]"},
      {"StdStringS", sprintf("%s", {owned}), "owned"},
      {"StringV", sprintf("%v", {std::string_view("view")}), "view"},
      {"StringQ", sprintf("%q", {"a\"b\n"}), R"("a\"b\n")"},
      {"StringX", sprintf("%x", {"hi"}), "6869"},
      {"IntD", sprintf("%d", {-7}), "-7"},
      {"IntV", sprintf("%v", {42}), "42"},
      {"IntS", sprintf("%s", {42}), "42"},
      {"LongLongD", sprintf("%d", {-9223372036854775807LL - 1}), "-9223372036854775808"},
      {"UnsignedD", sprintf("%d", {18446744073709551615ULL}), "18446744073709551615"},
      {"IntX", sprintf("%x", {255}), "ff"},
      {"NegativeIntX", sprintf("%x", {-255}), "-ff"},
      {"UnsignedX", sprintf("%x", {0xdeadbeefu}), "deadbeef"},
      {"IntQ", sprintf("%q", {65}), "'A'"},
      {"DoubleG", sprintf("%g", {1e6}), "1e+06"},
      {"DoubleV", sprintf("%v", {1.5}), "1.5"},
      {"ErrorS", sprintf("%s", {err}), "disk full"},
      {"ErrorV", sprintf("failed: %v", {err}), "failed: disk full"},
      {"ErrorW", sprintf("failed: %w", {err}), "failed: disk full"},
      {"ErrorQ", sprintf("%q", {err}), R"("disk full")"},
      {"NilErrorV", sprintf("%v", {nilErr}), "<nil>"},
      {"Several", sprintf("%s=%d (%q)", {"n", 3, "x"}), R"(n=3 ("x"))"},
      {"MissingArg", sprintf("%d and %d", {1}), "1 and %!d(MISSING)"},
      {"MissingString", sprintf("%s", {}), "%!s(MISSING)"},
      {"PercentTakesNoArg", sprintf("%d%%", {5}), "5%"},
      {"ExtraArgIgnored", sprintf("%d", {1, 2}), "1"},
      {"UnknownVerb", sprintf("%z", {1}), "%!z(int=1)"},
      {"UnknownVerbString", sprintf("%z", {"s"}), "%!z(string=s)"},
      {"IntWithStringVerbD", sprintf("%d", {"x"}), "%!d(string=x)"},
      {"DoubleWithD", sprintf("%d", {2.5}), "%!d(float64=2.5)"},
      {"IntWithG", sprintf("%g", {2}), "%!g(int=2)"},
      {"WrapNonError", sprintf("%w", {"x"}), "%!w(string=x)"},
      {"TrailingPercent", sprintf("50%", {}), "50%!(NOVERB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ErrorfTest, WrapKeepsCauseIdentity) {
  const Error cause = Error::make("connection refused");
  // %w puts the cause's text into the message and records the cause itself, so is() still matches
  // the original object.
  const Error err = errorf("dial %s: %w", {"host", cause});
  EXPECT_EQ(err.text(), "dial host: connection refused");
  EXPECT_TRUE(err.is(cause));
  EXPECT_EQ(err.cause(), cause);
  // An equal text is not the same error.
  EXPECT_FALSE(err.is(Error::make("connection refused")));
}

TEST(ErrorfTest, WrapKeepsHelperErrorReachable) {
  const Error cause = Error::helper("E_BUSY", "try later");
  // A helper error's code stays reachable through the errorf wrap, and its text keeps the code
  // followed by ": " and the message.
  const Error err = errorf("step %d: %w", {2, cause});
  EXPECT_EQ(err.text(), "step 2: E_BUSY: try later");
  ASSERT_NE(err.helperError(), nullptr);
  EXPECT_EQ(err.helperError()->code, "E_BUSY");
}

TEST(ErrorfTest, Table) {
  const Error first = Error::make("first");
  const Error second = Error::make("second");
  struct Case {
    const char* name;
    Error err;
    std::string wantText;
    Error wantCause;
  };
  // Only the first %w becomes the cause, and %v never wraps. %w given a non-error or a nil error
  // prints a bad-verb marker and records no cause.
  const Case cases[] = {
      {"NoWrap", errorf("plain %d", {1}), "plain 1", Error()},
      {"VerbVDoesNotWrap", errorf("saw %v", {first}), "saw first", Error()},
      {"FirstWrapWins", errorf("%w then %w", {first, second}), "first then second", first},
      {"WrapNonError", errorf("%w", {"x"}), "%!w(string=x)", Error()},
      {"WrapNilError", errorf("%w", {Error()}), "%!w(<nil>)", Error()},
  };
  for (const Case& c : cases) {
    // Each errorf result is a non-empty error, even when its text comes only from a bad-verb
    // marker.
    EXPECT_TRUE(static_cast<bool>(c.err)) << c.name;
    EXPECT_EQ(c.err.text(), c.wantText) << c.name;
    EXPECT_EQ(c.err.cause(), c.wantCause) << c.name;
  }
}

}  // namespace
}  // namespace qel::fmt
