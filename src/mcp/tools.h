// The tools the MCP server offers, stated once: each tool's name, description, arguments (from
// which its input schema is written and against which every call is checked), output schema,
// hints, and the body that turns a call into helper requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "contract/records.h"
#include "foundation/context.h"
#include "foundation/error.h"
#include "foundation/json.h"

namespace qel::mcp {

enum class ArgType { kString, kInteger, kNumber, kBoolean, kStrings, kRegion };

struct Arg {
  const char* name;
  ArgType type;
  bool required;
  const char* description;
  std::vector<const char*> choices = {};  // the values a string (or list item) may take
  std::optional<int64_t> minimum = {};    // for integers
};

// How the pixels of one screenshot lie on the screen: the captured area and the image size.
struct Frame {
  double x = 0, y = 0, w = 0, h = 0;
  int64_t width = 0, height = 0;
};

// The screenshots of this session that coordinates may refer to; the latest is the default.
class FrameBook {
 public:
  void Add(const std::string& id, const Frame& f);
  // The frame named `id`, or the latest when `id` is empty; nullopt when there is none.
  // `found` is false only when a named frame is unknown.
  std::optional<Frame> Get(const std::string& id, bool* found, std::string* resolved) const;

 private:
  static constexpr size_t kKept = 32;
  mutable std::mutex mu_;
  std::map<std::string, Frame> frames_;
  std::vector<std::string> order_;
};

// What a tool reports: a JSON-RPC error (an argument the schema cannot express, such as a point
// outside the screenshot), or the text of the tools/call result object.
// A result may be written in three parts, the middle one a view into `kept`, so that megabytes
// of image go from the helper's answer to the client without another copy.
struct ToolOutcome {
  int rpcError = 0;
  std::string message;  // with rpcError
  std::string result;   // otherwise
  std::string_view middle;
  std::string tail;
  std::string kept;
};

// One tool call as its body sees it.
class ToolCall {
 public:
  using HelperFn = std::function<Result<contract::Response>(std::string_view method,
                                                            const contract::Raw& params)>;
  ToolCall(const json::Value& args, HelperFn helper, FrameBook& frames)
      : args_(args), helper_(std::move(helper)), frames_(frames) {}

  const json::Value& args() const { return args_; }
  std::string str(const char* name, std::string def = "") const;
  double num(const char* name, double def = 0) const;
  int64_t integer(const char* name, int64_t def) const;
  bool flag(const char* name) const;
  bool has(const char* name) const;

  // One helper request; changing ones carry a grant over this call's arguments.
  Result<contract::Response> helper(std::string_view method, const json::Value& params) const;
  FrameBook& frames() const { return frames_; }

 private:
  const json::Value& args_;
  HelperFn helper_;
  FrameBook& frames_;
};

struct Tool {
  const char* name;
  const char* title;
  const char* description;
  std::vector<Arg> args;
  bool readOnly;
  bool destructive;
  const char* outputSchema;  // JSON text, or nullptr when the tool returns no structured content
  ToolOutcome (*body)(const ToolCall&);
};

const std::vector<Tool>& Tools();
const Tool* FindTool(std::string_view name);

// The tool's entry of tools/list.
void WriteToolEntry(std::string& out, const Tool& t);

// Checks arguments against the tool's table: the message names the argument at fault.
Error CheckArguments(const Tool& t, const json::Value& args);

}  // namespace qel::mcp
