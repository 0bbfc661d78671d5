// UTF-8, decoded and encoded in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::utf8 {

inline constexpr uint32_t kReplacement = 0xFFFD;

struct Rune {
  uint32_t cp = kReplacement;
  size_t len = 1;      // bytes taken
  bool valid = false;  // false: one byte that starts no valid character, taken as U+FFFD
};

// The character that starts at byte `i` of `s` (i < s.size()). Overlong forms, surrogates and
// values beyond U+10FFFF are invalid.
Rune decode(std::string_view s, size_t i);

// Every character of `s`, each invalid byte as U+FFFD.
std::vector<uint32_t> codepoints(std::string_view s);

// The UTF-8 bytes of code point `cp`.
std::string encode(uint32_t cp);

// `s` with the ASCII letters lower-cased and every other byte kept.
std::string asciiLower(std::string_view s);

}  // namespace qel::utf8
