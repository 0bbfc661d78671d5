/*
 * Builds D-Bus value trees in which each node carries its type signature next to its payload, and
 * reads such trees back into plain C++ types. The factories pair a signature string with scalar
 * data or with a list of child Values, and container signatures are put together from the
 * children's signatures. Accessors return something only when the signature and the stored
 * alternative both match, so a mismatch gives an empty result rather than a value of the wrong
 * type. The read helpers first compare the whole signature, then walk each level and report either
 * a type error or a malformed-tree error. Body collects a message's arguments and gives its
 * combined signature.
 */
#include "dbus/value.h"

#include "foundation/format.h"

namespace qel::dbus {

Value Value::boolean(bool v) {
  return Value("b", v);
}
Value Value::byte(uint8_t v) {
  return Value("y", v);
}
Value Value::int16(int16_t v) {
  return Value("n", v);
}
Value Value::uint16(uint16_t v) {
  return Value("q", v);
}
Value Value::int32(int32_t v) {
  return Value("i", v);
}
Value Value::uint32(uint32_t v) {
  return Value("u", v);
}
Value Value::int64(int64_t v) {
  return Value("x", v);
}
Value Value::uint64(uint64_t v) {
  return Value("t", v);
}
Value Value::f64(double v) {
  return Value("d", v);
}
Value Value::string(std::string v) {
  return Value("s", std::move(v));
}
Value Value::objectPath(std::string v) {
  return Value("o", std::move(v));
}
Value Value::signatureValue(std::string v) {
  return Value("g", std::move(v));
}

// A variant keeps its inner value as a list with one child under signature "v"; variantInner only
// answers when exactly one child is there.
Value Value::variant(Value inner) {
  std::vector<Value> one;
  one.push_back(std::move(inner));
  return Value("v", std::move(one));
}

// The element signature is not checked against the items, so a mismatch only shows up later, when
// a reader walks the tree and reports it as malformed.
Value Value::array(std::string elementSignature, std::vector<Value> items) {
  return Value("a" + elementSignature, std::move(items));
}

// The signature comes from the fields: an int32 field and a string field give "(is)", and no
// fields give "()".
Value Value::structure(std::vector<Value> fields) {
  std::string sig = "(";
  for (const Value& f : fields) sig += f.signature();
  sig += ")";
  return Value(std::move(sig), std::move(fields));
}

// A string key with a variant value gives "{sv}"; key and value become the entry's two children,
// in that order.
Value Value::dictEntry(Value key, Value value) {
  std::string sig = "{" + key.signature() + value.signature() + "}";
  std::vector<Value> kv;
  kv.push_back(std::move(key));
  kv.push_back(std::move(value));
  return Value(std::move(sig), std::move(kv));
}

// Each pair becomes a dict entry, and the array's element signature is built from the given key
// and value signatures, not from the entries themselves.
Value Value::dict(std::string keySignature, std::string valueSignature,
                  std::vector<std::pair<Value, Value>> entries) {
  std::vector<Value> items;
  items.reserve(entries.size());
  for (auto& [k, v] : entries) items.push_back(dictEntry(std::move(k), std::move(v)));
  return array("{" + keySignature + valueSignature + "}", std::move(items));
}

// Every value is wrapped in a variant, so the result is "a{sv}" whatever the inner types are,
// which is the shape readVardict accepts.
Value Value::vardict(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Value, Value>> kv;
  kv.reserve(entries.size());
  for (auto& [k, v] : entries) kv.emplace_back(string(k), variant(std::move(v)));
  return dict("s", "v", std::move(kv));
}

Value Value::strings(std::vector<std::string> items) {
  std::vector<Value> vs;
  vs.reserve(items.size());
  for (auto& s : items) vs.push_back(string(std::move(s)));
  return array("s", std::move(vs));
}

namespace {
// Both checks are needed: the signature must be exactly the one character `want` and the stored
// alternative must be T. Failing either gives nullopt.
template <class T>
std::optional<T> getIfSig(const std::string& sig, char want, const auto& data) {
  if (sig.size() != 1 || sig[0] != want) return std::nullopt;
  if (const T* p = std::get_if<T>(&data)) return *p;
  return std::nullopt;
}
}  // namespace

std::optional<bool> Value::asBool() const {
  return getIfSig<bool>(sig_, 'b', data_);
}
std::optional<uint8_t> Value::asByte() const {
  return getIfSig<uint8_t>(sig_, 'y', data_);
}
std::optional<int16_t> Value::asInt16() const {
  return getIfSig<int16_t>(sig_, 'n', data_);
}
std::optional<uint16_t> Value::asUint16() const {
  return getIfSig<uint16_t>(sig_, 'q', data_);
}
std::optional<int32_t> Value::asInt32() const {
  return getIfSig<int32_t>(sig_, 'i', data_);
}
std::optional<uint32_t> Value::asUint32() const {
  return getIfSig<uint32_t>(sig_, 'u', data_);
}
std::optional<int64_t> Value::asInt64() const {
  return getIfSig<int64_t>(sig_, 'x', data_);
}
std::optional<uint64_t> Value::asUint64() const {
  return getIfSig<uint64_t>(sig_, 't', data_);
}
std::optional<double> Value::asDouble() const {
  return getIfSig<double>(sig_, 'd', data_);
}

// Strings, object paths and signatures share std::string storage, so only the signature tells them
// apart.
const std::string* Value::asString() const {
  return sig_ == "s" ? std::get_if<std::string>(&data_) : nullptr;
}
const std::string* Value::asObjectPath() const {
  return sig_ == "o" ? std::get_if<std::string>(&data_) : nullptr;
}
const std::string* Value::asSignature() const {
  return sig_ == "g" ? std::get_if<std::string>(&data_) : nullptr;
}
const Value* Value::variantInner() const {
  if (sig_ != "v") return nullptr;
  const auto* items = std::get_if<std::vector<Value>>(&data_);
  return items && items->size() == 1 ? &(*items)[0] : nullptr;
}
// Variants are left out even though they store a child list, so items() exposes only arrays,
// structures and dict entries; a Value with an empty signature has none.
const std::vector<Value>* Value::items() const {
  if (sig_.empty() || sig_ == "v") return nullptr;
  return std::get_if<std::vector<Value>>(&data_);
}

// An empty Value is named "nothing" in the message, because its empty signature would otherwise
// leave a blank.
Error expectSignature(const Value& v, std::string_view want) {
  if (v.signature() == want) return {};
  return fmt::errorf("D-Bus value has type %s, want %s",
                     {v.empty() ? std::string_view("nothing") : v.signature(), want});
}

Result<std::string> readString(const Value& v) {
  if (const std::string* s = v.asString()) return *s;
  return expectSignature(v, "s");
}

Result<std::string> readObjectPath(const Value& v) {
  if (const std::string* s = v.asObjectPath()) return *s;
  return expectSignature(v, "o");
}

Result<bool> readBool(const Value& v) {
  if (auto b = v.asBool()) return *b;
  return expectSignature(v, "b");
}

Result<int32_t> readInt32(const Value& v) {
  if (auto i = v.asInt32()) return *i;
  return expectSignature(v, "i");
}

Result<uint32_t> readUint32(const Value& v) {
  if (auto u = v.asUint32()) return *u;
  return expectSignature(v, "u");
}

namespace {
// The trees come from the message parser or from the builders; a builder given items of
// another signature than it was told makes an inconsistent tree, so every level is checked.
Error malformed(const Value& v, std::string_view want) {
  return fmt::errorf("D-Bus value of type %s does not hold %s", {v.signature(), want});
}

// Gives the children only when there are exactly n of them, and nullptr for another count or for a
// node that is not a container.
const std::vector<Value>* fieldsOf(const Value& v, size_t n) {
  const auto* f = v.items();
  return f && f->size() == n ? f : nullptr;
}

// The '(' check keeps a dict entry or a two-element array with matching children from being read
// as a reference.
std::optional<ObjectRef> refOf(const Value& v) {
  const auto* f = fieldsOf(v, 2);
  if (!f || v.type() != '(') return std::nullopt;
  const std::string* bus = (*f)[0].asString();
  const std::string* path = (*f)[1].asObjectPath();
  if (!bus || !path) return std::nullopt;
  return ObjectRef{*bus, *path};
}
}  // namespace

Result<ObjectRef> readRef(const Value& v) {
  if (Error e = expectSignature(v, "(so)")) return e;
  if (auto r = refOf(v)) return *r;
  return malformed(v, "(so)");
}

// One bad element fails the whole read, and no partial list is returned.
Result<std::vector<ObjectRef>> readRefs(const Value& v) {
  if (Error e = expectSignature(v, "a(so)")) return e;
  std::vector<ObjectRef> out;
  out.reserve(v.items()->size());
  for (const Value& item : *v.items()) {
    auto r = refOf(item);
    if (!r) return malformed(v, "a(so)");
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<std::string>> readStrings(const Value& v) {
  if (Error e = expectSignature(v, "as")) return e;
  std::vector<std::string> out;
  out.reserve(v.items()->size());
  for (const Value& item : *v.items()) {
    const std::string* s = item.asString();
    if (!s) return malformed(v, "as");
    out.push_back(*s);
  }
  return out;
}

Result<std::vector<uint32_t>> readUint32s(const Value& v) {
  if (Error e = expectSignature(v, "au")) return e;
  std::vector<uint32_t> out;
  out.reserve(v.items()->size());
  for (const Value& item : *v.items()) {
    auto u = item.asUint32();
    if (!u) return malformed(v, "au");
    out.push_back(*u);
  }
  return out;
}

// When keys repeat, insert_or_assign keeps the last entry, and the map returns the keys in sorted
// order rather than in wire order.
Result<std::map<std::string, Value>> readVardict(const Value& v) {
  if (Error e = expectSignature(v, "a{sv}")) return e;
  std::map<std::string, Value> out;
  for (const Value& entry : *v.items()) {
    const auto* kv = fieldsOf(entry, 2);
    const std::string* k = kv ? (*kv)[0].asString() : nullptr;
    const Value* inner = kv ? (*kv)[1].variantInner() : nullptr;
    if (!k || !inner) return malformed(v, "a{sv}");
    out.insert_or_assign(*k, *inner);
  }
  return out;
}

// Unlike readVardict, this reader keeps wire order and duplicate keys, because its result is a
// vector of pairs.
Result<std::vector<std::pair<std::string, std::string>>> readStrdict(const Value& v) {
  if (Error e = expectSignature(v, "a{ss}")) return e;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.items()->size());
  for (const Value& entry : *v.items()) {
    const auto* kv = fieldsOf(entry, 2);
    const std::string* k = kv ? (*kv)[0].asString() : nullptr;
    const std::string* val = kv ? (*kv)[1].asString() : nullptr;
    if (!k || !val) return malformed(v, "a{ss}");
    out.emplace_back(*k, *val);
  }
  return out;
}

Result<std::vector<std::array<std::string, 3>>> readStringTriples(const Value& v) {
  if (Error e = expectSignature(v, "a(sss)")) return e;
  std::vector<std::array<std::string, 3>> out;
  out.reserve(v.items()->size());
  for (const Value& item : *v.items()) {
    const auto* f = fieldsOf(item, 3);
    const std::string* a = f ? (*f)[0].asString() : nullptr;
    const std::string* b = f ? (*f)[1].asString() : nullptr;
    const std::string* c = f ? (*f)[2].asString() : nullptr;
    if (!a || !b || !c) return malformed(v, "a(sss)");
    out.push_back({*a, *b, *c});
  }
  return out;
}

// If fieldsOf finds no four fields, the loop reports the tree as malformed at the first field.
Result<std::array<int32_t, 4>> readInt32Quad(const Value& v) {
  if (Error e = expectSignature(v, "(iiii)")) return e;
  const auto* f = fieldsOf(v, 4);
  std::array<int32_t, 4> out{};
  for (size_t i = 0; i < 4; i++) {
    auto n = f ? (*f)[i].asInt32() : std::nullopt;
    if (!n) return malformed(v, "(iiii)");
    out[i] = *n;
  }
  return out;
}

// Returns a copy of the inner value. Any non-variant fails with the "v" type error.
Result<Value> readVariant(const Value& v) {
  if (const Value* inner = v.variantInner()) return *inner;
  return expectSignature(v, "v");
}

// The argument signatures are joined in order: a string then a uint32 give "su", and no arguments
// give "".
std::string Body::signature() const {
  std::string s;
  for (const Value& v : args) s += v.signature();
  return s;
}

// An empty `want` accepts any single value, and otherwise the signature must match exactly. Zero
// or several arguments always fail, and the message names the body's whole signature.
Result<Value> Body::single(std::string_view want) const {
  if (args.size() == 1 && (want.empty() || args[0].signature() == want)) return args[0];
  return fmt::errorf("D-Bus reply has signature %q, want %q",
                     {signature(), want.empty() ? std::string_view("one value") : want});
}

// A failed reply passes its own error through unchanged, so transport and remote errors reach the
// caller as they were before any signature check.
Result<Value> single(const Result<Body>& reply, std::string_view want) {
  if (!reply) return reply.error();
  return reply->single(want);
}

}  // namespace qel::dbus
