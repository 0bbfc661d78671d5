#include "launch/launch.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <string>
#include <thread>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/net.h"
#include "server/server.h"

namespace qel::launch {

namespace {

struct CLI {
  std::string QelBootstrapSocket;
};

// The two messages of the launch exchange travel here; afterwards it is only a lifeline.
struct Transport {
  int in = 0;
  int out = 1;
  Fd conn;  // set when the parent gave a socket
};

Result<Transport> bootstrapTransport(const CLI& cli) {
  Transport t;
  if (cli.QelBootstrapSocket.empty()) return t;
  Result<Fd> conn = dialUnix(cli.QelBootstrapSocket);
  if (!conn.ok()) return conn.error();
  t.conn = std::move(*conn);
  t.in = t.out = t.conn.get();
  return t;
}

int fatal(std::string_view what, const Error& err) {
  std::string line = "qel-computer: " + std::string(what) + ": " + err.text() + "\n";
  writeAll(Context::background(), 2, line);
  return 1;
}

}  // namespace

int Run(int argc, char** argv, const BackendFactory& newBackend) {
  // A parent that hangs up is reported through write errors, never by dying of SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A screenshot allocates tens of megabytes (the server's pixels, PNG rows, base64, JSON).
  // Above glibc's default threshold each buffer would be mapped afresh and page-faulted through
  // on every capture; kept on the heap, the buffers are reused.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);

  CLI cli;
  ::CLI::App app{"Qel desktop helper", "qel-computer"};
  app.add_option("--qel-bootstrap-socket", cli.QelBootstrapSocket, "private Qel bootstrap socket");
  try {
    app.parse(argc, argv);
  } catch (const ::CLI::ParseError& e) {
    return app.exit(e);
  }

  Result<Transport> transport = bootstrapTransport(cli);
  if (!transport.ok()) return fatal("launch transport", transport.error());
  Transport& tr = *transport;

  std::unique_ptr<contract::Backend> backend = newBackend();
  Logger logger;
  server::Server srv(backend.get(), &logger);
  if (Error e = srv.Listen()) return fatal("listen", e);

  server::Bootstrap announce{srv.Endpoint(), "", static_cast<int64_t>(::getpid())};
  std::string line = contract::encode(announce).value() + "\n";
  if (Error e = writeAll(Context::background(), tr.out, line)) {
    return fatal("announce bootstrap", e);
  }

  json::StreamDecoder decoder(
      [&](char* buf, size_t cap) { return readSome(Context::background(), tr.in, buf, cap); });
  Result<json::Value> record = decoder.next();
  if (!record.ok()) return fatal("bootstrap", record.error());
  Result<contract::LaunchBootstrap> launch = contract::decode<contract::LaunchBootstrap>(*record);
  if (!launch.ok()) return fatal("bootstrap", launch.error());
  if (Error e = srv.ConfigureBootstrap(launch->secret, launch->sessionID, launch->generation)) {
    return fatal("bootstrap", e);
  }

  auto [serveCtx, cancel] = withCancel(Context::background());
  Signal done;

  // Signals become notifications before any helper thread exists, so every thread inherits the
  // blocked mask and a second signal can no longer kill the process.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  Fd sigfd(::signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd.valid()) {
    // Without a way to read them, blocked signals would be ignored for good; better that they
    // keep their default action and still stop the helper.
    pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
  }

  // Ends the helper threads below once serving is over.
  auto [threadsCtx, stopThreads] = withCancel(Context::background());

  std::thread watcher([&, ctx = threadsCtx, cancel = cancel] {
    char buf[4096];
    for (;;) {
      Result<size_t> n = readSome(ctx, tr.in, buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
    if (ctx.done()) return;
    done.raise();
    cancel();
  });
  std::thread signals([&, ctx = threadsCtx, cancel = cancel] {
    if (!sigfd.valid()) return;
    for (;;) {
      if (waitReady(ctx, sigfd.get(), POLLIN)) return;
      signalfd_siginfo info;
      if (::read(sigfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
    }
    // Only the first signal is taken; later ones stay pending and harmless.
    cancel();
  });

  Error served = srv.Serve(serveCtx, done);
  cancel();
  stopThreads();
  watcher.join();
  signals.join();
  // Serving that ended on its own (an accept error) is a failure the parent must hear of.
  if (served) return fatal("serve", served);
  return 0;
}

}  // namespace qel::launch
