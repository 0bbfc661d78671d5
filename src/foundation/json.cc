#include "foundation/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>

#include "foundation/scan.h"
#include "foundation/utf8.h"

namespace qel::json {

namespace bj = boost::json;

Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = std::move(literal);
  return v;
}

Value Value::ofBool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value Value::array() {
  Value v;
  v.kind = Kind::kArray;
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::kObject;
  return v;
}

const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t utf8Sequence(std::string_view s, size_t i) {
  utf8::Rune r = utf8::decode(s, i);
  return r.valid ? r.len : 0;
}

// Replaces each invalid UTF-8 byte by U+FFFD, as decoded strings must hold valid text.
void sanitizeUTF8(std::string& s) {
  size_t i = scan::nonAscii(s.data(), s.size());
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      size_t run = scan::nonAscii(s.data() + i, s.size() - i);
      out.append(s, i, run);
      i += run;
      continue;
    }
    size_t n = utf8Sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  s.swap(out);
}

// Rewrites each \u escape of a lone surrogate into \ufffd, in place and at the same length, so
// that the parser (which refuses them) decodes them as the replacement character, as it does for
// invalid UTF-8. Text that JavaScript cut inside an emoji carries such escapes. Bytes are fed as
// they arrive; an escape whose partner may still be on its way is held back.
class SurrogateFixer {
 public:
  // Examines data[from, size); gives the end of the bytes that are final. Past it lies at most
  // the start of an escape that needs more bytes to be judged (none when `atEnd`).
  size_t fix(char* data, size_t from, size_t size, bool atEnd) {
    size_t i = from;
    while (i < size) {
      // Only quotes and backslashes matter; the long runs between them are skipped in blocks.
      i += state_ == State::kOutside ? scan::quote(data + i, size - i)
                                     : scan::quoteOrBackslash(data + i, size - i);
      if (i == size) break;
      char c = data[i];
      switch (state_) {
        case State::kOutside:
          state_ = State::kString;
          ++i;
          break;
        case State::kString:
          if (c == '\\') {
            // Judged as a whole from the backslash.
            size_t used = escape(data, i, size, atEnd);
            if (used == 0) return i;
            i += used;
          } else {
            if (c == '"') state_ = State::kOutside;
            ++i;
          }
          break;
      }
    }
    return size;
  }

 private:
  enum class State { kOutside, kString };

  static int hex4(const char* p) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = p[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    return v;
  }

  // The escape at data[i] (a backslash): how many bytes it spans, or 0 to wait for more.
  static size_t escape(char* data, size_t i, size_t size, bool atEnd) {
    if (i + 1 >= size) return atEnd ? 1 : 0;
    if (data[i + 1] != 'u') return 2;
    if (i + 6 > size) return atEnd ? 2 : 0;
    int cp = hex4(data + i + 2);
    if (cp < 0xD800 || cp > 0xDFFF) return 2;  // not a surrogate, or not hex: the parser judges
    if (cp <= 0xDBFF) {
      // A high surrogate is whole only with a low one right behind it. Wait for more bytes
      // only while those that came could still begin one.
      for (size_t k = 6; k < 12; ++k) {
        if (i + k >= size) {
          if (atEnd) break;
          return 0;
        }
        char c = data[i + k];
        bool fits = k == 6   ? c == '\\'
                    : k == 7 ? c == 'u'
                    : k == 8 ? (c == 'd' || c == 'D')
                    : k == 9 ? std::strchr("cdefCDEF", c) != nullptr && c != '\0'
                             : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!fits) break;
        if (k == 11) return 12;
      }
    }
    std::memcpy(data + i + 2, "fffd", 4);
    return 6;
  }

  State state_ = State::kOutside;
};

// Builds a Value from the parser's events; numbers and strings keep their text. It counts the
// memory it holds and stops the parser once that passes its allowance.
class Builder {
 public:
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  bool on_document_begin(bj::error_code&) {
    stack_.clear();
    keys_.clear();
    result_ = Value();
    held_ = 0;
    over_ = false;
    return true;
  }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    stack_.push_back(Value::array());
    return true;
  }
  bool on_array_end(size_t, bj::error_code& ec) { return close(ec); }
  bool on_object_begin(bj::error_code&) {
    stack_.push_back(Value::object());
    return true;
  }
  bool on_object_end(size_t, bj::error_code& ec) { return close(ec); }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code& ec) {
    part_.append(s.data(), s.size());
    sanitizeUTF8(part_);
    held_ += heapSize(part_);
    put(Value::string(std::move(part_)));
    part_.clear();
    return within(ec);
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code& ec) {
    part_.append(s.data(), s.size());
    sanitizeUTF8(part_);
    held_ += heapSize(part_);
    keys_.push_back(std::move(part_));
    part_.clear();
    return within(ec);
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, bj::error_code& ec) {
    put(Value::ofBool(b));
    return within(ec);
  }
  bool on_null(bj::error_code& ec) {
    put(Value());
    return within(ec);
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value take() { return std::move(result_); }
  // How many bytes the value being built may hold.
  void setAllowance(size_t bytes) { allowance_ = bytes; }
  // Did the last parse stop because the value outgrew its allowance?
  bool over() const { return over_; }

 private:
  static size_t heapSize(const std::string& s) {
    // Short strings live inside the node.
    return s.capacity() > std::string().capacity() ? s.capacity() : 0;
  }
  bool within(bj::error_code& ec) {
    if (held_ <= allowance_) return true;
    over_ = true;
    ec = bj::error::exception;
    return false;
  }
  bool number(bj::string_view s, bj::error_code& ec) {
    part_.append(s.data(), s.size());
    held_ += heapSize(part_);
    put(Value::number(std::move(part_)));
    part_.clear();
    return within(ec);
  }
  bool close(bj::error_code& ec) {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    // A finished container gives back the slack of its growth.
    size_t before =
        done.items.capacity() * sizeof(Value) + done.members.capacity() * sizeof(Member);
    done.items.shrink_to_fit();
    done.members.shrink_to_fit();
    held_ -=
        before - (done.items.capacity() * sizeof(Value) + done.members.capacity() * sizeof(Member));
    put(std::move(done));
    return within(ec);
  }
  void put(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::kArray) {
      size_t cap = top.items.capacity();
      top.items.push_back(std::move(v));
      held_ += (top.items.capacity() - cap) * sizeof(Value);
    } else {
      size_t cap = top.members.capacity();
      top.members.push_back(Member{std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
      held_ += (top.members.capacity() - cap) * sizeof(Member);
    }
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string part_;
  Value result_;
  size_t held_ = 0;
  size_t allowance_ = static_cast<size_t>(-1);
  bool over_ = false;
};

bj::parse_options parserOptions() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  // Invalid UTF-8 is replaced, not refused, so a stray byte in a title cannot sink a request.
  o.allow_invalid_utf8 = true;
  return o;
}

using Parser = bj::basic_parser<Builder>;

Error syntaxError(const bj::error_code& ec) {
  return Error::make("invalid JSON: " + ec.message());
}

}  // namespace

const Error& tooCostly() {
  static const Error e = Error::make("JSON value needs too much memory for its size");
  return e;
}

namespace {

size_t allowance(size_t bytes) {
  return bytes > (SIZE_MAX - kMemoryFloor) / kMemoryPerByte ? SIZE_MAX
                                                            : bytes * kMemoryPerByte + kMemoryFloor;
}

Error parseError(const Parser& p, const bj::error_code& ec) {
  if (p.handler().over()) return tooCostly();
  return syntaxError(ec);
}

// Where the first "\\u" followed by d or D starts in [from, to) of `text`, or npos: what may
// be a surrogate escape.
size_t surrogateEscape(std::string_view text, size_t from, size_t to) {
  for (size_t i = from; i < to;) {
    const void* p = std::memchr(text.data() + i, '\\', to - i);
    if (p == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(p) - text.data());
    if (i + 2 < text.size() && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

// Might the text hold a surrogate escape? Most texts do not, and are parsed without a copy.
bool mayHoldSurrogate(std::string_view text) {
  return surrogateEscape(text, 0, text.size()) != std::string_view::npos;
}

}  // namespace

Result<Value> parseFirst(std::string_view text) {
  std::string fixed;
  if (mayHoldSurrogate(text)) {
    fixed.assign(text);
    SurrogateFixer().fix(fixed.data(), 0, fixed.size(), true);
    text = fixed;
  }
  Parser p(parserOptions());
  p.handler().setAllowance(allowance(text.size()));
  bj::error_code ec;
  size_t used = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && !p.done()) {
    // Only a top-level number can still be open here; end of input completes it.
    p.write_some(false, text.data() + used, 0, ec);
  }
  if (ec == bj::error::incomplete || (!ec && !p.done())) {
    return Error::make("unexpected end of JSON input");
  }
  if (ec) return parseError(p, ec);
  return p.handler().take();
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// Back from t[i] over white space: where the text before it ends.
size_t skipSpaceBack(std::string_view t, size_t i) {
  while (i > 0 && isSpace(t[i - 1])) --i;
  return i;
}

// Past the string that starts at t[i] (a quote); npos when it does not end.
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size();) {
    i += scan::quoteOrBackslash(t.data() + i, t.size() - i);
    if (i >= t.size()) break;
    if (t[i] == '"') return i + 1;
    i += 2;  // a backslash and the byte it escapes
  }
  return std::string_view::npos;
}

// Past the value that starts at t[i], in text already known to be valid JSON.
size_t skipValue(std::string_view t, size_t i) {
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
      ++i;
    } else if (c == ',' && depth == 0) {
      return i;
    } else {
      ++i;
    }
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) return i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> memberText(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  i = skipSpace(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    size_t end = skipString(object, i);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = object.substr(i + 1, end - i - 2);
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    i = skipSpace(object, end);
    if (i >= object.size() || object[i] != ':') return std::nullopt;
    size_t start = skipSpace(object, i + 1);
    size_t stop = skipValue(object, start);
    if (stop == std::string_view::npos || stop > object.size()) return std::nullopt;
    std::string_view value = object.substr(start, stop - start);
    value = value.substr(0, skipSpaceBack(value, value.size()));
    if (name == key) found = value;
    i = skipSpace(object, stop);
    if (i < object.size() && object[i] == ',') i = skipSpace(object, i + 1);
  }
  return found;
}

namespace {

// Parser events with nothing built: a syntax check that allocates nothing per value.
struct Checker {
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Is `text` exactly one JSON value?
Error checkValue(std::string_view text) {
  bj::basic_parser<Checker> p(parserOptions());
  bj::error_code ec;
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && (!p.done() || used != text.size())) return syntaxError(bj::error::extra_data);
  if (ec == bj::error::incomplete) return Error::make("unexpected end of JSON input");
  if (ec) return syntaxError(ec);
  return Error();
}

}  // namespace

Result<WithoutMember> parseWithoutMember(std::string_view object, std::string_view key) {
  std::optional<std::string_view> member = memberText(object, key);
  if (!member || mayHoldSurrogate(*member)) {
    Result<Value> whole = parseFirst(object);
    if (!whole.ok()) return whole.error();
    return WithoutMember{std::move(*whole), std::nullopt};
  }
  // The text around the member, with null in its place, is parsed as usual; the member is
  // only checked. Both being sound, so is the whole.
  size_t start = static_cast<size_t>(member->data() - object.data());
  std::string around;
  around.reserve(object.size() - member->size() + 4);
  around.append(object.substr(0, start))
      .append("null")
      .append(object.substr(start + member->size()));
  Result<Value> rest = parseFirst(around);
  if (!rest.ok()) return rest.error();
  if (Error e = checkValue(*member)) return e;
  std::erase_if(rest->members, [&](const Member& m) { return m.key == key; });
  return WithoutMember{std::move(*rest), member};
}

namespace {

constexpr size_t kNone = std::string_view::npos;

// Parser events of a syntax check that also notes where the top-level member `key` lies. The
// key's name comes as a view into the input when it is whole in one part and unescaped; any
// other name of a top-level key leaves the member to be found at the end.
struct Scout : Checker {
  std::string_view key;
  const char* base = nullptr;  // the text of the current part, from its first byte
  const char* limit = nullptr;
  int depth = 0;
  bool unsure = false;
  bool open = false;         // the member is the latest top-level member
  bool closedByEnd = false;  // the member is the object's last
  size_t keyEnd = kNone;     // just past the closing quote of the member's name
  size_t nextQuote = kNone;  // the opening quote of the name after the member's value

  bool topLevel(bj::error_code&) {
    if (depth == 0) unsure = true;  // not an object
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    ++depth;
    return true;
  }
  bool on_object_end(size_t, bj::error_code&) {
    if (--depth == 0 && open) {
      open = false;
      closedByEnd = true;
    }
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    topLevel(ec);
    ++depth;
    return true;
  }
  bool on_array_end(size_t, bj::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view, size_t, bj::error_code&) {
    if (depth == 1) unsure = true;
    return true;
  }
  bool on_key(bj::string_view name, size_t n, bj::error_code&) {
    if (depth != 1) return true;
    auto at = reinterpret_cast<uintptr_t>(name.data());
    if (name.size() != n || at < reinterpret_cast<uintptr_t>(base) ||
        at + n > reinterpret_cast<uintptr_t>(limit)) {
      unsure = true;
      return true;
    }
    size_t first = at - reinterpret_cast<uintptr_t>(base);
    if (open) {
      open = false;
      nextQuote = first - 1;
    }
    if (std::string_view(name.data(), name.size()) == key) {
      if (keyEnd != kNone) unsure = true;  // the last of several would win
      keyEnd = first + n + 1;
      open = true;
    }
    return true;
  }
  bool on_string(bj::string_view, size_t, bj::error_code& ec) { return topLevel(ec); }
  bool on_number_part(bj::string_view, bj::error_code& ec) { return topLevel(ec); }
  bool on_int64(int64_t, bj::string_view, bj::error_code& ec) { return topLevel(ec); }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code& ec) { return topLevel(ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return topLevel(ec); }
  bool on_bool(bool, bj::error_code& ec) { return topLevel(ec); }
  bool on_null(bj::error_code& ec) { return topLevel(ec); }
};

}  // namespace

struct MemberScan::Impl {
  explicit Impl(std::string_view key) : parser(parserOptions()) { parser.handler().key = key; }
  bj::basic_parser<Scout> parser;
  size_t fed = 0;            // bytes given to the parser
  size_t end = kNone;        // just past the top-level value, once it is complete
  size_t scanned = 0;        // where the search for surrogate escapes goes on
  size_t surrogate = kNone;  // the first "\\u" followed by d or D at or after keyEnd
  bool failed = false;
  bool located = false;

  void findSurrogate(std::string_view text, size_t from, size_t to) {
    if (surrogate == kNone) surrogate = surrogateEscape(text, from, to);
  }
};

MemberScan::MemberScan(std::string_view key) : impl_(std::make_unique<Impl>(key)) {}

MemberScan::~MemberScan() = default;

void MemberScan::feed(std::string_view text) {
  Impl& m = *impl_;
  if (m.failed || m.end != kNone || text.size() <= m.fed) return;
  Scout& h = m.parser.handler();
  h.base = text.data();
  h.limit = text.data() + text.size();
  bj::error_code ec;
  size_t used = m.parser.write_some(true, text.data() + m.fed, text.size() - m.fed, ec);
  if (ec) {
    m.failed = true;
    return;
  }
  m.fed += used;
  if (m.parser.done()) m.end = m.fed;
  if (h.keyEnd != kNone && text.size() >= 2) {
    size_t from = std::max(m.scanned, h.keyEnd), to = text.size() - 2;
    if (from < to) m.findSurrogate(text, from, to);
    m.scanned = std::max(m.scanned, to);
  }
}

Result<WithoutMember> MemberScan::finish(std::string_view text) {
  feed(text);
  Impl& m = *impl_;
  const Scout& h = m.parser.handler();
  if (!m.failed && m.end == kNone && m.fed == text.size()) {
    // After the closing brace the parser waits for more white space; the text ends here.
    bj::error_code ec;
    m.parser.write_some(false, text.data() + m.fed, 0, ec);
    if (ec) m.failed = true;
    if (m.parser.done()) m.end = m.fed;
  }
  if (m.failed || m.end == kNone || h.unsure || h.keyEnd == kNone ||
      (h.nextQuote == kNone && !h.closedByEnd)) {
    return parseWithoutMember(text, h.key);
  }
  // The text is sound JSON: past the member's name come white space, the colon, white space.
  size_t start = skipSpace(text, skipSpace(text, h.keyEnd) + 1);
  // Back from the next name's opening quote over the comma, or from the end over the brace.
  size_t stop =
      skipSpaceBack(text, skipSpaceBack(text, h.nextQuote != kNone ? h.nextQuote : m.end) - 1);
  if (m.scanned < stop) m.findSurrogate(text, std::max(m.scanned, start), stop);
  if (m.surrogate != kNone && m.surrogate + 2 < stop) return parseWithoutMember(text, h.key);
  // The whole text is sound JSON, so is the member within it; only the rest is decoded.
  m.located = true;
  std::string_view member = text.substr(start, stop - start);
  std::string around;
  around.reserve(text.size() - member.size() + 4);
  around.append(text.substr(0, start)).append("null").append(text.substr(stop));
  Result<Value> rest = parseFirst(around);
  if (!rest.ok()) return rest.error();
  std::erase_if(rest->members, [&](const Member& mem) { return mem.key == h.key; });
  return WithoutMember{std::move(*rest), member};
}

bool MemberScan::located() const {
  return impl_->located;
}

struct StreamDecoder::Impl {
  ReadFn read;
  Parser parser{parserOptions()};
  SurrogateFixer fixer;
  std::string buf;     // bytes read but not yet parsed
  size_t pos = 0;      // where the unparsed bytes start
  size_t settled = 0;  // the end of the bytes the fixer has passed
  size_t maxBytes = SIZE_MAX;
  bool eof = false;
  Error broken;
};

StreamDecoder::StreamDecoder(ReadFn read) : impl_(std::make_unique<Impl>()) {
  impl_->read = std::move(read);
}

StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::setMaxBytes(size_t n) {
  impl_->maxBytes = n;
}

const Error& StreamDecoder::eof() {
  static const Error e = Error::make("EOF");
  return e;
}

const Error& StreamDecoder::unexpectedEof() {
  static const Error e = Error::make("unexpected EOF");
  return e;
}

const Error& StreamDecoder::tooLarge() {
  static const Error e = Error::make("JSON value exceeds the size limit");
  return e;
}

Result<Value> StreamDecoder::next() {
  Impl& m = *impl_;
  if (m.broken) return m.broken;
  m.parser.reset();
  size_t fed = 0;        // bytes of this value given to the parser
  bool started = false;  // has a non-white-space byte of this value been seen?
  for (;;) {
    m.settled = m.fixer.fix(m.buf.data(), std::max(m.settled, m.pos), m.buf.size(), m.eof);
    if (m.pos < m.settled) {
      const char* data = m.buf.data() + m.pos;
      size_t len = m.settled - m.pos;
      if (len > m.maxBytes - fed) {
        // One byte past the limit shows whether the value would have ended in time.
        len = m.maxBytes - fed + 1;
      }
      if (!started) {
        size_t ws = 0;
        while (ws < len &&
               (data[ws] == ' ' || data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\r')) {
          ++ws;
        }
        started = ws < len;
      }
      m.parser.handler().setAllowance(allowance(fed + len));
      bj::error_code ec;
      size_t used = m.parser.write_some(true, data, len, ec);
      m.pos += used;
      fed += used;
      if (ec && ec != bj::error::incomplete) {
        m.broken = parseError(m.parser, ec);
        return m.broken;
      }
      if (m.parser.done()) {
        if (fed > m.maxBytes) {
          m.broken = tooLarge();
          return m.broken;
        }
        return m.parser.handler().take();
      }
      if (fed > m.maxBytes) {
        m.broken = tooLarge();
        return m.broken;
      }
    }
    if (m.eof) {
      if (started) {
        // A top-level number ends only where the input does.
        bj::error_code ec;
        m.parser.write_some(false, nullptr, 0, ec);
        if (!ec && m.parser.done()) return m.parser.handler().take();
        m.broken = unexpectedEof();
        return m.broken;
      }
      return eof();
    }
    if (m.pos > 0) {
      // Parsed bytes are dropped, so the buffer holds at most one read beyond the value.
      m.buf.erase(0, m.pos);
      m.settled -= m.pos;
      m.pos = 0;
    }
    char chunk[65536];
    Result<size_t> n = m.read(chunk, sizeof chunk);
    if (!n.ok()) {
      m.broken = n.error();
      return m.broken;
    }
    if (*n == 0) {
      m.eof = true;
      continue;
    }
    m.buf.append(chunk, *n);
  }
}

namespace {

void writeStringContentImpl(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the closing quote and the rest of a small record after the string, so that a
  // text of megabytes is not copied again by the next push_back.
  out.reserve(out.size() + s.size() + 64);
  size_t i = 0, start = 0;
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    // Long runs of plain text (base64 images above all) are copied in one go.
    i += scan::jsonSpecial(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      size_t len = 2;
      char buf[6];
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\b':
          esc = "\\b";
          break;
        case '\f':
          esc = "\\f";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            std::memcpy(buf, "\\u00", 4);
            buf[4] = kHex[c >> 4];
            buf[5] = kHex[c & 15];
            esc = buf;
            len = 6;
          }
      }
      if (esc != nullptr) {
        flush(i);
        out.append(esc, len);
        start = i + 1;
      }
      ++i;
      continue;
    }
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
    // U+2028 and U+2029 break JavaScript string literals.
    auto separator = [&] {
      return c == 0xE2 && cont(i + 2) && at(i + 1) == 0x80 && at(i + 2) >= 0xA8 &&
             at(i + 2) <= 0xA9;
    };
    // Accented letters and most punctuation of prose are two or three bytes that need only
    // their continuation bytes checked: C2-DF, or E1-EF but ED (E0 and ED bound their second
    // byte and go the long way).
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      i += 2;
      continue;
    }
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && cont(i + 1) && cont(i + 2) && !separator()) {
      i += 3;
      continue;
    }
    size_t n = utf8Sequence(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (n == 3 && separator()) {
      flush(i);
      out += at(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
}

void writeStringImpl(std::string& out, std::string_view s) {
  out.push_back('"');
  writeStringContentImpl(out, s);
  out.push_back('"');
}

template <bool kCanonical>
void writeValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      out += v.text;
      return;
    case Value::Kind::kString:
      writeStringImpl(out, v.text);
      return;
    case Value::Kind::kArray: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeValue<kCanonical>(out, v.items[i]);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      if constexpr (kCanonical) {
        // The last duplicate wins; std::map orders std::string keys byte-wise.
        std::map<std::string_view, const Value*> sorted;
        for (const Member& m : v.members) sorted[m.key] = &m.value;
        bool first = true;
        for (const auto& [key, val] : sorted) {
          if (!first) out.push_back(',');
          first = false;
          writeStringImpl(out, key);
          out.push_back(':');
          writeValue<kCanonical>(out, *val);
        }
      } else {
        for (size_t i = 0; i < v.members.size(); ++i) {
          if (i > 0) out.push_back(',');
          writeStringImpl(out, v.members[i].key);
          out.push_back(':');
          writeValue<kCanonical>(out, v.members[i].value);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  writeStringImpl(out, s);
}

void writeStringContent(std::string& out, std::string_view s) {
  writeStringContentImpl(out, s);
}

size_t utf8Cut(std::string_view s, size_t from, size_t at) {
  // Only before a byte that continues no sequence: the bytes before such a cut are decoded
  // alike whether the next byte or the end of the piece follows them.
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  at = std::max(at, from + 1);
  if (at >= s.size()) return s.size();
  for (size_t i = at; i > from && i + 3 >= at; --i) {
    if (!continues(i)) return i;
  }
  while (at < s.size() && continues(at)) ++at;
  return at;
}
void write(std::string& out, const Value& v) {
  writeValue<false>(out, v);
}
void writeCanonical(std::string& out, const Value& v) {
  writeValue<true>(out, v);
}

}  // namespace qel::json
