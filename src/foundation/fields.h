// The vocabulary a record uses to declare its JSON keys once, in wire order: a static `fields()`
// returning a tuple of `field(...)` and `embed(...)` entries.
#pragma once

#include <string_view>
#include <tuple>

namespace qel {

enum class Omit { kNever, kWhenEmpty };
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit;
};

template <class R, class M>
struct Embedded {
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

// A record whose keys stand directly in the outer object; the outer record's own keys win.
template <class R, class M>
constexpr Embedded<R, M> embed(M R::*member) {
  return {member};
}

}  // namespace qel
