/*
 * Tests the time type in three ways: table-driven parsing of RFC 3339 text, refusal of malformed
 * text, and formatting in both the time's own offset and UTC. They also cover normalisation in
 * Time::fromUnix, ordering of instants across offsets, and log-time formatting under a chosen TZ.
 * Each FormatCase row is parsed, formatted, then parsed again, so parsing and formatting must
 * agree. The log-time tests change the process-wide TZ through logTimeInZone, which restores it
 * after every call.
 */
#include "foundation/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qel {
namespace {

// One accepted text and the fields it must yield. unixSeconds is the instant itself, so
// "16:30:00+02:00" and "14:30:00Z" on the same day both expect 1804257000 and differ only in
// offsetSeconds.
struct ParseCase {
  const char* name;
  std::string text;
  int64_t unixSeconds;
  int32_t nanos;
  // Positive east of UTC: +23:59 is 23*3600 + 59*60 = 86340, and -05:30 is -19800.
  int32_t offsetSeconds;
};

class ParseValidTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseValidTest, Fields) {
  const ParseCase& c = GetParam();
  const std::optional<Time> t = parseRFC3339(c.text);
  ASSERT_TRUE(t.has_value()) << c.text;
  EXPECT_EQ(t->unixSeconds, c.unixSeconds);
  EXPECT_EQ(t->nanos, c.nanos);
  EXPECT_EQ(t->offsetSeconds, c.offsetSeconds);
  // A parsed time is never the zero value, even at the epoch.
  EXPECT_FALSE(t->zero);
}

// Rows pin edge cases. Fraction digits past nine are truncated, not rounded (.123456789987 gives
// 123456789). Before the epoch the seconds go down and nanos stay non-negative (23:59:59.5 on
// 1969-12-31 gives -1 and 500000000). Years run 0000 to 9999.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseValidTest,
    testing::Values(
        ParseCase{"Utc", "2027-03-05T14:30:00Z", 1804257000, 0, 0},
        ParseCase{"PositiveOffset", "2027-03-05T16:30:00+02:00", 1804257000, 0, 7200},
        ParseCase{"NegativeOffset", "2027-03-05T09:00:00-05:30", 1804257000, 0, -19800},
        ParseCase{"ZeroOffsetNumeric", "2027-03-05T14:30:00+00:00", 1804257000, 0, 0},
        ParseCase{"LargestOffset", "2027-03-06T14:29:00+23:59", 1804257000, 0, 86340},
        ParseCase{"LowercaseSeparators", "2027-03-05t14:30:00z", 1804257000, 0, 0},
        ParseCase{"OneDigitFraction", "2027-03-05T14:30:00.5Z", 1804257000, 500000000, 0},
        ParseCase{"NineDigitFraction", "2027-03-05T14:30:00.123456789Z", 1804257000, 123456789, 0},
        ParseCase{"TwelveDigitFractionTruncated", "2027-03-05T14:30:00.123456789987Z", 1804257000,
                  123456789, 0},
        ParseCase{"FractionWithOffset", "2027-03-05T16:30:00.000001+02:00", 1804257000, 1000, 7200},
        ParseCase{"LeapDay", "2024-02-29T12:00:00Z", 1709208000, 0, 0},
        ParseCase{"LeapDayCentury", "2000-02-29T00:00:00Z", 951782400, 0, 0},
        ParseCase{"Epoch", "1970-01-01T00:00:00Z", 0, 0, 0},
        ParseCase{"BeforeEpoch", "1969-12-31T23:59:59.5Z", -1, 500000000, 0},
        ParseCase{"OldDate", "1900-03-01T00:00:00Z", -2203891200, 0, 0},
        ParseCase{"FirstYear", "0000-01-01T00:00:00Z", -62167219200, 0, 0},
        ParseCase{"LastSecond", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0}),
    [](const testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

struct InvalidCase {
  const char* name;
  std::string text;
};

// Every row must yield nullopt. The 2100 row checks that century years are not leap years unless
// divisible by 400. Second 60 is refused, so leap seconds are not accepted. Offset hour 24 is
// refused though +23:59 parses.
class ParseInvalidTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(ParseInvalidTest, Rejected) {
  EXPECT_FALSE(parseRFC3339(GetParam().text).has_value()) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseInvalidTest,
    testing::Values(InvalidCase{"Empty", ""}, InvalidCase{"DateOnly", "2027-03-05"},
                    InvalidCase{"NoZone", "2027-03-05T14:30:00"},
                    InvalidCase{"NoLeapDay", "2027-02-29T00:00:00Z"},
                    InvalidCase{"NoLeapDayCentury", "2100-02-29T00:00:00Z"},
                    InvalidCase{"FebruaryThirtieth", "2028-02-30T00:00:00Z"},
                    InvalidCase{"AprilThirtyFirst", "2027-04-31T00:00:00Z"},
                    InvalidCase{"DayZero", "2027-03-00T00:00:00Z"},
                    InvalidCase{"MonthZero", "2027-00-10T00:00:00Z"},
                    InvalidCase{"MonthThirteen", "2027-13-01T00:00:00Z"},
                    InvalidCase{"Hour24", "2027-03-05T24:00:00Z"},
                    InvalidCase{"Minute60", "2027-03-05T23:60:00Z"},
                    InvalidCase{"Second60", "2027-03-05T23:59:60Z"},
                    InvalidCase{"OffsetHour24", "2027-03-05T14:30:00+24:00"},
                    InvalidCase{"OffsetMinute60", "2027-03-05T14:30:00+02:60"},
                    InvalidCase{"OffsetWithoutColon", "2027-03-05T14:30:00+0200"},
                    InvalidCase{"OffsetWithoutSign", "2027-03-05T14:30:00 02:00"},
                    InvalidCase{"SpaceSeparator", "2027-03-05 14:30:00Z"},
                    InvalidCase{"ShortMonth", "2027-3-05T14:30:00Z"},
                    InvalidCase{"FiveDigitYear", "12027-03-05T14:30:00Z"},
                    InvalidCase{"SignedYear", "-027-03-05T14:30:00Z"},
                    InvalidCase{"EmptyFraction", "2027-03-05T14:30:00.Z"},
                    InvalidCase{"CommaFraction", "2027-03-05T14:30:00,5Z"},
                    InvalidCase{"TrailingSpace", "2027-03-05T14:30:00Z "},
                    InvalidCase{"DoubleZone", "2027-03-05T14:30:00ZZ"},
                    InvalidCase{"LetterInDay", "2027-03-0xT14:30:00Z"}),
    [](const testing::TestParamInfo<InvalidCase>& p) { return std::string(p.param.name); });

// want keeps the parsed offset. A zero offset is written as Z, trailing fraction zeros are
// dropped, and a fraction of all zeros disappears entirely.
struct FormatCase {
  const char* name;
  std::string text;
  std::string want;     // the time's own offset
  std::string wantUTC;  // converted to UTC
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

// wantUTC shifts the wall clock by the offset, which can cross a month, a leap day or a year. For
// example, 01:00+03:00 on 2024-03-01 becomes 22:00 on 2024-02-29.
TEST_P(FormatTest, FromParsedText) {
  const FormatCase& c = GetParam();
  const std::optional<Time> t = parseRFC3339(c.text);
  ASSERT_TRUE(t.has_value()) << c.text;
  EXPECT_EQ(formatRFC3339(*t), c.want);
  EXPECT_EQ(formatRFC3339UTC(*t), c.wantUTC);
  // The formatted text reads back to the same instant and offset.
  const std::optional<Time> again = parseRFC3339(formatRFC3339(*t));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->sameInstant(*t));
  EXPECT_EQ(again->offsetSeconds, t->offsetSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatTest,
    testing::Values(FormatCase{"Utc", "2027-03-05T14:30:00Z", "2027-03-05T14:30:00Z",
                               "2027-03-05T14:30:00Z"},
                    FormatCase{"HalfSecond", "2027-03-05T14:30:00.5Z", "2027-03-05T14:30:00.5Z",
                               "2027-03-05T14:30:00.5Z"},
                    FormatCase{"TrailingZerosTrimmed", "2027-03-05T14:30:00.500000Z",
                               "2027-03-05T14:30:00.5Z", "2027-03-05T14:30:00.5Z"},
                    FormatCase{"ZeroFractionDropped", "2027-03-05T14:30:00.000Z",
                               "2027-03-05T14:30:00Z", "2027-03-05T14:30:00Z"},
                    FormatCase{"Nanoseconds", "2027-03-05T14:30:00.000000001Z",
                               "2027-03-05T14:30:00.000000001Z", "2027-03-05T14:30:00.000000001Z"},
                    FormatCase{"PositiveOffset", "2027-03-05T16:30:00+02:00",
                               "2027-03-05T16:30:00+02:00", "2027-03-05T14:30:00Z"},
                    FormatCase{"OffsetWithFraction", "2027-03-05T16:30:00.5+02:00",
                               "2027-03-05T16:30:00.5+02:00", "2027-03-05T14:30:00.5Z"},
                    FormatCase{"NegativeOffset", "2027-03-05T09:00:00-05:30",
                               "2027-03-05T09:00:00-05:30", "2027-03-05T14:30:00Z"},
                    FormatCase{"ZeroOffsetAsZ", "2027-03-05T14:30:00+00:00", "2027-03-05T14:30:00Z",
                               "2027-03-05T14:30:00Z"},
                    FormatCase{"LowercaseNormalised", "2027-03-05t14:30:00z",
                               "2027-03-05T14:30:00Z", "2027-03-05T14:30:00Z"},
                    FormatCase{"UtcCrossesMonth", "2027-03-01T01:00:00+03:00",
                               "2027-03-01T01:00:00+03:00", "2027-02-28T22:00:00Z"},
                    FormatCase{"UtcCrossesLeapDay", "2024-03-01T01:00:00+03:00",
                               "2024-03-01T01:00:00+03:00", "2024-02-29T22:00:00Z"},
                    FormatCase{"UtcCrossesYear", "2026-12-31T20:00:00-05:00",
                               "2026-12-31T20:00:00-05:00", "2027-01-01T01:00:00Z"},
                    FormatCase{"BeforeEpoch", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z",
                               "1969-12-31T23:59:59.25Z"},
                    FormatCase{"FirstYear", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z",
                               "0000-01-01T00:00:00Z"},
                    FormatCase{"LastSecond", "9999-12-31T23:59:59.999999999Z",
                               "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"}),
    [](const testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// fromUnix carries or borrows out-of-range nanos into seconds. For example, (5, 1500000000)
// becomes (6, 500000000), and (5, -1) becomes (4, 999999999). The result is always at offset 0.
TEST(FromUnixTest, Table) {
  struct Case {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    int64_t wantSeconds;
    int32_t wantNanos;
    std::string wantText;
  };
  const Case cases[] = {
      {"Epoch", 0, 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"Known", 1804257000, 500000000, 1804257000, 500000000, "2027-03-05T14:30:00.5Z"},
      {"NegativeSecond", -1, 0, -1, 0, "1969-12-31T23:59:59Z"},
      {"NegativeDay", -86400, 0, -86400, 0, "1969-12-31T00:00:00Z"},
      {"NanosCarry", 5, 1500000000, 6, 500000000, "1970-01-01T00:00:06.5Z"},
      {"NegativeNanosBorrow", 5, -1, 4, 999999999, "1970-01-01T00:00:04.999999999Z"},
  };
  for (const Case& c : cases) {
    const Time t = Time::fromUnix(c.seconds, c.nanos);
    EXPECT_FALSE(t.zero) << c.name;
    EXPECT_EQ(t.offsetSeconds, 0) << c.name;
    EXPECT_EQ(t.unixSeconds, c.wantSeconds) << c.name;
    EXPECT_EQ(t.nanos, c.wantNanos) << c.name;
    EXPECT_EQ(formatRFC3339(t), c.wantText) << c.name;
  }
}

TEST(TimeTest, NowIsSetAndRecent) {
  const Time t = Time::now();
  EXPECT_FALSE(t.zero);
  // Nanos must stay in [0, 1e9), the same range that fromUnix normalises to.
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  EXPECT_GT(t.unixSeconds, 1577836800);  // 2020-01-01
}

// Ordering and sameInstant compare instants, not wall-clock text. a and b name the same moment
// under different offsets, so neither precedes the other, and c is one nanosecond after b.
TEST(TimeTest, InstantsCompareAcrossOffsets) {
  const Time a = *parseRFC3339("2027-03-05T16:30:00+02:00");
  const Time b = *parseRFC3339("2027-03-05T14:30:00Z");
  const Time c = *parseRFC3339("2027-03-05T14:30:00.000000001Z");
  EXPECT_TRUE(a.sameInstant(b));
  EXPECT_FALSE(a < b);
  EXPECT_TRUE(b < c);
}

// Runs the log-time formatting under a given TZ and restores the previous zone afterwards.
std::string logTimeInZone(const char* tz, const Time& t) {
  // The old value is copied into a string before setenv, because setenv may invalidate the pointer
  // that getenv returned.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", tz, 1);
  // tzset makes the C library reread TZ. Without it, formatLogTime could still use the previously
  // loaded zone.
  tzset();
  std::string out = formatLogTime(t);
  // If TZ was originally absent, it is unset again rather than set to an empty value, so later
  // tests see the environment they started with.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return out;
}

TEST(LogTimeTest, Table) {
  const Time t = Time::fromUnix(1804257000, 123987654);  // 2027-03-05T14:30:00.123987654Z
  struct Case {
    const char* tz;
    std::string want;
  };
  // These are POSIX TZ strings, where the number after the name is hours west of UTC. "<+01>-1" is
  // therefore one hour east, printed as +01:00, and "<-05>5" prints -05:00. Milliseconds are
  // truncated: .123987654 prints as .123, not .124.
  const Case cases[] = {
      {"UTC0", "2027-03-05T14:30:00.123Z"},
      {"<+01>-1", "2027-03-05T15:30:00.123+01:00"},
      {"<+0530>-5:30", "2027-03-05T20:00:00.123+05:30"},
      {"<-05>5", "2027-03-05T09:30:00.123-05:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(logTimeInZone(c.tz, t), c.want) << c.tz;
}

TEST(LogTimeTest, WholeSecondKeepsMilliseconds) {
  // A whole second still prints three zero digits. The time one second before the epoch falls on
  // the last second of 1969.
  EXPECT_EQ(logTimeInZone("UTC0", Time::fromUnix(-1, 0)), "1969-12-31T23:59:59.000Z");
}

}  // namespace
}  // namespace qel
