// The MCP server's protocol side: answers initialize, ping, tools/list and tools/call, cancels
// calls on notifications/cancelled, and runs each tool call on a worker thread of its own with
// a helper connection of its own (both kept between calls: starting a thread per call cost more
// than the call), so several calls may be in flight at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"
#include "foundation/context.h"
#include "foundation/error.h"
#include "mcp/rpc.h"
#include "mcp/tools.h"

namespace qel::mcp {

// The protocol versions served, newest first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

class Server {
 public:
  struct Options {
    bool readOnly = false;
    // Opens one authenticated helper connection.
    std::function<Result<std::unique_ptr<client::Connection>>(const Context&)> connect;
    // Writes to the client: one line (line feed included), or a line's parts one after the
    // other; called from several threads, never at once.
    std::function<void(std::string_view)> write;
    // Logs one event to standard error.
    std::function<void(std::string_view event, std::string_view detail)> log;
    Clock::duration callTimeout = std::chrono::seconds(120);
    Clock::duration grantTTL = std::chrono::seconds(15);
    size_t maxInFlight = 16;
  };

  explicit Server(Options options);
  // Shuts down.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One line from the client.
  void Handle(std::string_view line);
  // A line longer than the limit, which was skipped.
  void HandleTooLarge();
  // Cancels the calls in flight and waits for their threads; nothing more is written.
  void Shutdown();

 private:
  struct InFlight {
    CancelFn cancel;
    bool cancelled = false;
  };

  void send(std::string_view line);
  // One line written in parts, none of them copied.
  void send(std::initializer_list<std::string_view> parts);
  void request(const rpc::Message& m);
  void notification(const rpc::Message& m);
  void call(const rpc::Message& m);
  void runCall(json::Value id, std::string key, const Tool* tool, json::Value args, Context ctx);
  // A worker: runs calls from jobs_ until the server shuts down.
  void work();
  Result<contract::Response> helper(const Context& ctx, const std::string& toolCallID,
                                    const json::Value& args, std::string_view method,
                                    const contract::Raw& params);

  Options o_;
  std::string toolsList_;  // the result of tools/list, written once
  FrameBook frames_;

  std::mutex writeMu_;
  bool closed_ = false;  // guarded by writeMu_: nothing is written after Shutdown

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, InFlight> inFlight_;  // by the request id's JSON text
  size_t threads_ = 0;                        // calls queued or running
  bool shuttingDown_ = false;
  std::deque<std::function<void()>> jobs_;
  std::condition_variable work_;
  size_t idleWorkers_ = 0;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<client::Connection>> pool_;
  Context root_;
  CancelFn cancelAll_;
};

}  // namespace qel::mcp
