// Go-style message formatting, kept in one place so that every message of the program renders
// its placeholders alike.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/error.h"

namespace qel::fmt {

// Double-quoted with Go's escapes: \a \b \f \n \r \t \v \\ \", printable runes as they are,
// other runes as \xNN (bytes below 0x80 and invalid UTF-8), \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// The shortest decimal form that reads back to the same double, switching to an exponent
// ("1e+06", "1.5e-05") when the exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
std::string g(double v);

// The JSON number form of a double: shortest round-trip digits, no fraction for integral
// values, an exponent only below 1e-6 or from 1e21 on ("1e-7", "1e+21"). Nothing for NaN
// and infinities, which JSON cannot hold.
std::optional<std::string> jsonNumber(double v);

// One placeholder argument. %s and %v print text or numbers plainly, %q quotes text, %d a
// decimal integer, %g a double, %x lowercase hexadecimal of an integer, %w (and %v) the text
// of an error; %% is a percent sign.
class Arg {
 public:
  Arg(std::string_view s) : v_(s) {}                           // NOLINT(implicit)
  Arg(const std::string& s) : v_(std::string_view(s)) {}       // NOLINT(implicit)
  Arg(const char* s) : v_(std::string_view(s)) {}              // NOLINT(implicit)
  Arg(int v) : v_(static_cast<int64_t>(v)) {}                  // NOLINT(implicit)
  Arg(long v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT(implicit)
  Arg(long long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT(implicit)
  Arg(unsigned v) : v_(static_cast<uint64_t>(v)) {}            // NOLINT(implicit)
  Arg(unsigned long v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT(implicit)
  Arg(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT(implicit)
  Arg(double v) : v_(v) {}                                     // NOLINT(implicit)
  Arg(const Error& e) : v_(&e) {}                              // NOLINT(implicit)

  const auto& value() const { return v_; }

 private:
  std::variant<std::string_view, int64_t, uint64_t, double, const Error*> v_;
};

// printf in Go's manner for the verbs above. A verb without an argument renders as
// "%!v(MISSING)", an unknown verb as "%!z(...)" like Go; extra arguments are ignored.
std::string sprintf(std::string_view format, std::initializer_list<Arg> args);

// An error whose text is sprintf(format, args); the first %w argument becomes its cause.
Error errorf(std::string_view format, std::initializer_list<Arg> args);

}  // namespace qel::fmt
