// The D-Bus reply readers: values of any shape a peer may send, built from the input, handed to
// every reader of a fixed shape.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbus/value.h"

namespace {

using qel::dbus::Value;

// A cursor over the fuzz input. Once it runs out, byte() gives 0 and text() gives an empty string,
// so generation still finishes with well-formed values.
class Source {
 public:
  Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Reads a length byte modulo 16 and then up to that many bytes, fewer if the input ends. For
  // example, a length byte of 0x23 gives 35 % 16 = 3 characters.
  std::string text() {
    size_t n = byte() % 16;
    std::string s;
    while (n-- > 0 && at_ < size_) s.push_back(static_cast<char>(data_[at_++]));
    return s;
  }
  bool more() const { return at_ < size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Declared ahead because array() and gen() call each other through vardict values.
Value gen(Source& in, int depth);

// Items of one shape, as a D-Bus array holds them.
Value array(Source& in, int depth) {
  // Up to 7 items. The next byte picks one of five element shapes.
  size_t n = in.byte() % 8;
  switch (in.byte() % 5) {
    case 0: {
      std::vector<Value> items;
      while (n-- > 0) items.push_back(Value::string(in.text()));
      return Value::array("s", std::move(items));
    }
    case 1: {
      std::vector<Value> items;
      while (n-- > 0) items.push_back(Value::uint32(in.byte() * 0x01010101u));
      return Value::array("u", std::move(items));
    }
    case 2: {
      std::vector<Value> items;
      while (n-- > 0) {
        items.push_back(
            Value::structure({Value::string(in.text()), Value::objectPath("/" + in.text())}));
      }
      return Value::array("(so)", std::move(items));
    }
    case 3: {
      std::vector<std::pair<std::string, Value>> entries;
      while (n-- > 0) entries.emplace_back(in.text(), gen(in, depth + 1));
      return Value::vardict(std::move(entries));
    }
    default: {
      std::vector<std::pair<Value, Value>> entries;
      while (n-- > 0) entries.emplace_back(Value::string(in.text()), Value::string(in.text()));
      return Value::dict("s", "s", std::move(entries));
    }
  }
}

Value gen(Source& in, int depth) {
  // At depth 7 and beyond only the scalar cases 0–7 can be chosen, which caps the nesting of
  // variants, structures and arrays.
  uint8_t op = in.byte() % (depth > 6 ? 8 : 11);
  switch (op) {
    case 0:
      return Value::boolean(in.byte() & 1);
    case 1:
      return Value::byte(in.byte());
    case 2:
      // The repeated byte can set the sign bit, so 0x80 gives 0x80808080, a negative value.
      return Value::int32(static_cast<int32_t>(in.byte() * 0x01010101u));
    case 3:
      return Value::uint32(in.byte());
    case 4:
      return Value::int64(-static_cast<int64_t>(in.byte()));
    case 5:
      return Value::f64(in.byte() / 3.0);
    case 6:
      return Value::string(in.text());
    case 7:
      return Value::objectPath("/" + in.text());
    case 8:
      return Value::variant(gen(in, depth + 1));
    case 9: {
      std::vector<Value> fields;
      // A structure has 1 to 5 fields.
      for (size_t n = in.byte() % 5 + 1; n > 0; --n) fields.push_back(gen(in, depth + 1));
      return Value::structure(std::move(fields));
    }
    default:
      return array(in, depth);
  }
}

// Every reader gets every value, whatever its shape. Results are discarded, so only crashes and
// sanitizer reports count.
void readAll(const Value& v) {
  using namespace qel::dbus;
  (void)readString(v);
  (void)readObjectPath(v);
  (void)readBool(v);
  (void)readInt32(v);
  (void)readUint32(v);
  (void)readRef(v);
  (void)readRefs(v);
  (void)readStrings(v);
  (void)readUint32s(v);
  (void)readVardict(v);
  (void)readStrdict(v);
  (void)readStringTriples(v);
  (void)readInt32Quad(v);
  // The content of a variant is run through all the readers again.
  if (auto inner = readVariant(v); inner.ok()) readAll(*inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source in(data, size);
  while (in.more()) readAll(gen(in, 0));
  return 0;
}
