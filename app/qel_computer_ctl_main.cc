// qel-computer-ctl: the parent's side on the command line. Launches the helper (or attaches to
// a running one), authenticates, makes each call given and prints each response as one line;
// also starts and stops a helper that outlives the command, and offers short forms of the
// common actions for people at a terminal.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "client/client.h"
#include "client/parent.h"
#include "contract/codec.h"
#include "ctl/exit_status.h"
#include "ctl/session.h"
#include "foundation/format.h"
#include "foundation/json.h"

namespace {

using qel::Context;
using qel::Error;
using qel::Result;
using qel::client::Connection;
using qel::client::Helper;
using qel::contract::Raw;
using qel::contract::Response;
using qel::json::Value;
namespace ctl = qel::ctl;

constexpr char kDescription[] = R"(Talks to the Qel desktop helper as its parent does.

  qel-computer-ctl [OPTIONS] CALL...
      Launches a helper for this command (or attaches to one with --identity-file), makes each
      CALL and prints every reply as one JSON line. A CALL is METHOD=PARAMS, PARAMS being exactly
      one JSON value, or METHOD alone, which sends {}. Every CALL is checked before anything is
      sent: if one is malformed, none runs. act, perform and clipboard writes that carry no grant
      get one signed over their arguments (their "arguments", else the action or request).
  qel-computer-ctl [OPTIONS] click X Y | type TEXT | key CHORD | screenshot
      Short forms of act and screenshot (see each one's --help). Input goes to the foreground
      unless --background is given.
  qel-computer-ctl [--identity-file FILE] start
      Starts a helper that outlives the command, writes its launch record to FILE (mode 600; a
      fresh file when not given) and prints how to attach.
  qel-computer-ctl --identity-file FILE stop
      Stops that helper in order and removes FILE.
  QEL_COMPUTER_IDENTITY=FILE stands for --identity-file FILE in every command.

Methods: capabilities permissions apps windows displays screenshot observe element element_at
focused_element perform act clipboard. Their params and results, and the wire itself, are
described in docs/protocol.md of the source tree.

Key chords (key CHORD, and "key" in act): names joined by +, case ignored: the modifiers ctrl
shift alt cmd; enter (return) tab escape backspace delete insert space home end pageup pagedown
up down left right menu print capslock numlock f1-f24; or one character on the keyboard (a, /).

Exit status: 0 every call succeeded; 1 the tool failed (launch, attach, connection, time-out,
files); 2 bad command line or malformed CALL, nothing sent; 3 all calls ran and the helper
answered at least one with an error.)";

int fail(const std::string& what, const Error& e) {
  std::cerr << "qel-computer-ctl: " << what << ": " << e.text() << "\n";
  return ctl::kExitFailed;
}

int usage(const std::string& message) {
  std::cerr << "qel-computer-ctl: " << message << "\nRun with --help for more information.\n";
  return ctl::kExitUsage;
}

struct Call {
  std::string method;
  Raw params;
};

// Splits METHOD=PARAMS and checks PARAMS before anything is sent.
Result<Call> parseCall(const std::string& text) {
  size_t eq = text.find('=');
  Call c{text.substr(0, eq), Raw{"{}"}};
  if (c.method.empty()) return Error::make("no method name before '='");
  if (eq == std::string::npos) return c;
  c.params.text = text.substr(eq + 1);
  if (Error e = qel::client::CheckSingleJSONValue(c.params.text)) {
    return Error::wrap("params are not one JSON value", e);
  }
  return c;
}

Value str(const std::string& s) {
  return Value::string(s);
}

// A JSON number from command-line text, refused unless it is one.
Result<Value> numberArg(const std::string& name, const std::string& text) {
  Result<Value> v = qel::json::parseFirst(text);
  if (qel::client::CheckSingleJSONValue(text) || !v.ok() || v->kind != Value::Kind::kNumber) {
    return Error::make(name + " must be a number, not " + qel::fmt::quote(text));
  }
  return v;
}

Value object(std::vector<qel::json::Member> members) {
  Value v = Value::object();
  v.members = std::move(members);
  return v;
}

// Writes the screenshot of a reply to `path` (or, with `exclusive`, to the first free name built
// from it) and puts the file's path where the base64 was.
Error savePNG(Response& resp, const std::string& path, bool exclusive) {
  Result<Value> v = qel::json::parseFirst(resp.result.text);
  if (!v.ok()) return v.error();
  for (qel::json::Member& m : v->members) {
    if (m.key != "png_b64") continue;
    Result<qel::Bytes> png = qel::base64Decode(m.value.text);
    if (!png.ok()) return png.error();
    std::string name = path;
    int fd = -1;
    for (int n = 1; n < 1000; ++n) {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
      fd = ::open(name.c_str(), flags, 0644);
      if (fd >= 0 || errno != EEXIST || !exclusive) break;
      std::filesystem::path p(path);
      name = (p.parent_path() /
              (p.stem().string() + "-" + std::to_string(n + 1) + p.extension().string()))
                 .string();
    }
    if (fd < 0) return qel::sysError("create " + name, errno);
    qel::Fd file(fd);
    std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (Error e = qel::writeAll(Context::background(), file.get(), bytes)) {
      return Error::wrap("write " + name, e);
    }
    m.key = "png_file";
    m.value.text = name;
  }
  resp.result.text = qel::json::toString(*v);
  return Error();
}

// Whether clipboard params ask for a write.
bool isClipboardWrite(const Raw& params) {
  Result<Value> v = qel::json::parseFirst(params.text);
  const Value* req = v.ok() ? v->find("request") : nullptr;
  const Value* write = req != nullptr ? req->find("write") : nullptr;
  return write != nullptr && write->kind == Value::Kind::kBool && write->boolean;
}

// The frame id of a screenshot reply, or the empty string.
std::string frameOf(const Response& resp) {
  Result<Value> v = qel::json::parseFirst(resp.result.text);
  if (!v.ok()) return "";
  const Value* shot = v->find("screenshot");
  const Value* frame = shot != nullptr ? shot->find("frame") : nullptr;
  return frame != nullptr ? frame->text : "";
}

class Session {
 public:
  Session(Connection& conn, qel::client::GrantOptions grant, qel::Clock::duration timeout)
      : conn_(conn), grant_(std::move(grant)), timeout_(timeout) {}

  // One call, bounded by the time-out; a reply of either kind, or the tool's failure.
  Result<Response> call(const std::string& method, const Raw& params) {
    auto [ctx, cancel] = qel::withTimeout(Context::background(), timeout_);
    qel::ScopedCancel done(cancel);
    return conn_.CallWithGrant(ctx, method, params, grant_);
  }

  // Prints the reply as one line and notes whether the helper refused the call.
  void print(const Response& resp) {
    std::cout << qel::contract::encode(resp).value() << "\n" << std::flush;
    if (resp.error) helperError_ = true;
  }

  int status() const { return helperError_ ? ctl::kExitHelperError : ctl::kExitOk; }

 private:
  Connection& conn_;
  qel::client::GrantOptions grant_;
  qel::Clock::duration timeout_;
  bool helperError_ = false;
};

struct Forms {
  // click
  std::string x, y, button = "left", frame;
  bool twice = false;
  // all input forms
  std::string window;
  bool background = false;
  std::vector<std::string> modifiers;
  // type, key
  std::string text, chord;
  // screenshot
  std::string output, shotWindow, shotDisplay;
};

Value actionParams(const Forms& f, Value action) {
  if (!f.window.empty()) action.members.push_back({"window_id", str(f.window)});
  action.members.push_back({"delivery", str(f.background ? "background" : "foreground")});
  if (!f.modifiers.empty()) {
    Value mods = Value::array();
    for (const std::string& m : f.modifiers) mods.items.push_back(str(m));
    action.members.push_back({"modifiers", std::move(mods)});
  }
  return object({{"action", std::move(action)}});
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "qel-computer-ctl"};
  app.get_formatter()->column_width(34);
  std::string helper = qel::client::SiblingBinary("qel-computer");
  std::string transport = "stdio";
  std::string endpoint;
  std::string identityFile;
  std::string helperLog;
  std::string risk = "medium";
  double ttl = 60;
  double timeout = 60;
  std::string pngDir;
  std::vector<std::string> calls;
  app.add_option("--helper", helper, "helper binary to launch")->capture_default_str();
  app.add_option("--transport", transport, "launch transport: stdio or socket")
      ->check(CLI::IsMember({"stdio", "socket"}))
      ->capture_default_str();
  bool verbose = false;
  app.add_option("--helper-log", helperLog,
                 "file for the helper's log lines (default: discarded, or standard error with "
                 "--verbose)");
  app.add_flag("-v,--verbose", verbose,
               "show the helper's log lines and its start and stop on standard error");
  app.add_option("--identity-file", identityFile,
                 "attach to the helper of this launch record (written by start); for start, the "
                 "file to create")
      ->envname("QEL_COMPUTER_IDENTITY");
  app.add_option("--endpoint", endpoint,
                 "with --identity-file: the helper's socket, when the file does not name it");
  app.add_option("--risk", risk, "risk class of signed grants")
      ->check(CLI::IsMember({"low", "medium", "high", "critical"}))
      ->capture_default_str();
  app.add_option("--grant-ttl", ttl, "seconds a signed grant stays valid")->capture_default_str();
  app.add_option("--timeout", timeout, "seconds to wait for each reply")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--png-dir", pngDir,
                 "save screenshots here as <frame id>.png and print their paths instead of "
                 "base64");
  app.add_option("calls", calls, "METHOD or METHOD=PARAMS");

  Forms f;
  CLI::App* start = app.add_subcommand("start", "start a helper that outlives this command");
  CLI::App* stop = app.add_subcommand("stop", "stop the helper of --identity-file");
  CLI::App* click = app.add_subcommand("click", "click at root-window pixel X Y");
  click->add_option("x", f.x, "X, in pixels from the screen's left edge")->required();
  click->add_option("y", f.y, "Y, in pixels from the screen's top edge")->required();
  click->add_option("--button", f.button, "left, right or middle")
      ->check(CLI::IsMember({"left", "right", "middle"}))
      ->capture_default_str();
  click->add_flag("--double", f.twice, "double click");
  click->add_option("--frame", f.frame,
                    "frame id of the screenshot the point refers to (default: a display "
                    "screenshot is taken first)");
  CLI::App* type = app.add_subcommand("type", "type TEXT on the keyboard");
  type->add_option("text", f.text, "TEXT")->required();
  CLI::App* key = app.add_subcommand("key", "press a key chord such as ctrl+shift+t or Return");
  key->add_option("chord", f.chord, "CHORD")->required();
  for (CLI::App* sub : {click, type, key}) {
    sub->add_option("--window", f.window, "window id (from windows) to aim at");
    sub->add_flag("--background", f.background,
                  "send the events to --window only, without moving the real pointer or focus");
    sub->add_option("--modifier", f.modifiers, "modifier held meanwhile (ctrl, shift, alt, cmd)");
  }
  CLI::App* shot = app.add_subcommand("screenshot", "capture a display or a window as PNG");
  shot->add_option("-o,--output", f.output,
                   "the PNG file to write (default: <frame id>.png in --png-dir or here)");
  shot->add_option("--window", f.shotWindow, "window id (from windows) to capture");
  shot->add_option("--display", f.shotDisplay, "display id (from displays) to capture");
  for (CLI::App* sub : app.get_subcommands({})) sub->fallthrough();
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return ctl::kExitUsage;
  }

  CLI::App* form = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
  if (form != nullptr && !calls.empty()) {
    return usage("calls cannot be combined with the " + form->get_name() + " command");
  }
  if (form == nullptr && calls.empty()) return usage("nothing to do: give a CALL or a command");
  if (!endpoint.empty() && identityFile.empty()) {
    return usage("--endpoint needs --identity-file");
  }
  if (form == stop && identityFile.empty()) {
    return usage("stop needs --identity-file (or QEL_COMPUTER_IDENTITY)");
  }

  std::vector<Call> parsed;
  bool bad = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    Result<Call> c = parseCall(calls[i]);
    if (!c.ok()) {
      std::cerr << "qel-computer-ctl: call " << i + 1 << " " << qel::fmt::quote(calls[i]) << ": "
                << c.error().text() << "\n";
      bad = true;
      continue;
    }
    parsed.push_back(std::move(*c));
  }
  Value clickX, clickY;
  if (form == click) {
    Result<Value> x = numberArg("X", f.x), y = numberArg("Y", f.y);
    if (!x.ok()) return usage(x.error().text());
    if (!y.ok()) return usage(y.error().text());
    clickX = std::move(*x);
    clickY = std::move(*y);
  }
  if (bad) {
    std::cerr << "qel-computer-ctl: nothing was sent\n";
    return ctl::kExitUsage;
  }

  if (form == start) {
    ctl::StartOptions o;
    o.helper = std::filesystem::absolute(helper).string();
    if (!helperLog.empty()) o.helperLog = std::filesystem::absolute(helperLog).string();
    o.file = identityFile;
    return ctl::Start(o);
  }
  if (form == stop) return ctl::Stop(identityFile);

  if (!pngDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(pngDir, ec);
    if (ec) return fail("create " + pngDir, Error::make(ec.message()));
  }

  Context ctx = Context::background();
  qel::client::ParentOptions parentOpts;
  parentOpts.identityFile = identityFile;
  parentOpts.endpoint = endpoint;
  parentOpts.launch.binary = helper;
  parentOpts.launch.transport =
      transport == "socket" ? Helper::Transport::kSocket : Helper::Transport::kStdio;
  // A helper launched for one command keeps its log to itself unless asked.
  parentOpts.launch.stderrPath = helperLog.empty() && !verbose ? "/dev/null" : helperLog;
  Result<std::unique_ptr<qel::client::Parent>> parent = qel::client::Parent::Open(parentOpts);
  if (!parent.ok()) {
    if (identityFile.empty() && helperLog.empty() && !verbose) {
      std::cerr << "qel-computer-ctl: run with --verbose to see the helper's log\n";
    }
    return fail(identityFile.empty() ? "launch" : "attach", parent.error());
  }
  Helper* launched = (*parent)->launched();
  if (launched != nullptr && verbose) {
    std::cerr << "qel-computer-ctl: helper pid " << launched->pid() << " listening at "
              << launched->endpoint() << "\n";
  }
  std::unique_ptr<Connection> conn;
  {
    auto [openCtx, cancel] = qel::withTimeout(ctx, std::chrono::duration_cast<qel::Clock::duration>(
                                                       std::chrono::duration<double>(timeout)));
    qel::ScopedCancel done(cancel);
    Result<std::unique_ptr<Connection>> c = (*parent)->Connect(openCtx);
    if (!c.ok()) return fail(identityFile.empty() ? "connect" : "attach", c.error());
    conn = std::move(*c);
  }

  qel::client::GrantOptions grant;
  grant.risk = risk;
  grant.ttl = std::chrono::duration_cast<qel::Clock::duration>(std::chrono::duration<double>(ttl));
  Session session(
      *conn, grant,
      std::chrono::duration_cast<qel::Clock::duration>(std::chrono::duration<double>(timeout)));

  int toolStatus = ctl::kExitOk;
  // Prints a reply, and on standard error what a person should know about it.
  bool explained = false;
  auto report = [&](const std::string& method, const Raw& params, const Response& resp) {
    session.print(resp);
    if (resp.error && resp.error->code == "UNSUPPORTED" &&
        resp.error->message.ends_with(" is unsupported") && !explained) {
      // The permission gate refused: the permissions report says why (no display, no
      // accessibility bus, ...).
      explained = true;
      Result<Response> perms = session.call("permissions", Raw{"{}"});
      Result<Value> v = perms.ok() && !perms->error ? qel::json::parseFirst(perms->result.text)
                                                    : Result<Value>(Error::make("no report"));
      const Value* detail = v.ok() ? v->find("detail") : nullptr;
      if (detail != nullptr && !detail->text.empty()) {
        std::cerr << "qel-computer-ctl: " << resp.error->message << ": " << detail->text << "\n";
      }
    }
    if (!resp.error && launched != nullptr && method == "clipboard" && isClipboardWrite(params)) {
      std::cerr << "qel-computer-ctl: the clipboard keeps the text only while the helper that "
                   "wrote it runs, and this command's helper stops now; to keep it, write "
                   "through a helper started with 'qel-computer-ctl start'\n";
    }
  };
  // Runs one call and prints its reply. False when the tool failed and nothing more should be
  // tried.
  auto run = [&](const std::string& method, const Raw& params) -> bool {
    Result<Response> resp = session.call(method, params);
    if (!resp.ok()) {
      toolStatus = fail(method, resp.error());
      return false;
    }
    report(method, params, *resp);
    return true;
  };
  auto pngPathIn = [&](const std::string& dir, const Response& resp) {
    std::string frame = frameOf(resp);
    return (std::filesystem::path(dir) / ((frame.empty() ? "screenshot" : frame) + ".png"))
        .string();
  };
  // Screenshot replies carry their frame id only once they arrive, so the file name is chosen
  // from a first look at the reply.
  auto runScreenshot = [&](const Raw& params, const std::string& output,
                           const std::string& dir) -> bool {
    Result<Response> resp = session.call("screenshot", params);
    if (!resp.ok()) {
      toolStatus = fail("screenshot", resp.error());
      return false;
    }
    if (!resp->error && (!output.empty() || !dir.empty())) {
      std::string path = output.empty() ? pngPathIn(dir, *resp) : output;
      if (Error e = savePNG(*resp, path, output.empty())) {
        toolStatus = fail("save screenshot", e);
        return false;
      }
    }
    report("screenshot", params, *resp);
    return true;
  };

  if (form == nullptr) {
    for (const Call& c : parsed) {
      bool ok =
          c.method == "screenshot" ? runScreenshot(c.params, "", pngDir) : run(c.method, c.params);
      if (!ok) break;
    }
  } else if (form == shot) {
    Value target = object({{"kind", str(f.shotWindow.empty() ? "display" : "window")}});
    if (!f.shotWindow.empty()) target.members.push_back({"window_id", str(f.shotWindow)});
    if (!f.shotDisplay.empty()) target.members.push_back({"display_id", str(f.shotDisplay)});
    Raw params{qel::json::toString(object({{"target", std::move(target)}}))};
    runScreenshot(params, f.output, pngDir.empty() ? "." : pngDir);
  } else if (form == click) {
    std::string frame = f.frame;
    bool ok = true;
    if (frame.empty()) {
      // A coordinate action names the frame its point belongs to: the display as it is now.
      Result<Response> shotResp = session.call(
          "screenshot", Raw{R"({"target":{"kind":"display"},"options":{"scope":"display"}})"});
      if (!shotResp.ok()) {
        toolStatus = fail("screenshot for the click's frame", shotResp.error());
        ok = false;
      } else if (shotResp->error) {
        report("screenshot", Raw{}, *shotResp);
        ok = false;
      } else {
        frame = frameOf(*shotResp);
      }
    }
    if (ok) {
      Value action = object({{"kind", str(f.twice ? "double_click" : "click")},
                             {"button", str(f.button)},
                             {"frame_id", str(frame)},
                             {"x", clickX},
                             {"y", clickY}});
      run("act", Raw{qel::json::toString(actionParams(f, std::move(action)))});
    }
  } else if (form == type) {
    Value action = object({{"kind", str("type")}, {"text", str(f.text)}});
    run("act", Raw{qel::json::toString(actionParams(f, std::move(action)))});
  } else if (form == key) {
    Value action = object({{"kind", str("key")}, {"key", str(f.chord)}});
    run("act", Raw{qel::json::toString(actionParams(f, std::move(action)))});
  }

  conn.reset();
  if (launched != nullptr) {
    Result<int> exit = launched->Stop(SIGTERM);
    if (!exit.ok()) return fail("stop", exit.error());
    if (verbose) std::cerr << "qel-computer-ctl: helper stopped with exit status " << *exit << "\n";
  }
  return toolStatus != ctl::kExitOk ? toolStatus : session.status();
}
