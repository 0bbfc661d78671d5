/*
 * Converts between Time values and RFC 3339 text, and writes log timestamps, doing the calendar
 * arithmetic itself on day counts; the C library is consulted only by formatLogTime, for the local
 * offset. A Time keeps the instant as UTC seconds plus nanos, and offsetSeconds only says how to
 * display it. Parsing subtracts the written offset to reach UTC seconds. Formatting adds it back,
 * splits the result into a civil date and clock with appendWallClock, then appends the fraction
 * and the offset in that order.
 */
#include "foundation/time.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qel {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1'000'000'000;

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm), so that
// neither timegm nor the process time zone is involved.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day falls last: 2024-02-29 becomes year 2023, month index
  // 11, day of year (153*11+2)/5+29-1 = 365.
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years: y = -1 gives era -1, not 0, keeping yoe within [0, 399].
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // For 1970-01-01 the terms above sum to 719468, so subtracting it makes the epoch day 0.
  return era * 146097 + doe - 719468;
}

Civil civilFromDays(int64_t z) {
  // Inverse of daysFromCivil. Day 0 traces to era 4, yoe 369, doy 306, mp 10, giving month 1, day
  // 1 and year 369+1600+1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Month indexes 10 and 11 (January, February) belong to the next calendar year.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int daysInMonth(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // Rounds toward negative infinity: floorDiv(-1, 86400) is -1, so one second before the epoch
  // becomes 1969-12-31 with 86399 seconds, 23:59:59.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A fixed-width decimal field within [lo, hi], or -1.
int parseField(std::string_view s, int lo, int hi) {
  int v = 0;
  for (char c : s) {
    // Only digits are accepted, so a sign or space makes the whole field fail.
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= lo && v <= hi ? v : -1;
}

void appendPadded(std::string& out, int64_t v, int width) {
  // Negative years keep their sign ahead of the padding, as Go writes them.
  uint64_t magnitude = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    magnitude = 0 - magnitude;
  }
  const std::string digits = std::to_string(magnitude);
  // The width pads but never truncates: -5 at width 4 is "-0005", and year 12345 is written in
  // full.
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Date, time and separators of a wall-clock reading in seconds since the epoch.
void appendWallClock(std::string& out, int64_t wallSeconds) {
  const int64_t days = floorDiv(wallSeconds, kSecondsPerDay);
  // Always in [0, 86399], because the day count was floored.
  const int64_t secs = wallSeconds - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, secs / 3600, 2);
  out += ':';
  appendPadded(out, secs / 60 % 60, 2);
  out += ':';
  appendPadded(out, secs % 60, 2);
}

// The fraction with trailing zeros trimmed, and nothing at all for whole seconds.
void appendTrimmedFraction(std::string& out, int32_t nanos) {
  if (nanos <= 0) return;
  std::string digits = std::to_string(nanos);
  // Pads to nine digits so the leading zeros of the fraction stay: 5'000'000 becomes "005000000",
  // then trimmed to "005". find_last_not_of cannot miss, since nanos is positive.
  if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

// "Z" for UTC, else ±hh:mm; seconds of an odd historical offset are dropped as Go does.
void appendOffset(std::string& out, int32_t offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  // Division truncates toward zero for either sign: -3661 seconds becomes 61 minutes after the
  // '-', written "-01:01".
  int32_t minutes = offsetSeconds / 60;
  if (offsetSeconds < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  appendPadded(out, minutes / 60, 2);
  out += ':';
  appendPadded(out, minutes % 60, 2);
}

}  // namespace

Time Time::now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
  // Floored so that a clock before the epoch still yields nanos within [0, 1e9).
  const int64_t seconds = floorDiv(ns, kNanosPerSecond);
  return fromUnix(seconds, static_cast<int32_t>(ns - seconds * kNanosPerSecond));
}

Time Time::fromUnix(int64_t seconds, int32_t nanos) {
  // Out-of-range nanoseconds carry into the seconds, like Go's time.Unix.
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    // nanos = -1 gives carry -1, one second fewer and 999'999'999 nanos.
    const int32_t carry = static_cast<int32_t>(floorDiv(nanos, kNanosPerSecond));
    seconds += carry;
    nanos -= carry * kNanosPerSecond;
  }
  Time t;
  t.unixSeconds = seconds;
  t.nanos = nanos;
  t.offsetSeconds = 0;
  t.zero = false;
  return t;
}

std::optional<Time> parseRFC3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;  // "2006-01-02T15:04:05Z" at the least
  // The separators sit at fixed offsets. With at least 20 bytes present, every substr below has
  // its full width.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  const int year = parseField(s.substr(0, 4), 0, 9999);
  const int month = parseField(s.substr(5, 2), 1, 12);
  // The month must be known before the day's upper bound can be chosen; 2023-02-29 then fails,
  // 2024-02-29 passes.
  if (year < 0 || month < 0) return std::nullopt;
  const int day = parseField(s.substr(8, 2), 1, daysInMonth(month, year));
  const int hour = parseField(s.substr(11, 2), 0, 23);
  const int minute = parseField(s.substr(14, 2), 0, 59);
  const int second = parseField(s.substr(17, 2), 0, 59);
  if (day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  s.remove_prefix(19);

  int32_t nanos = 0;
  // A '.' must be followed by a digit. Otherwise the '.' is left for the offset check below, which
  // rejects it.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int32_t scale = kNanosPerSecond;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      // Digits past nanoseconds are dropped, not rounded.
      if (scale > 1) {
        scale /= 10;
        // Each digit takes the next lower place: ".5" adds 5 * 100'000'000.
        nanos += (s[n] - '0') * scale;
      }
    }
    s.remove_prefix(n);
  }

  int32_t offset = 0;
  // Whatever remains must be exactly "Z", "z" or a six-byte ±HH:MM; any other trailing text fails.
  if (s != "Z" && s != "z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    const int oh = parseField(s.substr(1, 2), 0, 23);
    const int om = parseField(s.substr(4, 2), 0, 59);
    if (oh < 0 || om < 0) return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  Time t;
  t.unixSeconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                  second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  t.zero = false;
  return t;
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  // 35 is the longest output: 19 clock bytes, a nine-digit fraction with its dot, and a ±hh:mm
  // offset.
  out.reserve(35);
  appendWallClock(out, t.unixSeconds + t.offsetSeconds);
  appendTrimmedFraction(out, t.nanos);
  appendOffset(out, t.offsetSeconds);
  return out;
}

std::string formatRFC3339UTC(const Time& t) {
  Time utc = t;
  // The instant is unchanged; only the display offset becomes 0, so the clock shifts to UTC and
  // "Z" is written.
  utc.offsetSeconds = 0;
  return formatRFC3339(utc);
}

std::string formatLogTime(const Time& t) {
  const auto seconds = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  int64_t offset = 0;
  // If localtime_r fails, the offset stays 0 and the UTC clock is written with "Z".
  if (localtime_r(&seconds, &local) != nullptr) offset = local.tm_gmtoff;
  std::string out;
  out.reserve(29);
  appendWallClock(out, t.unixSeconds + offset);
  out += '.';
  // Milliseconds are truncated, not rounded: 123'456'789 nanos gives "123".
  appendPadded(out, t.nanos / 1'000'000, 3);
  appendOffset(out, static_cast<int32_t>(offset));
  return out;
}

}  // namespace qel
