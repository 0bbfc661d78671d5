/*
 * Renders Go-style format strings. render copies the text between percent signs and decodes each
 * verb as one whole rune. It passes each verb with the next argument to appendArg, which
 * dispatches on the argument's variant type and falls back to appendBadVerb when the verb does not
 * suit it. sprintf and errorf share render, but only errorf passes a cause slot, which the first
 * non-nil error under %w fills. Quoting runs through decodeRune, isPrint and appendEscapedRune,
 * while g and jsonNumber share shortestDigits and pick the exponent or fixed layout by their own
 * thresholds.
 */
#include "foundation/format.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "foundation/utf8.h"

namespace qel::fmt {
namespace {

// Stands in for any rune that cannot be shown as itself: undecodable input, values above kMaxRune,
// and surrogates passed to quoteRune.
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";

// width is the number of bytes consumed. When valid is false, rune holds kRuneError and callers
// escape only the byte at the start.
struct Decoded {
  char32_t rune;
  size_t width;
  bool valid;
};

uint8_t byteAt(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

// Decodes one rune the way Go's utf8.DecodeRuneInString does: any malformed, overlong,
// surrogate or truncated sequence yields a single invalid byte, so the caller escapes byte by
// byte.
Decoded decodeRune(std::string_view s, size_t i) {
  utf8::Rune r = utf8::decode(s, i);
  return {r.valid ? static_cast<char32_t>(r.cp) : kRuneError, r.len, r.valid};
}

void appendUTF8(std::string& out, char32_t r) {
  out += utf8::encode(static_cast<uint32_t>(r));
}

// A compact stand-in for Go's unicode.IsPrint: graphic runes plus U+0020 print, while other
// spaces, format controls, private use, surrogates and noncharacters do not. Unassigned code
// points are treated as printable, which is where this differs from Go's full tables.
bool isPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r <= 0x7E) return true;
  if (r < 0xA1) return false;  // DEL, C1 controls and the no-break space
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  if (r >= 0xF0000) return false;            // planes 15 and 16 are private use
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  for (const Range& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Writes exactly `digits` nibbles, most significant first and zero-padded, and drops any higher
// bits of v. For example, v=7 with digits=2 gives "07".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Go's appendEscapedRune for the given quote character.
void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
  // The quote character and the backslash are printable, so they must be caught before the isPrint
  // test or they would pass through unescaped. Casting to char is sound here because both are
  // ASCII.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    appendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// Go's strconv.QuoteRune, which %q gives an integer.
std::string quoteRune(uint64_t v) {
  // A negative int64 arrives here wrapped to a huge uint64 and so also becomes U+FFFD. U+FFFD
  // passes isPrint, so -1 renders as the replacement character between single quotes.
  char32_t r = v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
  if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

// The shortest round-trip digits of |v| as 0.d1d2...dn × 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

// to_chars in scientific form with no precision yields the shortest round-trip digits. For
// example, 1234.5 becomes "1.2345e+03", giving digits "12345" and point 4, and zero becomes
// "0e+00", giving digits "0" and point 1. The sign is dropped by fabs, so callers add it
// themselves.
Digits shortestDigits(double v) {
  char buf[64];
  const std::to_chars_result res =
      std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  Digits d;
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over while a '-' is kept.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  d.point = exp + 1;
  return d;
}

// Go's fmtE with the shortest digits: d.ddde±XX.
void appendExponentForm(std::string& out, const Digits& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += 'e';
  // The exponent always has at least two digits: digits "15" with point -4 give exponent -5 and
  // the text "1.5e-05".
  int exp = d.digits == "0" ? 0 : d.point - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Go's fmtF with exactly as many fraction digits as the shortest form needs.
void appendFixedForm(std::string& out, const Digits& d) {
  // Zeros pad the integer part past the last digit, and zeros before the first digit lead the
  // fraction. Digits "12345" with point 2 give "12.345", digits "5" with point -1 give "0.05", and
  // digits "1" with point 3 give "100".
  const int count = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += i < count ? d.digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  const int fraction = count - d.point;
  if (fraction > 0) {
    out += '.';
    for (int i = 0; i < fraction; ++i) {
      const int at = d.point + i;
      out += at >= 0 && at < count ? d.digits[static_cast<size_t>(at)] : '0';
    }
  }
}

std::string formatSigned(int64_t v) {
  return std::to_string(v);
}

std::string hexUnsigned(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), kLowerHex[v & 0xF]);
    v >>= 4;
  }
  return out;
}

std::string hexSigned(int64_t v) {
  if (v >= 0) return hexUnsigned(static_cast<uint64_t>(v));
  // Negate in unsigned arithmetic so that the most negative value does not overflow.
  return "-" + hexUnsigned(0 - static_cast<uint64_t>(v));
}

std::string hexBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) appendHex(out, static_cast<uint8_t>(c), 2);
  return out;
}

// Go's "%!z(type=value)" for a verb that does not suit the argument.
void appendBadVerb(std::string& out, std::string_view verb, const Arg& arg) {
  out += "%!";
  out.append(verb);
  out += '(';
  const auto& v = arg.value();
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    out += "string=";
    out += *s;
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out += "int=";
    out += formatSigned(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    out += "uint=";
    out += std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out += "float64=";
    out += g(*d);
  } else {
    const Error* e = std::get<const Error*>(v);
    if (e == nullptr || !*e) {
      out += "<nil>";
    } else {
      out += "error=";
      out += e->text();
    }
  }
  out += ')';
}

// Renders one verb with its argument. When wrapping, the first error under %w is stored in
// *cause.
void appendArg(std::string& out, std::string_view verb, const Arg& arg, bool wrapping,
               Error* cause) {
  // A multi-byte verb gets '\0', which matches no case, so it falls through to appendBadVerb with
  // its bytes intact.
  const char c = verb.size() == 1 ? verb[0] : '\0';
  const auto& v = arg.value();
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    switch (c) {
      case 's':
      case 'v':
        out += *s;
        return;
      case 'q':
        out += quote(*s);
        return;
      case 'x':
        out += hexBytes(*s);
        return;
      default:
        break;
    }
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    switch (c) {
      case 's':
      case 'v':
      case 'd':
        out += formatSigned(*i);
        return;
      case 'x':
        out += hexSigned(*i);
        return;
      case 'q':
        out += quoteRune(static_cast<uint64_t>(*i));
        return;
      default:
        break;
    }
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    switch (c) {
      case 's':
      case 'v':
      case 'd':
        out += std::to_string(*u);
        return;
      case 'x':
        out += hexUnsigned(*u);
        return;
      case 'q':
        out += quoteRune(*u);
        return;
      default:
        break;
    }
  } else if (const auto* d = std::get_if<double>(&v)) {
    switch (c) {
      case 's':
      case 'v':
      case 'g':
        out += g(*d);
        return;
      default:
        break;
    }
  } else {
    const Error* e = std::get<const Error*>(v);
    // Both a null pointer and an Error that tests false count as nil. Every verb other than %v
    // falls through to appendBadVerb.
    if (e == nullptr || !*e) {
      // Go prints a nil error only through %v.
      if (c == 'v') {
        out += "<nil>";
        return;
      }
    } else {
      switch (c) {
        case 'w':
          // Only the first such error is kept because later ones find *cause already set. sprintf
          // passes no slot, so there %w only prints the text.
          if (wrapping && cause != nullptr && !*cause) *cause = *e;
          out += e->text();
          return;
        case 's':
        case 'v':
          out += e->text();
          return;
        case 'q':
          out += quote(e->text());
          return;
        case 'x':
          out += hexBytes(e->text());
          return;
        default:
          break;
      }
    }
  }
  // Reached by every case that breaks out of its switch, meaning any verb the argument's type does
  // not support.
  appendBadVerb(out, verb, arg);
}

std::string render(std::string_view format, std::initializer_list<Arg> args, bool wrapping,
                   Error* cause) {
  std::string out;
  out.reserve(format.size() + 16);
  // Arguments are consumed in order, one per verb, and %% consumes none. Surplus arguments are
  // never read.
  const Arg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    // The format ends in a lone percent sign, so there is no verb to decode.
    if (pct + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is a whole rune, so a stray multi-byte character is reported intact.
    const size_t width = decodeRune(format, pct + 1).width;
    const std::string_view verb = format.substr(pct + 1, width);
    i = pct + 1 + width;
    if (verb == "%") {
      out += '%';
      continue;
    }
    // For example, sprintf("%d %d", {1}) renders "1 %!d(MISSING)".
    if (next == args.end()) {
      out += "%!";
      out.append(verb);
      out += "(MISSING)";
      continue;
    }
    appendArg(out, verb, *next, wrapping, cause);
    ++next;
  }
  return out;
}

}  // namespace

// Each invalid byte is escaped alone as \xNN and scanning resumes at the next byte, while valid
// runes go through appendEscapedRune with '"' as the quote character.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeRune(s, i);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, byteAt(s, i), 2);
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::string g(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // With exp = point-1, 1e6 has point 7 and exp 6, so it renders as "1e+06". 0.0001 has point -3
  // and exp -4, so it stays fixed as "0.0001". Negative zero keeps its sign through signbit and
  // renders as "-0".
  const Digits d = shortestDigits(v);
  std::string out;
  if (std::signbit(v)) out += '-';
  const int exp = d.point - 1;
  if (exp < -4 || exp >= 6) {
    appendExponentForm(out, d);
  } else {
    appendFixedForm(out, d);
  }
  return out;
}

std::optional<std::string> jsonNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  const double abs = std::fabs(v);
  const Digits d = shortestDigits(v);
  std::string out;
  if (std::signbit(v)) out += '-';
  // Zero is exempt from the exponent layout and prints as "0", or "-0" for negative zero. 1e-7 is
  // below 1e-6 and goes to the exponent form, while 1e20 stays fixed as twenty-one digits.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    appendExponentForm(out, d);
    // Like encoding/json, "e-07" becomes "e-7".
    const size_t n = out.size();
    // The zero is trimmed only when the exponent is negative and has exactly two digits, so
    // "e-100" is left alone.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  } else {
    appendFixedForm(out, d);
  }
  return out;
}

std::string sprintf(std::string_view format, std::initializer_list<Arg> args) {
  return render(format, args, false, nullptr);
}

// cause starts empty, and render fills it only from a non-nil error under %w. Without one the
// result carries text alone.
Error errorf(std::string_view format, std::initializer_list<Arg> args) {
  Error cause;
  std::string text = render(format, args, true, &cause);
  if (cause) return Error::wrapping(std::move(text), std::move(cause));
  return Error::make(std::move(text));
}

}  // namespace qel::fmt
