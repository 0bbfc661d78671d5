// qel-computer-mcp: the helper as an MCP server on standard input and output, for any agent
// that speaks the Model Context Protocol. It is a parent like the ctl: it launches its own
// helper, or attaches to one that `qel-computer-ctl start` left running, and signs a grant for
// every call that changes the desktop. Standard output carries only protocol; log lines go to
// standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "client/client.h"
#include "client/parent.h"
#include "foundation/net.h"
#include "mcp/rpc.h"
#include "mcp/server.h"

namespace {

constexpr char kDescription[] =
    R"(The Qel desktop helper as an MCP server on standard input and output.

Register it with an MCP client as the command qel-computer-mcp (arguments as below). It launches
a helper for its own use, or attaches to one started with `qel-computer-ctl start` when given
--identity-file. When the client closes standard input, calls in flight are cancelled and a
launched helper is stopped in order.)";

void logLine(std::string_view event, std::string_view detail) {
  std::string line = "qel-computer-mcp: " + std::string(event);
  if (!detail.empty()) line += " " + std::string(detail);
  line += "\n";
  (void)qel::writeAll(qel::Context::background(), 2, line);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "qel-computer-mcp"};
  app.get_formatter()->column_width(30);
  std::string helper = qel::client::SiblingBinary("qel-computer");
  std::string identityFile, endpoint, helperLog;
  bool readOnly = false;
  double timeout = 120;
  app.add_option("--helper", helper, "helper binary to launch")->capture_default_str();
  app.add_option("--identity-file", identityFile,
                 "attach to the helper of this launch record (from qel-computer-ctl start)");
  app.add_option("--endpoint", endpoint,
                 "with --identity-file: the helper's socket, when the file does not name it");
  app.add_option("--helper-log", helperLog,
                 "file for a launched helper's log lines (default: standard error)");
  app.add_flag("--read-only", readOnly,
               "list and serve only the tools that change nothing (screenshots, listings, "
               "observation, reading the clipboard)");
  app.add_option("--timeout", timeout, "seconds a tool call may take")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // A client that goes away while a line is being written must not kill the server before it
  // has stopped its helper.
  ::signal(SIGPIPE, SIG_IGN);
  // A screenshot answer is megabytes: a larger pipe takes it in fewer turns of the two
  // processes. Best effort; a file or a terminal is left as it is.
  (void)::fcntl(1, F_SETPIPE_SZ, 1 << 20);

  qel::client::ParentOptions po;
  po.identityFile = identityFile;
  po.endpoint = endpoint;
  po.launch.binary = helper;
  po.launch.stderrPath = helperLog;
  qel::Result<std::unique_ptr<qel::client::Parent>> parent = qel::client::Parent::Open(po);
  if (!parent.ok()) {
    logLine(identityFile.empty() ? "launch failed:" : "attach failed:", parent.error().text());
    return 1;
  }
  if (qel::client::Helper* h = (*parent)->launched(); h != nullptr) {
    logLine("helper_launched", "pid=" + std::to_string(h->pid()) + " endpoint=" + h->endpoint());
  } else {
    logLine("helper_attached", "endpoint=" + (*parent)->endpoint());
  }

  qel::mcp::Server::Options so;
  so.readOnly = readOnly;
  so.callTimeout =
      std::chrono::duration_cast<qel::Clock::duration>(std::chrono::duration<double>(timeout));
  const qel::client::Parent* p = parent->get();
  so.connect = [p](const qel::Context& ctx) { return p->Connect(ctx); };
  bool outputBroken = false;
  so.write = [&outputBroken](std::string_view line) {
    if (outputBroken) return;
    if (qel::Error e = qel::writeAll(qel::Context::background(), 1, line)) outputBroken = true;
  };
  so.log = logLine;
  int status = 0;
  {
    qel::mcp::Server server(std::move(so));
    qel::mcp::rpc::LineReader reader(0);
    for (;;) {
      qel::Result<std::optional<qel::mcp::rpc::LineReader::Line>> line =
          reader.Next(qel::Context::background());
      if (!line.ok()) {
        logLine("input_failed:", line.error().text());
        break;
      }
      if (!*line) break;
      if ((*line)->tooLarge) {
        server.HandleTooLarge();
      } else {
        server.Handle((*line)->text);
      }
    }
    logLine("input_closed", "");
    server.Shutdown();
  }
  if (qel::client::Helper* h = (*parent)->launched(); h != nullptr) {
    qel::Result<int> exit = h->CloseTransport();
    if (!exit.ok()) {
      logLine("helper_stop_failed:", exit.error().text());
      status = 1;
    } else {
      logLine("helper_stopped", "status=" + std::to_string(*exit));
    }
  }
  return status;
}
