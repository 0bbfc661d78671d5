// One JSON encoder and one decoder for every wire record. A record declares its fields once, in
// wire order, through a static `fields()` that lists `field(...)` and `embed(...)` entries;
// everything else (key order, omission of empty values, case-blind decoding, the last duplicate
// winning) follows from that declaration.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/error.h"
#include "foundation/fields.h"
#include "foundation/format.h"
#include "foundation/json.h"
#include "foundation/time.h"

namespace qel::contract {

// One JSON value carried through as text; empty means absent.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A list that may be absent (written as null) as well as empty (written as []).
template <class T>
using List = std::optional<std::vector<T>>;

using ArgsHash = std::array<uint8_t, 32>;

using qel::embed;
using qel::Embedded;
using qel::field;
using qel::Field;
using qel::kOmitEmpty;
using qel::Omit;

template <class T>
concept Record = requires {
  T::fields();
};

namespace detail {

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isEmbedded : std::false_type {};
template <class R, class M>
struct isEmbedded<Embedded<R, M>> : std::true_type {};

bool iequalAscii(std::string_view a, std::string_view b);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "[]uint8";
  } else if constexpr (std::is_same_v<T, ArgsHash>) {
    return "[32]uint8";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (isVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (isOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else {
    return "object";
  }
}

Error typeError(std::string_view what, const std::string& path, const std::string& type);
Error kindError(const json::Value& j, const std::string& path, const std::string& type);
std::string join(const std::string& path, std::string_view key);

// ---- encoding ----

struct Encoder {
  std::string out;
  Error err;

  template <class T>
  void value(const T& v);

  template <Record R>
  void recordFields(const R& r, bool& first, std::initializer_list<std::string_view> shadowed);
};

void encodeDouble(Encoder& e, double v);
void encodeTime(Encoder& e, const Time& t);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                       isVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (isOptional<T>::value) {
    if constexpr (isVector<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else {
    return false;  // records, fixed arrays and times are never omitted
  }
}

template <class R>
std::vector<std::string_view> directKeys() {
  return std::apply(
      [](const auto&... f) {
        std::vector<std::string_view> keys;
        auto add = [&](const auto& one) {
          if constexpr (!isEmbedded<std::decay_t<decltype(one)>>::value) keys.push_back(one.key);
        };
        (add(f), ...);
        return keys;
      },
      R::fields());
}

template <Record R>
void Encoder::recordFields(const R& r, bool& first,
                           std::initializer_list<std::string_view> shadowed) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using F = std::decay_t<decltype(fd)>;
          if constexpr (isEmbedded<F>::value) {
            const auto& inner = r.*(fd.member);
            std::vector<std::string_view> keys = directKeys<R>();
            bool innerFirst = first;
            // Keys the outer record declares itself are written by the outer record.
            std::apply(
                [&](const auto&... g) {
                  auto innerOne = [&](const auto& gd) {
                    using G = std::decay_t<decltype(gd)>;
                    if constexpr (!isEmbedded<G>::value) {
                      for (auto k : keys) {
                        if (k == gd.key) return;
                      }
                      const auto& val = inner.*(gd.member);
                      if (gd.omit == Omit::kWhenEmpty && isEmpty(val)) return;
                      if (!innerFirst) out.push_back(',');
                      innerFirst = false;
                      json::writeString(out, gd.key);
                      out.push_back(':');
                      value(val);
                    }
                  };
                  (innerOne(g), ...);
                },
                std::decay_t<decltype(inner)>::fields());
            first = innerFirst;
          } else {
            for (auto k : shadowed) {
              if (k == fd.key) return;
            }
            const auto& val = r.*(fd.member);
            if (fd.omit == Omit::kWhenEmpty && isEmpty(val)) return;
            if (!first) out.push_back(',');
            first = false;
            json::writeString(out, fd.key);
            out.push_back(':');
            value(val);
          }
        };
        (one(f), ...);
      },
      R::fields());
}

template <class T>
void Encoder::value(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    json::writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    encodeDouble(*this, v);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    json::writeString(out, base64Encode(v));
  } else if constexpr (std::is_same_v<T, ArgsHash>) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      value(static_cast<unsigned>(v[i]));
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, Time>) {
    encodeTime(*this, v);
  } else if constexpr (isVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      value(v[i]);
    }
    out.push_back(']');
  } else if constexpr (isOptional<T>::value) {
    if (v) {
      value(*v);
    } else {
      out += "null";
    }
  } else {
    static_assert(Record<T>, "no JSON encoding for this type");
    out.push_back('{');
    bool first = true;
    recordFields(v, first, {});
    out.push_back('}');
  }
}

// ---- decoding ----

Error decodeString(const json::Value& j, std::string& out, const std::string& path);
Error decodeBool(const json::Value& j, bool& out, const std::string& path);
Error decodeDouble(const json::Value& j, double& out, const std::string& path);
Error decodeBytes(const json::Value& j, Bytes& out, const std::string& path);
Error decodeTime(const json::Value& j, Time& out, const std::string& path);

template <class T>
Error decodeInteger(const json::Value& j, T& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kNumber) return kindError(j, path, typeName<T>());
  T v{};
  const char* end = j.text.data() + j.text.size();
  auto r = std::from_chars(j.text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) {
    return typeError("number " + j.text, path, typeName<T>());
  }
  out = v;
  return Error();
}

template <class T>
Error decodeValue(const json::Value& j, T& out, const std::string& path);

// Finds the declared field for `key`: the exact key first, else one equal but for ASCII case;
// the outer record's own fields before those of an embedded record.
template <Record R>
Error decodeMember(R& r, std::string_view key, const json::Value& j, const std::string& path,
                   bool& found) {
  Error err;
  for (int pass = 0; pass < 4 && !found; ++pass) {
    bool exact = pass % 2 == 0;
    bool embeddedPass = pass >= 2;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (found) return;
            using F = std::decay_t<decltype(fd)>;
            if constexpr (isEmbedded<F>::value) {
              if (embeddedPass) {
                auto& inner = r.*(fd.member);
                std::apply(
                    [&](const auto&... g) {
                      auto innerOne = [&](const auto& gd) {
                        using G = std::decay_t<decltype(gd)>;
                        if constexpr (!isEmbedded<G>::value) {
                          if (found) return;
                          if (exact ? gd.key == key : iequalAscii(gd.key, key)) {
                            found = true;
                            err = decodeValue(j, inner.*(gd.member), join(path, gd.key));
                          }
                        }
                      };
                      (innerOne(g), ...);
                    },
                    std::decay_t<decltype(inner)>::fields());
              }
            } else if (!embeddedPass) {
              if (exact ? fd.key == key : iequalAscii(fd.key, key)) {
                found = true;
                err = decodeValue(j, r.*(fd.member), join(path, fd.key));
              }
            }
          };
          (one(f), ...);
        },
        R::fields());
  }
  return err;
}

template <class T>
Error decodeValue(const json::Value& j, T& out, const std::string& path) {
  using K = json::Value::Kind;
  if constexpr (std::is_same_v<T, Raw>) {
    out.text = json::toString(j);
    return Error();
  } else {
    if (j.kind == K::kNull) {
      // null resets what can be absent and leaves everything else as it was.
      if constexpr (isOptional<T>::value || isVector<T>::value || std::is_same_v<T, Bytes>) {
        out = T{};
      }
      return Error();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      return decodeString(j, out, path);
    } else if constexpr (std::is_same_v<T, bool>) {
      return decodeBool(j, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      return decodeDouble(j, out, path);
    } else if constexpr (std::is_integral_v<T>) {
      return decodeInteger(j, out, path);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return decodeBytes(j, out, path);
    } else if constexpr (std::is_same_v<T, Time>) {
      return decodeTime(j, out, path);
    } else if constexpr (std::is_same_v<T, ArgsHash>) {
      if (j.kind != K::kArray) return kindError(j, path, typeName<T>());
      ArgsHash h{};
      for (size_t i = 0; i < j.items.size() && i < h.size(); ++i) {
        uint8_t b = 0;
        if (Error e = decodeValue(j.items[i], b, path)) return e;
        h[i] = b;
      }
      out = h;
      return Error();
    } else if constexpr (isVector<T>::value) {
      if (j.kind != K::kArray) return kindError(j, path, typeName<T>());
      T list;
      list.resize(j.items.size());
      for (size_t i = 0; i < j.items.size(); ++i) {
        if (Error e = decodeValue(j.items[i], list[i], path)) return e;
      }
      out = std::move(list);
      return Error();
    } else if constexpr (isOptional<T>::value) {
      if (!out) out.emplace();
      return decodeValue(j, *out, path);
    } else {
      static_assert(Record<T>, "no JSON decoding for this type");
      if (j.kind != K::kObject) return kindError(j, path, typeName<T>());
      for (const json::Member& m : j.members) {
        bool found = false;
        if (Error e = decodeMember(out, m.key, m.value, path, found)) return e;
      }
      return Error();
    }
  }
}

}  // namespace detail

// Encodes a record (or any supported value); fails only on a number JSON cannot hold.
template <class T>
Result<std::string> encode(const T& v) {
  detail::Encoder e;
  e.value(v);
  if (e.err) return e.err;
  return std::move(e.out);
}

struct Screenshot;
struct ClipboardResult;

// A result's JSON in pieces, for results that may be megabytes: each call appends the next
// piece to `out` and returns false once it has given the last, so the large member is encoded
// while the first pieces are being sent instead of being built whole first. A call may lend
// text that needs no encoding instead of copying it: `lent` then follows what `out` holds, and
// stays valid as long as the pieces do.
using JSONPieces = std::function<bool(std::string& out, std::string_view& lent)>;

// Bytes of the large member taken per piece, unless a caller (a test) asks for others.
inline constexpr size_t kPieceBytes = 48 << 10;

// encode(ScreenshotResult{base64Encode(*png), screenshot}) in pieces, with the image's base64
// written straight into the text: the alphabet needs no escaping.
Result<JSONPieces> screenshotResultPieces(std::shared_ptr<const Bytes> png,
                                          const Screenshot& screenshot,
                                          size_t pieceBytes = kPieceBytes);
// encode(*result) in pieces.
Result<JSONPieces> clipboardResultPieces(std::shared_ptr<const ClipboardResult> result,
                                         size_t pieceBytes = kPieceBytes);
// All the pieces at once; `expected` is the room to reserve.
std::string joinPieces(const JSONPieces& pieces, size_t expected = 0);

// The same as screenshotResultPieces, joined.
Result<std::string> encodeScreenshotResult(const Bytes& png, const Screenshot& screenshot);

// A Response line carrying a result, in three pieces written one after the other so that a
// large result goes out without being copied into the line: resultLineHead(id), the
// result's JSON, kResultLineTail. Together they are encode(Response{id, result}) and a line
// feed.
std::string resultLineHead(const std::string& requestID);
inline constexpr std::string_view kResultLineTail = "}\n";

// Decodes from a parsed value; unknown keys are ignored, absent keys leave fields untouched.
template <class T>
Error decodeInto(const json::Value& j, T& out) {
  return detail::decodeValue(j, out, "");
}

template <class T>
Result<T> decode(const json::Value& j) {
  T out{};
  if (Error e = decodeInto(j, out)) return e;
  return out;
}

// Decodes a raw value; absent raw input is "unexpected end of JSON input".
template <class T>
Result<T> decode(const Raw& raw) {
  Result<json::Value> j = json::parseFirst(raw.text);
  if (!j.ok()) return j.error();
  return decode<T>(*j);
}

}  // namespace qel::contract
