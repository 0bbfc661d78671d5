/*
 * Decodes and encodes UTF-8 by hand. decode reads the sequence length from the lead byte, checks
 * each continuation byte, and rejects overlong forms, surrogates and values past U+10FFFF.
 * codepoints walks a string through decode, so each byte that starts no valid character becomes
 * U+FFFD and advances one byte.
 */
#include "foundation/utf8.h"

namespace qel::utf8 {

Rune decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Continuation bytes (0x80-0xBF) and bytes from 0xF8 up cannot start a character and get length
  // 0.
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 0;
  // A sequence running past the end is invalid, and only its first byte is taken.
  if (n == 0 || i + n > s.size()) return Rune{};
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return Rune{};
    cp = cp << 6 | (b(i + k) & 0x3Fu);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // An overlong form decodes below its length's minimum: C0 80 gives 0, under 0x80, and is
  // rejected.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Rune{};
  return Rune{cp, n, true};
}

std::vector<uint32_t> codepoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    out.push_back(r.cp);
    // An invalid Rune keeps its default length of 1, so the loop always moves forward.
    i += r.len;
  }
  return out;
}

std::string encode(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up are never in the range, so multibyte UTF-8 passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qel::utf8
