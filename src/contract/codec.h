// One JSON encoder and one decoder for every wire record. A record declares its fields once, in
// wire order, through a static `fields()` that lists `field(...)` and `embed(...)` entries;
// everything else (key order, omission of empty values, case-blind decoding, the last duplicate
// winning) follows from that declaration.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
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
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_embedded : std::false_type {};
template <class R, class M>
struct is_embedded<Embedded<R, M>> : std::true_type {};

bool iequal_ascii(std::string_view a, std::string_view b);

template <class T>
std::string type_name() {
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
  } else if constexpr (is_vector<T>::value) {
    return "[]" + type_name<typename T::value_type>();
  } else if constexpr (is_optional<T>::value) {
    return type_name<typename T::value_type>();
  } else {
    return "object";
  }
}

Error type_error(std::string_view what, const std::string& path, const std::string& type);
Error kind_error(const json::Value& j, const std::string& path, const std::string& type);
std::string join(const std::string& path, std::string_view key);

// ---- encoding ----

struct Encoder {
  std::string out;
  Error err;

  template <class T>
  void value(const T& v);

  template <Record R>
  void record_fields(const R& r, bool& first, std::initializer_list<std::string_view> shadowed);
};

void encode_double(Encoder& e, double v);
void encode_time(Encoder& e, const Time& t);

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                       is_vector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (is_optional<T>::value) {
    if constexpr (is_vector<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else {
    return false;  // records, fixed arrays and times are never omitted
  }
}

template <class R>
std::vector<std::string_view> direct_keys() {
  return std::apply(
      [](const auto&... f) {
        std::vector<std::string_view> keys;
        auto add = [&](const auto& one) {
          if constexpr (!is_embedded<std::decay_t<decltype(one)>>::value) keys.push_back(one.key);
        };
        (add(f), ...);
        return keys;
      },
      R::fields());
}

template <Record R>
void Encoder::record_fields(const R& r, bool& first,
                            std::initializer_list<std::string_view> shadowed) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using F = std::decay_t<decltype(fd)>;
          if constexpr (is_embedded<F>::value) {
            const auto& inner = r.*(fd.member);
            std::vector<std::string_view> keys = direct_keys<R>();
            bool inner_first = first;
            // Keys the outer record declares itself are written by the outer record.
            std::apply(
                [&](const auto&... g) {
                  auto inner_one = [&](const auto& gd) {
                    using G = std::decay_t<decltype(gd)>;
                    if constexpr (!is_embedded<G>::value) {
                      for (auto k : keys) {
                        if (k == gd.key) return;
                      }
                      const auto& val = inner.*(gd.member);
                      if (gd.omit == Omit::kWhenEmpty && is_empty(val)) return;
                      if (!inner_first) out.push_back(',');
                      inner_first = false;
                      json::write_string(out, gd.key);
                      out.push_back(':');
                      value(val);
                    }
                  };
                  (inner_one(g), ...);
                },
                std::decay_t<decltype(inner)>::fields());
            first = inner_first;
          } else {
            for (auto k : shadowed) {
              if (k == fd.key) return;
            }
            const auto& val = r.*(fd.member);
            if (fd.omit == Omit::kWhenEmpty && is_empty(val)) return;
            if (!first) out.push_back(',');
            first = false;
            json::write_string(out, fd.key);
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
    json::write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    encode_double(*this, v);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    json::write_string(out, base64_encode(v));
  } else if constexpr (std::is_same_v<T, ArgsHash>) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      value(static_cast<unsigned>(v[i]));
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, Time>) {
    encode_time(*this, v);
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      value(v[i]);
    }
    out.push_back(']');
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      value(*v);
    } else {
      out += "null";
    }
  } else {
    static_assert(Record<T>, "no JSON encoding for this type");
    out.push_back('{');
    bool first = true;
    record_fields(v, first, {});
    out.push_back('}');
  }
}

// ---- decoding ----

Error decode_string(const json::Value& j, std::string& out, const std::string& path);
Error decode_bool(const json::Value& j, bool& out, const std::string& path);
Error decode_double(const json::Value& j, double& out, const std::string& path);
Error decode_bytes(const json::Value& j, Bytes& out, const std::string& path);
Error decode_time(const json::Value& j, Time& out, const std::string& path);

template <class T>
Error decode_integer(const json::Value& j, T& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kNumber) return kind_error(j, path, type_name<T>());
  T v{};
  const char* end = j.text.data() + j.text.size();
  auto r = std::from_chars(j.text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) {
    return type_error("number " + j.text, path, type_name<T>());
  }
  out = v;
  return Error();
}

template <class T>
Error decode_value(const json::Value& j, T& out, const std::string& path);

// Finds the declared field for `key`: the exact key first, else one equal but for ASCII case;
// the outer record's own fields before those of an embedded record.
template <Record R>
Error decode_member(R& r, std::string_view key, const json::Value& j, const std::string& path,
                    bool& found) {
  Error err;
  for (int pass = 0; pass < 4 && !found; ++pass) {
    bool exact = pass % 2 == 0;
    bool embedded_pass = pass >= 2;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (found) return;
            using F = std::decay_t<decltype(fd)>;
            if constexpr (is_embedded<F>::value) {
              if (embedded_pass) {
                auto& inner = r.*(fd.member);
                std::apply(
                    [&](const auto&... g) {
                      auto inner_one = [&](const auto& gd) {
                        using G = std::decay_t<decltype(gd)>;
                        if constexpr (!is_embedded<G>::value) {
                          if (found) return;
                          if (exact ? gd.key == key : iequal_ascii(gd.key, key)) {
                            found = true;
                            err = decode_value(j, inner.*(gd.member), join(path, gd.key));
                          }
                        }
                      };
                      (inner_one(g), ...);
                    },
                    std::decay_t<decltype(inner)>::fields());
              }
            } else if (!embedded_pass) {
              if (exact ? fd.key == key : iequal_ascii(fd.key, key)) {
                found = true;
                err = decode_value(j, r.*(fd.member), join(path, fd.key));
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
Error decode_value(const json::Value& j, T& out, const std::string& path) {
  using K = json::Value::Kind;
  if constexpr (std::is_same_v<T, Raw>) {
    out.text = json::to_string(j);
    return Error();
  } else {
    if (j.kind == K::kNull) {
      // null resets what can be absent and leaves everything else as it was.
      if constexpr (is_optional<T>::value || is_vector<T>::value || std::is_same_v<T, Bytes>) {
        out = T{};
      }
      return Error();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      return decode_string(j, out, path);
    } else if constexpr (std::is_same_v<T, bool>) {
      return decode_bool(j, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      return decode_double(j, out, path);
    } else if constexpr (std::is_integral_v<T>) {
      return decode_integer(j, out, path);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return decode_bytes(j, out, path);
    } else if constexpr (std::is_same_v<T, Time>) {
      return decode_time(j, out, path);
    } else if constexpr (std::is_same_v<T, ArgsHash>) {
      if (j.kind != K::kArray) return kind_error(j, path, type_name<T>());
      ArgsHash h{};
      for (size_t i = 0; i < j.items.size() && i < h.size(); ++i) {
        uint8_t b = 0;
        if (Error e = decode_value(j.items[i], b, path)) return e;
        h[i] = b;
      }
      out = h;
      return Error();
    } else if constexpr (is_vector<T>::value) {
      if (j.kind != K::kArray) return kind_error(j, path, type_name<T>());
      T list;
      list.resize(j.items.size());
      for (size_t i = 0; i < j.items.size(); ++i) {
        if (Error e = decode_value(j.items[i], list[i], path)) return e;
      }
      out = std::move(list);
      return Error();
    } else if constexpr (is_optional<T>::value) {
      if (!out) out.emplace();
      return decode_value(j, *out, path);
    } else {
      static_assert(Record<T>, "no JSON decoding for this type");
      if (j.kind != K::kObject) return kind_error(j, path, type_name<T>());
      for (const json::Member& m : j.members) {
        bool found = false;
        if (Error e = decode_member(out, m.key, m.value, path, found)) return e;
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

// A screenshot's result, encode(ScreenshotResult{base64_encode(png), screenshot}), with the
// image's base64 written straight into the text: the alphabet needs no escaping.
Result<std::string> encode_screenshot_result(const Bytes& png, const Screenshot& screenshot);

// A Response line carrying a result, in three pieces written one after the other so that a
// large result goes out without being copied into the line: result_line_head(id), the
// result's JSON, kResultLineTail. Together they are encode(Response{id, result}) and a line
// feed.
std::string result_line_head(const std::string& request_id);
inline constexpr std::string_view kResultLineTail = "}\n";

// Decodes from a parsed value; unknown keys are ignored, absent keys leave fields untouched.
template <class T>
Error decode_into(const json::Value& j, T& out) {
  return detail::decode_value(j, out, "");
}

template <class T>
Result<T> decode(const json::Value& j) {
  T out{};
  if (Error e = decode_into(j, out)) return e;
  return out;
}

// Decodes a raw value; absent raw input is "unexpected end of JSON input".
template <class T>
Result<T> decode(const Raw& raw) {
  Result<json::Value> j = json::parse_first(raw.text);
  if (!j.ok()) return j.error();
  return decode<T>(*j);
}

}  // namespace qel::contract
