// qel-computer-ctl: the parent's side on the command line. Launches the helper (or attaches to
// a running one), authenticates, makes each call given and prints each response as one line.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/client.h"
#include "contract/codec.h"
#include "foundation/json.h"

namespace {

using qel::Context;
using qel::Error;
using qel::Result;
using qel::client::Connection;
using qel::client::Helper;
using qel::client::Identity;

std::string default_helper() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "qel-computer";
  self[n] = '\0';
  return (std::filesystem::path(self).parent_path() / "qel-computer").string();
}

Result<Identity> read_identity(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::make("open " + path + ": cannot read the identity file");
  std::stringstream ss;
  ss << in.rdbuf();
  Result<qel::json::Value> v = qel::json::parse_first(ss.str());
  if (!v.ok()) return Error::wrap("identity file " + path, v.error());
  Result<qel::contract::LaunchBootstrap> rec =
      qel::contract::decode<qel::contract::LaunchBootstrap>(*v);
  if (!rec.ok()) return Error::wrap("identity file " + path, rec.error());
  return Identity{rec->secret, rec->session_id, rec->generation};
}

// Writes the screenshot's PNG to DIR/<request id>.png and puts the path where the base64 was.
Error save_png(const std::string& dir, qel::contract::Response& resp) {
  Result<qel::json::Value> v = qel::json::parse_first(resp.result.text);
  if (!v.ok()) return v.error();
  for (qel::json::Member& m : v->members) {
    if (m.key != "png_b64") continue;
    Result<qel::Bytes> png = qel::base64_decode(m.value.text);
    if (!png.ok()) return png.error();
    std::string path = dir + "/" + resp.request_id + ".png";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
    if (!out) return Error::make("write " + path);
    m.key = "png_file";
    m.value.text = path;
  }
  resp.result.text = qel::json::to_string(*v);
  return Error();
}

int fail(const std::string& what, const Error& e) {
  std::cerr << "qel-computer-ctl: " << what << ": " << e.text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Launches the Qel desktop helper (or attaches to a running one), authenticates, and makes "
      "each CALL, printing every response as one JSON line. A CALL is METHOD or METHOD=PARAMS, "
      "PARAMS being JSON. Calls of act, perform and clipboard writes that carry no grant get one "
      "signed over their arguments.",
      "qel-computer-ctl"};
  std::string helper = default_helper();
  std::string transport = "stdio";
  std::string endpoint;
  std::string identity_file;
  std::string helper_log;
  std::string risk = "medium";
  double ttl = 60;
  std::string png_dir;
  std::vector<std::string> calls;
  app.add_option("--helper", helper, "helper binary to launch")->capture_default_str();
  app.add_option("--transport", transport, "launch transport: stdio or socket")
      ->check(CLI::IsMember({"stdio", "socket"}))
      ->capture_default_str();
  app.add_option("--helper-log", helper_log, "file for the helper's log lines (default: stderr)");
  auto* ep = app.add_option("--endpoint", endpoint, "attach to the helper listening here");
  app.add_option("--identity-file", identity_file,
                 "with --endpoint: a file holding the launch record "
                 "({\"secret\":base64,\"session_id\":...,\"generation\":n})")
      ->needs(ep);
  app.add_option("--risk", risk, "risk class of signed grants")
      ->check(CLI::IsMember({"low", "medium", "high", "critical"}))
      ->capture_default_str();
  app.add_option("--grant-ttl", ttl, "seconds a signed grant stays valid")->capture_default_str();
  app.add_option("--png-dir", png_dir,
                 "save screenshots here as PNG files and print their paths instead of base64");
  app.add_option("calls", calls, "METHOD or METHOD=PARAMS");
  CLI11_PARSE(app, argc, argv);

  Context ctx = Context::background();
  std::unique_ptr<Helper> launched;
  std::unique_ptr<Connection> conn;
  if (!endpoint.empty()) {
    if (identity_file.empty()) return fail("attach", Error::make("--identity-file is required"));
    Result<Identity> id = read_identity(identity_file);
    if (!id.ok()) return fail("attach", id.error());
    Result<std::unique_ptr<Connection>> c = Connection::Open(ctx, endpoint, *id);
    if (!c.ok()) return fail("attach", c.error());
    conn = std::move(*c);
  } else {
    Helper::Options opts;
    opts.binary = helper;
    opts.transport = transport == "socket" ? Helper::Transport::kSocket : Helper::Transport::kStdio;
    opts.stderr_path = helper_log;
    Result<std::unique_ptr<Helper>> h = Helper::Launch(opts);
    if (!h.ok()) return fail("launch", h.error());
    launched = std::move(*h);
    std::cerr << "qel-computer-ctl: helper pid " << launched->pid() << " listening at "
              << launched->endpoint() << "\n";
    Result<std::unique_ptr<Connection>> c = launched->Connect(ctx);
    if (!c.ok()) return fail("connect", c.error());
    conn = std::move(*c);
  }

  qel::client::GrantOptions grant;
  grant.risk = risk;
  grant.ttl = std::chrono::duration_cast<qel::Clock::duration>(std::chrono::duration<double>(ttl));
  int status = 0;
  for (const std::string& call : calls) {
    size_t eq = call.find('=');
    std::string method = call.substr(0, eq);
    qel::contract::Raw params;
    if (eq != std::string::npos) params.text = call.substr(eq + 1);
    Result<qel::contract::Response> resp = conn->CallWithGrant(ctx, method, params, grant);
    if (!resp.ok()) return fail(method, resp.error());
    if (!png_dir.empty() && method == "screenshot" && !resp->error) {
      if (Error e = save_png(png_dir, *resp)) return fail("save screenshot", e);
    }
    std::cout << qel::contract::encode(*resp).value() << "\n" << std::flush;
    if (resp->error) status = 3;
  }
  conn.reset();
  if (launched) {
    Result<int> exit = launched->Stop(SIGTERM);
    if (!exit.ok()) return fail("stop", exit.error());
    std::cerr << "qel-computer-ctl: helper stopped with exit status " << *exit << "\n";
  }
  return status;
}
