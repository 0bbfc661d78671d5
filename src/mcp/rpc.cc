/*
 * Turns one line from the client into a JSON-RPC message, or into a refusal carrying its code and
 * the id to answer under. It also builds the lines written back and reads lines from a descriptor.
 * Parse applies its rules in a fixed order, so the first rule broken decides the code. LineReader
 * keeps one buffer of the limit plus one byte; each Line's text points into that buffer and is
 * overwritten by later calls.
 */
#include "mcp/rpc.h"

#include <algorithm>
#include <cstring>

#include "foundation/net.h"
#include "foundation/utf8.h"

namespace qel::mcp::rpc {
namespace {

Refusal refuse(int code, std::string message, json::Value id = {}) {
  return Refusal{code, std::move(message), std::move(id)};
}

// ASCII bytes are stepped over one at a time; any other byte must start a rune that utf8::decode
// accepts, so one bad sequence anywhere refuses the whole line.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

bool usableID(const json::Value& id) {
  return id.kind == json::Value::Kind::kString || id.kind == json::Value::Kind::kNumber;
}

}  // namespace

std::variant<Message, Refusal> Parse(std::string_view line) {
  // Our decoder would quietly turn invalid UTF-8 into U+FFFD; the protocol says the message is
  // not JSON text at all.
  if (!validUTF8(line)) return refuse(kParseError, "message is not valid UTF-8");
  // One value and nothing after it but white space: a decoder fed the line asked for a
  // second value must find the end.
  size_t fed = 0;
  // Each read hands out at most cap bytes of the line; once fed reaches its end, reads return 0,
  // which makes the second next() below stop at the stream's end.
  json::StreamDecoder decoder([&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, line.size() - fed);
    std::memcpy(buf, line.data() + fed, n);
    fed += n;
    return n;
  });
  Result<json::Value> v = decoder.next();
  if (!v.ok()) return refuse(kParseError, "message is not JSON: " + v.error().text());
  // A second value and trailing junk are refused alike: "{} {}" and "{} x" both get -32700.
  if (Result<json::Value> more = decoder.next();
      more.ok() || !more.error().is(json::StreamDecoder::eof())) {
    return refuse(kParseError, "message is not JSON: text after the value");
  }
  if (!v->isObject()) {
    return refuse(kInvalidRequest, v->kind == json::Value::Kind::kArray
                                       ? "batches are not supported: send one message per line"
                                       : "message is not a JSON object");
  }
  const json::Value* ver = v->find("jsonrpc");
  const json::Value* id = v->find("id");
  const json::Value* method = v->find("method");
  // A usable id, otherwise null: a message with "id":true is refused under a null id.
  json::Value answerID = id != nullptr && usableID(*id) ? *id : json::Value();
  if (ver == nullptr || ver->kind != json::Value::Kind::kString || ver->text != "2.0") {
    return refuse(kInvalidRequest, "jsonrpc must be \"2.0\"", answerID);
  }
  Message m;
  // Without a method, only an object with an id and a result or error member counts as a response,
  // such as {"jsonrpc":"2.0","id":3,"result":{}}.
  if (method == nullptr) {
    if (id != nullptr && (v->find("result") != nullptr || v->find("error") != nullptr)) {
      m.kind = Message::Kind::kResponse;
      m.id = *id;
      return m;
    }
    return refuse(kInvalidRequest, "message has no method", answerID);
  }
  if (method->kind != json::Value::Kind::kString) {
    return refuse(kInvalidRequest, "method must be a string", answerID);
  }
  if (id != nullptr && !usableID(*id)) {
    return refuse(kInvalidRequest, "id must be a string or a number");
  }
  m.kind = id != nullptr ? Message::Kind::kRequest : Message::Kind::kNotification;
  if (id != nullptr) m.id = *id;
  m.method = method->text;
  if (const json::Value* p = v->find("params"); p != nullptr) {
    // A null params is kept as null; an array or scalar is refused under the request's id, which
    // is null for a notification.
    if (!p->isObject() && !p->isNull()) {
      return refuse(kInvalidParams, "params must be an object", m.id);
    }
    m.params = *p;
  }
  return m;
}

std::string ResultHead(const json::Value& id) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::write(out, id);
  out += ",\"result\":";
  return out;
}

std::string ResultLine(const json::Value& id, std::string_view resultJSON) {
  std::string out = ResultHead(id);
  out += resultJSON;
  out += kResultTail;
  return out;
}

std::string ErrorLine(const json::Value& id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::write(out, id);
  out += ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  json::writeString(out, message);
  out += "}}\n";
  return out;
}

// A read may fill max_+1 bytes, so a line of exactly maxBytes can arrive in one read together with
// its line feed.
LineReader::LineReader(int fd, size_t maxBytes)
    : fd_(fd), max_(maxBytes), buf_(new char[maxBytes + 1]) {}

LineReader::~LineReader() = default;

Result<std::optional<LineReader::Line>> LineReader::Next(const Context& ctx) {
  for (;;) {
    const char* base = buf_.get() + start_;
    size_t have = len_ - start_;
    if (const void* nl = have > 0 ? std::memchr(base, '\n', have) : nullptr) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - base);
      start_ += n + 1;
      // This line feed ends a line dropped for its length: it is reported once as tooLarge with
      // empty text, and reading resumes after it.
      if (skipping_) {
        skipping_ = false;
        return std::optional<Line>(Line{{}, true});
      }
      std::string_view text(base, n);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      // Blank lines between messages carry nothing.
      if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
      return std::optional<Line>(Line{text, false});
    }
    if (eof_) {
      // With everything consumed, the next call finds no bytes, and since eof_ stays set it
      // returns nullopt.
      start_ = len_;
      if (skipping_) {
        skipping_ = false;
        return std::optional<Line>(Line{{}, true});
      }
      std::string_view text(base, have);
      if (text.find_first_not_of(" \t\r") == std::string_view::npos) {
        return std::optional<Line>();
      }
      return std::optional<Line>(Line{text, false});
    }
    // Room for more: move what is left to the front, or drop it when the line is too long.
    if (start_ > 0) {
      std::memmove(buf_.get(), base, have);
      len_ = have;
      start_ = 0;
    }
    // The buffer is full and holds no line feed, so its bytes are dropped; skipping_ stays set
    // over further full reads until a line feed appears.
    if (len_ >= max_) {
      skipping_ = true;
      len_ = 0;
    }
    Result<size_t> n = readSome(ctx, fd_, buf_.get() + len_, max_ + 1 - len_);
    if (!n.ok()) return n.error();
    // The loop runs once more so that a last line without a line feed is still handed out.
    if (*n == 0) {
      eof_ = true;
      continue;
    }
    len_ += *n;
  }
}

}  // namespace qel::mcp::rpc
