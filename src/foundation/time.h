// Points in time as the wire carries them: RFC 3339 text with the sender's offset kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

struct Time {
  int64_t unixSeconds = 0;    // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;          // 0 .. 999'999'999
  int32_t offsetSeconds = 0;  // the zone offset the time was written with; 0 for UTC ("Z")
  bool zero = true;           // the zero value, never set from text

  static Time now();
  static Time fromUnix(int64_t seconds, int32_t nanos);

  // Comparison of the instants, offsets ignored.
  friend bool operator<(const Time& a, const Time& b) {
    return a.unixSeconds != b.unixSeconds ? a.unixSeconds < b.unixSeconds : a.nanos < b.nanos;
  }
  bool sameInstant(const Time& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" with a fraction of any length (digits past
// the ninth are dropped). Years 0000-9999. Nothing on malformed text or an impossible date.
std::optional<Time> parseRFC3339(std::string_view text);

// RFC 3339 with the time's own offset ("Z" for 0) and the fraction written only as far as
// needed: 2027-03-05T14:30:00.5+02:00.
std::string formatRFC3339(const Time& t);

// The instant converted to UTC, fraction trimmed, always "Z": 2027-03-05T14:30:00.5Z.
std::string formatRFC3339UTC(const Time& t);

// Local wall-clock time with milliseconds and the local offset, for log lines:
// 2026-12-16T06:40:05.123+01:00 (or ...Z when the local zone is UTC).
std::string formatLogTime(const Time& t);

}  // namespace qel
