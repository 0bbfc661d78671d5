// The MCP server's framing and dispatch, without a helper: every malformed or unservable message
// gets the JSON-RPC error the protocol names, and the server keeps serving afterwards.
#include "mcp/rpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/net.h"
#include "mcp/server.h"
#include "mcp/tools.h"

namespace qel::mcp {
namespace {

// Polls a condition for at most ten seconds.
bool waitUntil(const std::function<bool()>& cond) {
  // The deadline is tested only after the condition fails, so a condition that holds right at the
  // deadline still returns true.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Yields instead of sleeping, so the wait ends as soon as another thread makes the condition
    // true, at the cost of keeping a core busy.
    std::this_thread::yield();
  }
  return true;
}

// A server whose helper cannot be reached; the lines it writes are kept.
struct Harness {
  // Guards out and pending, which the write callback may fill from a tool call's thread while the
  // test reads them.
  std::mutex mu;
  std::vector<std::string> out;
  // Text of a line whose closing newline has not been written yet.
  std::string pending;
  std::unique_ptr<Server> server;

  explicit Harness(bool readOnly = false) {
    Server::Options o;
    o.readOnly = readOnly;
    // Every connection attempt fails, so the tests see only what the server answers without a
    // helper.
    o.connect = [](const Context&) -> Result<std::unique_ptr<client::Connection>> {
      return Error::make("no helper in this test");
    };
    // A line may come in parts; each whole one is kept.
    o.write = [this](std::string_view part) {
      std::lock_guard<std::mutex> lock(mu);
      pending += part;
      // A line counts as whole only when the text gathered so far ends in a newline.
      if (!pending.empty() && pending.back() == '\n') {
        // Clearing after the move puts the moved-from string back into a known empty state for the
        // next line.
        out.push_back(std::move(pending));
        pending.clear();
      }
    };
    // Log output is discarded.
    o.log = [](std::string_view, std::string_view) {};
    server = std::make_unique<Server>(std::move(o));
  }

  // The one reply to `line`, decoded. A tool's own argument checks answer from the call's
  // thread, so the reply is waited for.
  json::Value reply(std::string_view line) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Emptied first, so the reply counted below belongs to this line alone.
      out.clear();
    }
    server->Handle(line);
    // The result is ignored: on timeout out stays empty, and the size check below reports the
    // missing reply.
    waitUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !out.empty();
    });
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(out.size(), 1u) << line;
    // With no reply or with several, an empty value is returned after the failed expectation.
    if (out.size() != 1) return {};
    EXPECT_EQ(out[0].back(), '\n');
    Result<json::Value> v = json::parseFirst(out[0]);
    EXPECT_TRUE(v.ok()) << out[0];
    return v.ok() ? *v : json::Value();
  }
};

// One malformed or unservable line, the error code it must get, a piece of text its message must
// contain, and the id the reply must carry.
struct ErrorCase {
  const char* name;
  std::string line;
  int code;
  const char* messageHolds;
  const char* id;  // the id's JSON text in the reply
};

TEST(McpRpcTest, RefusesWhatItCannotServeWithTheNamedError) {
  // Unparsable input gets -32700 with a null id, since no id could be read; a readable id is
  // echoed back, as in "no jsonrpc" with 4, but an object id is itself invalid and is answered
  // with null.
  const std::vector<ErrorCase> cases = {
      {"cut off", R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, "not JSON", "null"},
      {"not JSON", "hello", -32700, "not JSON", "null"},
      {"text after the value", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", -32700,
       "after the value", "null"},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\xfe\"}",
       -32700, "UTF-8", "null"},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, "batch", "null"},
      {"a number", "7", -32600, "not a JSON object", "null"},
      {"no jsonrpc", R"({"id":4,"method":"ping"})", -32600, "jsonrpc", "4"},
      {"id but no method", R"({"jsonrpc":"2.0","id":5})", -32600, "no method", "5"},
      {"method not a string", R"({"jsonrpc":"2.0","id":"a","method":3})", -32600, "method",
       "\"a\""},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, "id must be", "null"},
      {"params not an object", R"({"jsonrpc":"2.0","id":6,"method":"ping","params":3})", -32602,
       "params", "6"},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", -32601,
       "resources/list", "7"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"x"}})",
       -32602, "unknown tool: x", "8"},
      {"no tool name", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})", -32602,
       "name", "9"},
      {"wrong type",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"click","arguments":{"x":"3","y":1}}})",
       -32602, "argument x must be a number", "10"},
      {"missing argument",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"type_text","arguments":{}}})",
       -32602, "missing argument text", "11"},
      {"unknown argument",
       R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"apps","arguments":{"all":true}}})",
       -32602, "unknown argument \"all\"", "12"},
      {"not in the enumeration",
       R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"click","arguments":{"x":1,"y":1,"button":"fourth"}}})",
       -32602, "argument button must be one of left, right, middle", "13"},
      {"negative size",
       R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"screenshot","arguments":{"max_edge":-1}}})",
       -32602, "argument max_edge must be at least 0", "14"},
      {"region without height",
       R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"screenshot","arguments":{"region":{"x":0,"y":0,"width":5}}}})",
       -32602, "argument region.height must be an integer", "15"},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"apps","arguments":[1]}})",
       -32602, "arguments must be an object", "16"},
      {"set_text without a value",
       R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"act_on_element","arguments":{"ref":"e1","kind":"set_text"}}})",
       -32602, "argument value is required", "17"},
  };
  // One server takes every case in turn, so the closing ping shows it survived all of them.
  Harness h;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value r = h.reply(c.line);
    const json::Value* err = r.find("error");
    ASSERT_NE(err, nullptr) << h.out[0];
    EXPECT_EQ(err->find("code")->text, std::to_string(c.code));
    EXPECT_NE(err->find("message")->text.find(c.messageHolds), std::string::npos)
        << err->find("message")->text;
    // The id is compared as JSON text, so the string id "a" keeps its quotes and a missing id
    // reads null.
    EXPECT_EQ(json::toString(*r.find("id")), c.id);
    EXPECT_EQ(r.find("jsonrpc")->text, "2.0");
  }
  // After all that, the server still answers.
  EXPECT_EQ(json::toString(h.reply(R"({"jsonrpc":"2.0","id":99,"method":"ping"})")),
            R"({"jsonrpc":"2.0","id":99,"result":{}})");
}

TEST(McpRpcTest, NotificationsAndStrayResponsesGetNoAnswer) {
  Harness h;
  // Notifications carry no id, and a message with a result is a response; neither kind is
  // answered, nor is a cancellation of an unknown request such as 404.
  for (const char* line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                           R"("params":{"requestId":404}})",
                           R"({"jsonrpc":"2.0","method":"no/such/notification"})",
                           R"({"jsonrpc":"2.0","id":3,"result":{}})"}) {
    // Cleared for each line, so any output is tied to the line that caused it; it is checked right
    // after Handle, without waiting.
    h.out.clear();
    h.server->Handle(line);
    EXPECT_TRUE(h.out.empty()) << line;
  }
}

TEST(McpRpcTest, NegotiatesTheClientsVersionWhenItKnowsIt) {
  // Known versions are echoed; an unknown one, older like 2024-11-05 or nonsense like "next year",
  // is answered with 2025-11-25.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2025-11-25"}, {"next year", "2025-11-25"},
  };
  Harness h;
  for (const auto& [asked, answered] : cases) {
    json::Value r =
        h.reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                R"("protocolVersion":")" +
                asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    const json::Value* res = r.find("result");
    ASSERT_NE(res, nullptr) << asked;
    EXPECT_EQ(res->find("protocolVersion")->text, answered);
    // The answer must offer the tools capability and non-empty instructions.
    EXPECT_NE(res->find("capabilities")->find("tools"), nullptr);
    EXPECT_FALSE(res->find("instructions")->text.empty());
  }
}

// Read-only mode lists exactly the tools that change nothing, and refuses the others by name.
TEST(McpRpcTest, ReadOnlyListsAndServesOnlyToolsThatChangeNothing) {
  // In full mode the list equals Tools(); in read-only mode the changing tools drop out, e.g. 10
  // tools with 4 changing give 6 listed.
  for (bool readOnly : {false, true}) {
    Harness h(readOnly);
    json::Value r = h.reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const json::Value* tools = r.find("result")->find("tools");
    ASSERT_NE(tools, nullptr);
    std::vector<std::string> names;
    for (const json::Value& t : tools->items) {
      names.push_back(t.find("name")->text);
      const json::Value* ann = t.find("annotations");
      ASSERT_NE(ann, nullptr);
      if (readOnly) {
        // Checked only in read-only mode, because the full list also holds tools that change
        // things.
        EXPECT_TRUE(ann->find("readOnlyHint")->boolean) << names.back();
      }
      EXPECT_EQ(t.find("inputSchema")->find("type")->text, "object");
    }
    size_t changing = 0;
    for (const Tool& t : Tools()) changing += t.readOnly ? 0 : 1;
    EXPECT_EQ(names.size(), Tools().size() - (readOnly ? changing : 0));
  }
  Harness h(true);
  // The key tool changes the desktop, so in read-only mode it must be refused with -32602 and a
  // message naming read-only.
  json::Value r = h.reply(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"key","arguments":{"chord":"a"}}})");
  EXPECT_EQ(r.find("error")->find("code")->text, "-32602");
  EXPECT_NE(r.find("error")->find("message")->text.find("read-only"), std::string::npos);
}

// A tool that runs and fails answers a result with isError, not a protocol error.
TEST(McpRpcTest, AToolThatCannotReachTheHelperAnswersIsError) {
  Harness h;
  h.server->Handle(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"apps"}})");
  // Shutdown follows Handle with no wait, so the call may or may not have finished; both outcomes
  // are accepted below.
  h.server->Shutdown();
  // Shutting down cancels what is in flight, which then goes unanswered; a call that finished
  // first has its answer.
  ASSERT_LE(h.out.size(), 1u);
  if (h.out.size() == 1) {
    Result<json::Value> v = json::parseFirst(h.out[0]);
    ASSERT_TRUE(v.ok());
    // The failed helper connection shows up as a result marked isError, with no error member.
    EXPECT_TRUE(v->find("result")->find("isError")->boolean);
  }
}

// notifications/cancelled ends the helper exchange in flight (here: a connection that waits for
// its context), and the cancelled call is not answered.
TEST(McpRpcTest, CancelledNotificationEndsTheCallInFlight) {
  // Unlike the harness, each written part is kept as it comes, so the ping reply must arrive as
  // one part to match below.
  std::vector<std::string> out;
  std::atomic<bool> started{false}, sawCancel{false};
  Server::Options o;
  // Blocks until the context's descriptor is ready or the context ends, records whether it ended,
  // and returns its error as the connection failure.
  o.connect = [&](const Context& ctx) -> Result<std::unique_ptr<client::Connection>> {
    started = true;
    (void)waitReady(ctx, ctx.fd(), POLLIN);
    sawCancel = ctx.done();
    return ctx.err();
  };
  std::mutex mu;
  o.write = [&](std::string_view part) {
    std::lock_guard<std::mutex> lock(mu);
    out.emplace_back(part);
  };
  o.log = [](std::string_view, std::string_view) {};
  {
    Server server(std::move(o));
    server.Handle(
        R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"apps"}})");
    // Waiting for connect to start makes the cancellation hit a call in flight rather than one not
    // yet running.
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    server.Handle(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})");
    ASSERT_TRUE(waitUntil([&] { return sawCancel.load(); }));
    // The ping after the cancellation shows the server still answers; since it is the only line
    // expected, the cancelled "slow" call wrote nothing.
    server.Handle(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    server.Shutdown();
  }
  // Read after the server was destroyed at the end of the block above.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(out, (std::vector<std::string>{"{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"}));
}

// Lines over the limit are skipped to their end and reported once; the next line is whole.
TEST(McpRpcTest, LineReaderSkipsAnOversizedLineAndGoesOn) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd reader(sv[0]), writer(sv[1]);
  // Twice the limit, so the line is too large however the reader buffers it.
  std::string huge(rpc::kMaxMessageBytes * 2, 'x');
  // Written from another thread, because the socket buffer cannot hold the whole text and writeAll
  // would block until the reader drains it.
  std::thread feed([&] {
    // After the oversized line comes an empty line, which yields no entry, and a last line with no
    // newline, which is still returned at end of stream.
    std::string all = "first\n" + huge + "\n\nlast";
    (void)writeAll(Context::background(), writer.get(), all);
    // Closing the writer gives the reader end of stream, which ends the loop below.
    writer.reset();
  });
  rpc::LineReader r(reader.get());
  std::vector<std::string> got;
  for (;;) {
    Result<std::optional<rpc::LineReader::Line>> line = r.Next(Context::background());
    ASSERT_TRUE(line.ok());
    // An empty optional means end of stream.
    if (!*line) break;
    got.push_back((*line)->tooLarge ? "<too large>" : std::string((*line)->text));
  }
  feed.join();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "<too large>", "last"}));

  Harness h;
  // An oversized line's id was never read, so the -32600 answer carries a null id.
  h.server->HandleTooLarge();
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_NE(h.out[0].find("\"code\":-32600"), std::string::npos) << h.out[0];
  EXPECT_NE(h.out[0].find("\"id\":null"), std::string::npos) << h.out[0];
}

}  // namespace
}  // namespace qel::mcp
