/*
 * Answers the client's requests: initialize, ping and tools/list are answered at once on the
 * calling thread. tools/call is checked, registered and queued for worker threads that share one
 * FrameBook and a pool of helper connections. mu_ guards what the reading thread and the workers
 * share: the calls in flight by id, the job queue, the worker counts and the pool; writeMu_ alone
 * guards output. A call enters inFlight_ and threads_ before it is queued and leaves only after
 * its body returns, which is what notification and Shutdown rely on to reach every unfinished
 * call.
 */
#include "mcp/server.h"

#include <system_error>
#include <thread>

#include "contract/codec.h"

namespace qel::mcp {
namespace {

constexpr const char* kInstructions =
    "Drives this Linux desktop. Start with screenshot (scaled to at most 1568 pixels; give click, "
    "drag, scroll and element_at coordinates in its pixels) or with observe, which lists the "
    "focused window's accessibility elements by ref; act_on_element and perform act on a ref "
    "without moving the pointer. type_text and key type into the focused window. A failed tool "
    "answers with the helper's error code and message.";

// Keys are JSON text, so the string id "7" and the number id 7 are different calls.
std::string idKey(const json::Value& id) {
  return json::toString(id);
}

}  // namespace

// The tools/list answer is built once, and in read-only mode it leaves out the tools that change
// the desktop. Every call's context derives from root_, so a single cancelAll_ ends them all.
Server::Server(Options options) : o_(std::move(options)), root_(Context::background()) {
  toolsList_ = "{\"tools\":[";
  bool first = true;
  for (const Tool& t : Tools()) {
    if (o_.readOnly && !t.readOnly) continue;
    if (!first) toolsList_ += ",";
    first = false;
    WriteToolEntry(toolsList_, t);
  }
  toolsList_ += "]}";
  auto [ctx, cancel] = withCancel(Context::background());
  root_ = std::move(ctx);
  cancelAll_ = std::move(cancel);
}

Server::~Server() {
  Shutdown();
}

// One lock for all writers keeps lines from different workers whole; once Shutdown has set
// closed_, lines are dropped.
void Server::send(std::string_view line) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (!closed_) o_.write(line);
}

void Server::send(std::initializer_list<std::string_view> parts) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (closed_) return;
  for (std::string_view p : parts) o_.write(p);
}

void Server::HandleTooLarge() {
  send(rpc::ErrorLine(json::Value(), rpc::kInvalidRequest,
                      "message exceeds " + std::to_string(rpc::kMaxMessageBytes) + " bytes"));
}

void Server::Handle(std::string_view line) {
  std::variant<rpc::Message, rpc::Refusal> parsed = rpc::Parse(line);
  if (auto* r = std::get_if<rpc::Refusal>(&parsed)) {
    send(rpc::ErrorLine(r->id, r->code, r->message));
    return;
  }
  rpc::Message& m = std::get<rpc::Message>(parsed);
  switch (m.kind) {
    case rpc::Message::Kind::kRequest:
      request(m);
      return;
    case rpc::Message::Kind::kNotification:
      notification(m);
      return;
    case rpc::Message::Kind::kResponse:
      // This server sends no requests, so no answer is awaited.
      return;
  }
}

void Server::request(const rpc::Message& m) {
  const json::Value& p = m.params;
  if (m.method == "initialize") {
    const json::Value* v = p.isObject() ? p.find("protocolVersion") : nullptr;
    if (v == nullptr || v->kind != json::Value::Kind::kString) {
      send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "params.protocolVersion must be a string"));
      return;
    }
    // A version the server knows is echoed back; any other gets the newest. A client asking for
    // 2025-06-18 gets it back, while one asking for 2024-11-05 gets 2025-11-25.
    std::string version = kProtocolVersions[0];
    for (const char* known : kProtocolVersions) {
      if (v->text == known) version = known;
    }
    std::string out = "{\"protocolVersion\":";
    json::writeString(out, version);
    out +=
        ",\"capabilities\":{\"tools\":{\"listChanged\":false}},\"serverInfo\":{\"name\":"
        "\"qel-computer-mcp\",\"title\":\"Qel desktop helper\",\"version\":\"1.0.0\"},"
        "\"instructions\":";
    json::writeString(out, kInstructions);
    out += "}";
    send(rpc::ResultLine(m.id, out));
    return;
  }
  if (m.method == "ping") {
    send(rpc::ResultLine(m.id, "{}"));
    return;
  }
  if (m.method == "tools/list") {
    // Every tool fits on one page; a cursor is not needed.
    send(rpc::ResultLine(m.id, toolsList_));
    return;
  }
  if (m.method == "tools/call") {
    call(m);
    return;
  }
  send(rpc::ErrorLine(m.id, rpc::kMethodNotFound, "method " + m.method + " is not served"));
}

void Server::notification(const rpc::Message& m) {
  // Only cancellations are acted on. An id not in flight (never sent, or already answered) is
  // ignored. A known call is marked so runCall writes no answer, and its context is cancelled.
  if (m.method != "notifications/cancelled") return;
  const json::Value* id = m.params.isObject() ? m.params.find("requestId") : nullptr;
  if (id == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inFlight_.find(idKey(*id));
  if (it == inFlight_.end()) return;
  it->second.cancelled = true;
  it->second.cancel();
  o_.log("mcp_call_cancelled", idKey(*id));
}

void Server::call(const rpc::Message& m) {
  const json::Value& p = m.params;
  const json::Value* name = p.isObject() ? p.find("name") : nullptr;
  if (name == nullptr || name->kind != json::Value::Kind::kString) {
    send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "params.name must be a string"));
    return;
  }
  const Tool* tool = FindTool(name->text);
  if (tool == nullptr) {
    send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "unknown tool: " + name->text));
    return;
  }
  // Checked again here because tools/list only hides these tools; a client may still name them.
  if (o_.readOnly && !tool->readOnly) {
    send(rpc::ErrorLine(
        m.id, rpc::kInvalidParams,
        "tool " + name->text + " changes the desktop and is not served in read-only mode"));
    return;
  }
  json::Value args = json::Value::object();
  // Missing or null arguments become an empty object; other non-objects reach CheckArguments,
  // which refuses them.
  if (const json::Value* a = p.find("arguments"); a != nullptr && !a->isNull()) args = *a;
  if (Error e = CheckArguments(*tool, args)) {
    send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "tool " + name->text + ": " + e.text()));
    return;
  }
  std::string key = idKey(m.id);
  std::unique_lock<std::mutex> lock(mu_);
  if (shuttingDown_) return;
  // An id may be used again once its earlier call has been answered and erased.
  if (inFlight_.count(key) != 0) {
    lock.unlock();
    send(rpc::ErrorLine(m.id, rpc::kInvalidRequest, "request id " + key + " is already in use"));
    return;
  }
  if (inFlight_.size() >= o_.maxInFlight) {
    lock.unlock();
    send(rpc::ErrorLine(m.id, rpc::kInternalError,
                        "too many calls in flight (" + std::to_string(o_.maxInFlight) +
                            "); wait for one to finish"));
    return;
  }
  auto [ctx, cancel] = withTimeout(root_, o_.callTimeout);
  // A thread is started only when no worker is waiting and fewer than maxInFlight exist. If
  // starting one fails while others exist, the job waits for one of them.
  if (idleWorkers_ == 0 && workers_.size() < o_.maxInFlight) {
    try {
      workers_.emplace_back(&Server::work, this);
    } catch (const std::system_error&) {
      if (workers_.empty()) {
        lock.unlock();
        send(rpc::ErrorLine(m.id, rpc::kInternalError, "no thread could be started for the call"));
        return;
      }
    }
  }
  // Registered before it is queued, so a cancellation arriving before a worker picks the job up
  // still finds it.
  inFlight_[key] = InFlight{cancel, false};
  ++threads_;
  jobs_.push_back([this, id = m.id, key, tool, args = std::move(args), ctx = ctx]() mutable {
    runCall(std::move(id), key, tool, std::move(args), ctx);
  });
  work_.notify_one();
}

void Server::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idleWorkers_;
    // A worker leaves only when shutting down with an empty queue, so jobs still queued at
    // shutdown run first, with their contexts already cancelled.
    work_.wait(lock, [&] { return shuttingDown_ || !jobs_.empty(); });
    --idleWorkers_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void Server::runCall(json::Value id, std::string key, const Tool* tool, json::Value args,
                     Context ctx) {
  // For id 7 this is "mcp-7"; for the string id "a" it is mcp-"a", quotes included.
  std::string toolCallID = "mcp-" + key;
  ToolCall call(
      args,
      [&](std::string_view method, const contract::Raw& params) {
        return helper(ctx, toolCallID, args, method, params);
      },
      frames_);
  ToolOutcome out = tool->body(call);
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The entry exists, because call() made it and only this function erases it. Its context is
    // cancelled once the body has returned, and the id is then freed for reuse.
    cancelled = inFlight_[key].cancelled;
    inFlight_[key].cancel();
    inFlight_.erase(key);
  }
  // A cancelled call is not answered: the client has stopped waiting for it.
  if (!cancelled) {
    if (out.rpcError != 0) {
      send(rpc::ErrorLine(id, out.rpcError, out.message));
    } else {
      // For a screenshot, middle is the quoted PNG, with result and tail around it. For the other
      // tools, middle and tail are empty and result is the whole object.
      send({rpc::ResultHead(id), out.result, out.middle, out.tail, rpc::kResultTail});
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (--threads_ == 0) idle_.notify_all();
}

Result<contract::Response> Server::helper(const Context& ctx, const std::string& toolCallID,
                                          const json::Value& args, std::string_view method,
                                          const contract::Raw& params) {
  std::unique_ptr<client::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pool_.empty()) {
      conn = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!conn) {
    Result<std::unique_ptr<client::Connection>> c = o_.connect(ctx);
    if (!c.ok()) return c.error();
    conn = std::move(*c);
  }
  // The grant covers exactly the arguments of this tool call, under its id, briefly.
  contract::Raw withArgs = params;
  // For these methods the params gain an "arguments" member holding the tool call's arguments;
  // params that do not parse are sent unchanged.
  if (method == "act" || method == "perform" || method == "clipboard") {
    Result<json::Value> v = json::parseFirst(params.text);
    if (v.ok()) {
      v->members.push_back({"arguments", args});
      withArgs.text = json::toString(*v);
    }
  }
  client::GrantOptions grant;
  grant.risk = "medium";
  grant.ttl = o_.grantTTL;
  grant.toolCallID = toolCallID;
  Result<contract::Response> r = conn->CallWithGrant(ctx, method, withArgs, grant);
  // A connection whose exchange was cut short may hold half an answer: it is closed, which is
  // also how the helper learns that nobody waits for the request any more.
  if (r.ok() && !ctx.done()) {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection that is not pooled is closed when conn goes out of scope; the pool holds at
    // most maxInFlight connections.
    if (!shuttingDown_ && pool_.size() < o_.maxInFlight) pool_.push_back(std::move(conn));
  }
  return r;
}

// Order matters. shuttingDown_ stops call() from queueing and helper from pooling, and every call
// in flight is marked so none is answered. threads_ reaching zero means every queued job has run.
// Workers are joined outside the lock because each one needs mu_ to return, and only after that is
// output closed.
void Server::Shutdown() {
  std::vector<std::thread> workers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    shuttingDown_ = true;
    for (auto& [key, f] : inFlight_) {
      f.cancelled = true;
      f.cancel();
    }
    cancelAll_();
    idle_.wait(lock, [&] { return threads_ == 0; });
    pool_.clear();
    work_.notify_all();
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  std::lock_guard<std::mutex> lock(writeMu_);
  closed_ = true;
}

}  // namespace qel::mcp
