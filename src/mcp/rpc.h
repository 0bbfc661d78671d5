// JSON-RPC 2.0 as the MCP server speaks it on its standard streams: one message per line, read
// with a bound on its size, parsed and sorted into requests, notifications and stray responses,
// and the three kinds of line the server writes back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/context.h"
#include "foundation/error.h"
#include "foundation/json.h"

namespace qel::mcp::rpc {

// The error codes JSON-RPC reserves, as MCP uses them.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The longest message read; a longer one is skipped up to its line feed and refused. Large
// enough for any tool call's arguments (clipboard text included), small enough that a
// runaway client cannot make the server hold gigabytes.
inline constexpr size_t kMaxMessageBytes = size_t{4} << 20;

struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  json::Value id;  // a string or a number for requests and responses; null for notifications
  std::string method;
  json::Value params;  // null when absent
};

// A message that cannot be served, with the id to answer it under (null when unknown).
struct Refusal {
  int code = kInvalidRequest;
  std::string message;
  json::Value id;
};

// Parses one line: -32700 for bytes that are not one JSON value in valid UTF-8, -32600 for a
// value that is not a request, notification or response.
std::variant<Message, Refusal> Parse(std::string_view line);

// {"jsonrpc":"2.0","id":...,"result":...} with the result given as JSON text.
std::string ResultLine(const json::Value& id, std::string_view resultJSON);
// What goes before and after a result of megabytes, which is then written as it is.
std::string ResultHead(const json::Value& id);
inline constexpr std::string_view kResultTail = "}\n";
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...}}
std::string ErrorLine(const json::Value& id, int code, std::string_view message);

// Reads lines from a descriptor, each bounded by kMaxMessageBytes (or the size given).
class LineReader {
 public:
  explicit LineReader(int fd, size_t maxBytes = kMaxMessageBytes);
  ~LineReader();

  struct Line {
    std::string_view text;  // without its line feed; valid until the next call
    bool tooLarge = false;  // the line was longer than the limit and has been skipped
  };
  // The next line; nullopt at the end of the stream (a last line without a line feed counts).
  Result<std::optional<Line>> Next(const Context& ctx);

 private:
  int fd_;
  size_t max_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0, start_ = 0;
  bool skipping_ = false, eof_ = false;
};

}  // namespace qel::mcp::rpc
