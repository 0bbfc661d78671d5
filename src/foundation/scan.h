// Byte scans over long texts (clipboard contents, base64 images): sixteen bytes at a time where
// the processor allows, one at a time otherwise. Each gives the index of the first byte of
// `p[0, n)` that matches, or `n` when none does.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::scan {

namespace detail {

// Runs `block` over whole 16-byte blocks while it reports no match, then `byte` over the rest.
template <class Block, class Byte>
inline size_t first(const char* p, size_t n, Block block, Byte byte) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    int mask = _mm_movemask_epi8(block(v));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  (void)block;
#endif
  for (; i < n; ++i) {
    if (byte(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

#if defined(__SSE2__)
inline __m128i eq(__m128i v, char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}
#endif

}  // namespace detail

// The first byte that is not ASCII.
inline size_t nonAscii(const char* p, size_t n) {
  return detail::first(
      p, n, [](auto v) { return v; },  // the movemask of the bytes themselves is their top bits
      [](unsigned char c) { return c >= 0x80; });
}

// The first byte a JSON string cannot carry as it is: a control character, '"', '\\', one of
// '<', '>', '&' (always escaped here) or any non-ASCII byte (to be checked as UTF-8).
inline size_t jsonSpecial(const char* p, size_t n) {
  return detail::first(
      p, n,
      [](auto v) {
#if defined(__SSE2__)
        // Signed: bytes from 0x80 up are negative, so one comparison finds them and the
        // control characters.
        __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
        m = _mm_or_si128(m, _mm_or_si128(detail::eq(v, '"'), detail::eq(v, '\\')));
        m = _mm_or_si128(m, _mm_or_si128(detail::eq(v, '<'), detail::eq(v, '>')));
        return _mm_or_si128(m, detail::eq(v, '&'));
#else
        return v;
#endif
      },
      [](unsigned char c) {
        return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
      });
}

// The first '"' or '\\'.
inline size_t quoteOrBackslash(const char* p, size_t n) {
  return detail::first(
      p, n,
      [](auto v) {
#if defined(__SSE2__)
        return _mm_or_si128(detail::eq(v, '"'), detail::eq(v, '\\'));
#else
        return v;
#endif
      },
      [](unsigned char c) { return c == '"' || c == '\\'; });
}

// The first '"'.
inline size_t quote(const char* p, size_t n) {
  return detail::first(
      p, n,
      [](auto v) {
#if defined(__SSE2__)
        return detail::eq(v, '"');
#else
        return v;
#endif
      },
      [](unsigned char c) { return c == '"'; });
}

}  // namespace qel::scan
