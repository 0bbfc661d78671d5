// JSON as this program needs it: a document model that keeps every number's literal text and
// every object member in order (duplicates included), a decoder that frames successive values
// on a byte stream, and an encoder with the wire's exact escaping rules.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace qel::json {

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;             // a number's literal text, or a string's (valid UTF-8) contents
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members as written

  static Value string(std::string s);
  static Value number(std::string literal);
  static Value ofBool(bool b);
  static Value array();
  static Value object();

  bool isNull() const { return kind == Kind::kNull; }
  bool isObject() const { return kind == Kind::kObject; }
  // The last member with exactly this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// The name of a kind as decoding errors print it ("string", "number", ...).
std::string_view kindName(Value::Kind k);

// How deep arrays and objects may nest before decoding refuses the input.
inline constexpr size_t kMaxDepth = 1000;

// What a decoded value may hold in memory: this many bytes per byte of its text, plus a floor.
// A string costs about its length, but a node costs a hundred bytes or so, so a long list of
// tiny elements ("[0,0,0,...]") would otherwise grow to dozens of times its text.
inline constexpr size_t kMemoryPerByte = 16;
inline constexpr size_t kMemoryFloor = size_t{1} << 20;

// Decodes the first JSON value of `text`; whatever follows it is not looked at. Invalid UTF-8
// inside strings, and a \u escape of a lone surrogate, become U+FFFD. Empty or white-space-only
// input is "unexpected end of JSON input". A value that needs more memory than kMemoryPerByte
// and kMemoryFloor allow is refused with tooCostly().
Result<Value> parseFirst(std::string_view text);

// The text of the last top-level member named `key` of `object`, exactly as written, when
// `object` is one JSON object that parseFirst accepted; nullopt when there is no such member
// or a key is written with escapes (the caller then re-encodes the decoded value). Lets a
// caller keep a large member as text without writing it out again.
std::optional<std::string_view> memberText(std::string_view object, std::string_view key);

// parseFirst of one JSON object, except that the members named `key` are left out of the
// value and the last one is handed back as its text, checked but never decoded: a large member
// (megabytes of image) then costs a scan rather than a copy. When the member cannot be taken
// this way (its text holds surrogate escapes, or a key is written with escapes), `member` is
// absent and `rest` is the whole object.
struct WithoutMember {
  Value rest;
  std::optional<std::string_view> member;
};
Result<WithoutMember> parseWithoutMember(std::string_view object, std::string_view key);

// parseWithoutMember of a text that arrives in parts: each part is checked on arrival and the
// member located in it, so that once the last part is in only the text around the member is
// left to parse. Whatever it cannot settle on the way (a key split between parts or written
// with escapes, a second member of that name, a syntax error) is left to parseWithoutMember
// at the end, so the outcome is always the same.
class MemberScan {
 public:
  explicit MemberScan(std::string_view key);
  ~MemberScan();
  MemberScan(const MemberScan&) = delete;
  MemberScan& operator=(const MemberScan&) = delete;

  // `text` is all of the text so far, wherever it lies now; what follows the end of the
  // previous call's text is new.
  void feed(std::string_view text);
  // parseWithoutMember(text, key), where `text` is the whole text, fed or not.
  Result<WithoutMember> finish(std::string_view text);
  // Whether finish() found the member on the way rather than falling back.
  bool located() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "JSON value needs too much memory for its size"
const Error& tooCostly();

// Reads successive JSON values from a byte source, however the bytes are split: several values
// in one read, a value spread over many, white space between values or none.
class StreamDecoder {
 public:
  // Reads up to `cap` bytes into `buf`; 0 means end of stream.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t cap)>;

  explicit StreamDecoder(ReadFn read);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // The next value. End of stream before any byte of a value gives eof(); inside a value,
  // unexpectedEof(); a read failure is returned as is; malformed input gives a syntax error,
  // after which the stream is unusable. So does a value longer than the byte limit
  // (tooLarge()) or one that needs too much memory (tooCostly()).
  Result<Value> next();

  // The most bytes one value may span, white space before it included; unlimited by default.
  // Applies from the next call of next() on.
  void setMaxBytes(size_t n);

  static const Error& eof();            // "EOF"
  static const Error& unexpectedEof();  // "unexpected EOF"
  static const Error& tooLarge();       // "JSON value exceeds the size limit"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends `s` as a JSON string: quotes, backslash escapes for '"' and '\\', \b \f \n \r \t,
// \u00XX for other control characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029, and
// \ufffd in place of each invalid UTF-8 byte.
void writeString(std::string& out, std::string_view s);

// Appends what writeString puts between the quotes. Pieces of a string cut with utf8Cut
// append, one after the other, what the whole string would.
void writeStringContent(std::string& out, std::string_view s);

// Where to end the piece of `s` that starts at `from` and should end near `at`: `at` itself
// unless that would split a UTF-8 sequence, else where that sequence starts (when it starts
// after `from`) or ends. Always after `from`, at most s.size().
size_t utf8Cut(std::string_view s, size_t from, size_t at);

// Appends the value compactly, members in the order held, duplicates included.
void write(std::string& out, const Value& v);

// Appends the canonical form: object keys sorted byte-wise with the last duplicate winning.
void writeCanonical(std::string& out, const Value& v);

inline std::string toString(const Value& v) {
  std::string s;
  write(s, v);
  return s;
}

}  // namespace qel::json
