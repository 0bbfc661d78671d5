// The MCP server's own cost: the same helper reached two ways, in alternation, for a screenshot
// and a key chord: through qel-computer-mcp (a tools/call written to its standard input, the
// whole answer read from its standard output) and directly through the client library on one
// authenticated connection, as the ctl makes its calls. Prints medians and their difference.
//
//   mcp_bench LAUNCH_FILE ROUNDS
// LAUNCH_FILE from `qel-computer-ctl start`; DISPLAY names its X server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/parent.h"
#include "foundation/net.h"
#include "round_trips.h"

extern char** environ;

namespace {

using qel::Context;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

// qel-computer-mcp attached to the helper, spoken to line by line.
class Server {
 public:
  explicit Server(const std::string& launchFile) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = QEL_MCP_BINARY;
    std::vector<std::string> argv = {bin, "--identity-file", launchFile};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, args.data(), environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = qel::Fd(in[1]);
    from_ = qel::Fd(out[0]);
    call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~Server() {
    to_.reset();
    int st;
    ::waitpid(pid_, &st, 0);
  }

  void send(const std::string& line) {
    if (qel::writeAll(Context::background(), to_.get(), line + "\n")) die("write to the server");
  }
  // One request and its whole answer.
  std::string call(const std::string& line) {
    send(line);
    std::string got;
    size_t scanned = 0;
    for (;;) {
      // Only the bytes that arrived since the last look can hold the line feed.
      size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return got;
      }
      scanned = buf_.size();
      qel::Result<size_t> n =
          qel::readSome(Context::background(), from_.get(), chunk.get(), kChunk);
      if (!n.ok() || *n == 0) die("the server ended");
      buf_.append(chunk.get(), *n);
    }
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  pid_t pid_ = -1;
  qel::Fd to_, from_;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);
  std::string buf_;
};

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: mcp_bench LAUNCH_FILE ROUNDS");
  std::string file = argv[1];
  int rounds = std::atoi(argv[2]);
  qel::client::ParentOptions po;
  po.identityFile = file;
  auto parent = qel::client::Parent::Open(po);
  if (!parent.ok()) die(parent.error().text());
  auto conn = (*parent)->Connect(Context::background());
  if (!conn.ok()) die(conn.error().text());
  Server mcp(file);

  // The same work both ways: a full-size display capture, and one chord (shift, which types
  // nothing) delivered in the foreground with a signed grant.
  const qel::contract::Raw shotParams{R"({"target":{"kind":"display"}})"};
  const qel::contract::Raw keyParams{
      R"({"action":{"kind":"key","key":"shift","delivery":"foreground"}})"};
  const std::string shotCall =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"screenshot",)"
      R"("arguments":{"max_edge":0}}})";
  const std::string keyCall =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"key",)"
      R"("arguments":{"chord":"shift"}}})";

  std::vector<double> shotDirect, shotMCP, keyDirect, keyMCP, shotDiff, keyDiff;
  for (int i = 0; i < rounds + 1; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto r = (*conn)->Call(Context::background(), "screenshot", shotParams);
    double d1 = msSince(t);
    if (!r.ok() || r->error) die("direct screenshot failed");
    t = std::chrono::steady_clock::now();
    std::string a = mcp.call(shotCall);
    double m1 = msSince(t);
    if (a.find("\"isError\":false") == std::string::npos)
      die("mcp screenshot: " + a.substr(0, 300));
    t = std::chrono::steady_clock::now();
    r = (*conn)->CallWithGrant(Context::background(), "act", keyParams);
    double d2 = msSince(t);
    if (!r.ok() || r->error) die("direct key failed");
    t = std::chrono::steady_clock::now();
    a = mcp.call(keyCall);
    double m2 = msSince(t);
    if (a.find("\"isError\":false") == std::string::npos) die("mcp key: " + a.substr(0, 300));
    if (i == 0) continue;  // the first round opens the server's pooled connection
    shotDirect.push_back(d1);
    shotMCP.push_back(m1);
    shotDiff.push_back(m1 - d1);
    keyDirect.push_back(d2);
    keyMCP.push_back(m2);
    keyDiff.push_back(m2 - d2);
  }
  using qel::bench::median;
  std::printf("rounds %d\n", rounds);
  std::printf("screenshot_direct_ms %.3f\nscreenshot_mcp_ms %.3f\nscreenshot_overhead_ms %.3f\n",
              median(shotDirect), median(shotMCP), median(shotDiff));
  std::printf("key_direct_ms %.3f\nkey_mcp_ms %.3f\nkey_overhead_ms %.3f\n", median(keyDirect),
              median(keyMCP), median(keyDiff));
  return 0;
}
