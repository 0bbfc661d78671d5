// D-Bus values as plain owned data, so that nothing of the wire library shows above this layer
// and a message can be handed between threads freely. Readers of the shapes callers need check
// the signature first: a reply of another type is an error, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace qel::dbus {

// One D-Bus value of any type, with its complete signature ("s", "a(so)", "v", ...).
class Value {
 public:
  Value() = default;  // the empty value; never sent

  static Value boolean(bool v);
  static Value byte(uint8_t v);
  static Value int16(int16_t v);
  static Value uint16(uint16_t v);
  static Value int32(int32_t v);
  static Value uint32(uint32_t v);
  static Value int64(int64_t v);
  static Value uint64(uint64_t v);
  static Value f64(double v);
  static Value string(std::string v);
  static Value objectPath(std::string v);
  static Value signatureValue(std::string v);
  static Value variant(Value inner);
  // An array of values of one element signature (given, so that an empty array has a type).
  static Value array(std::string elementSignature, std::vector<Value> items);
  static Value structure(std::vector<Value> fields);
  // An array of dictionary entries ("a{sv}" when key "s", value "v").
  static Value dict(std::string keySignature, std::string valueSignature,
                    std::vector<std::pair<Value, Value>> entries);
  static Value dictEntry(Value key, Value value);
  // Shorthands for the common a{sv} and as.
  static Value vardict(std::vector<std::pair<std::string, Value>> entries);
  static Value strings(std::vector<std::string> items);

  const std::string& signature() const { return sig_; }
  bool empty() const { return sig_.empty(); }
  // The first character of the signature: 's', 'a', '(', '{', 'v', ...; 0 for the empty value.
  char type() const { return sig_.empty() ? '\0' : sig_[0]; }

  // Typed access; nothing when the value has another type.
  std::optional<bool> asBool() const;
  std::optional<uint8_t> asByte() const;
  std::optional<int16_t> asInt16() const;
  std::optional<uint16_t> asUint16() const;
  std::optional<int32_t> asInt32() const;
  std::optional<uint32_t> asUint32() const;
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;
  std::optional<double> asDouble() const;
  const std::string* asString() const;      // "s" only
  const std::string* asObjectPath() const;  // "o" only
  const std::string* asSignature() const;   // "g" only
  const Value* variantInner() const;        // "v" only
  // Array elements, structure fields, or a dictionary entry's key and value; nullptr otherwise.
  const std::vector<Value>* items() const;

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  using Data = std::variant<std::monostate, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                            int64_t, uint64_t, double, std::string, std::vector<Value>>;
  Value(std::string sig, Data data) : sig_(std::move(sig)), data_(std::move(data)) {}
  std::string sig_;
  Data data_;
};

// An object reference as AT-SPI and others send it, signature (so).
struct ObjectRef {
  std::string bus;
  std::string path;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// Readers of fixed shapes. Each checks the whole signature and fails with
// "D-Bus value has type X, want Y" otherwise.
Error expectSignature(const Value& v, std::string_view want);
Result<std::string> readString(const Value& v);                    // s
Result<std::string> readObjectPath(const Value& v);                // o
Result<bool> readBool(const Value& v);                             // b
Result<int32_t> readInt32(const Value& v);                         // i
Result<uint32_t> readUint32(const Value& v);                       // u
Result<ObjectRef> readRef(const Value& v);                         // (so)
Result<std::vector<ObjectRef>> readRefs(const Value& v);           // a(so)
Result<std::vector<std::string>> readStrings(const Value& v);      // as
Result<std::vector<uint32_t>> readUint32s(const Value& v);         // au
Result<std::map<std::string, Value>> readVardict(const Value& v);  // a{sv}, variants unwrapped
Result<std::vector<std::pair<std::string, std::string>>> readStrdict(const Value& v);  // a{ss}
Result<std::vector<std::array<std::string, 3>>> readStringTriples(const Value& v);     // a(sss)
Result<std::array<int32_t, 4>> readInt32Quad(const Value& v);                          // (iiii)
// The value inside a variant.
Result<Value> readVariant(const Value& v);  // v

// The body of a reply or a signal.
struct Body {
  std::vector<Value> args;

  // The concatenated signature of the arguments.
  std::string signature() const;
  // The only argument, when the body is exactly one value of signature `want` ("" accepts any
  // single value); otherwise "D-Bus reply has signature X, want Y".
  Result<Value> single(std::string_view want = {}) const;
};

// The only argument of a reply as Body::single takes it, or the failed call's own error.
Result<Value> single(const Result<Body>& reply, std::string_view want = {});

}  // namespace qel::dbus
