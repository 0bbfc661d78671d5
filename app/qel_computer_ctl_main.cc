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

// The command line: the global options, then what a short form asks.
struct Options {
  std::string helper = qel::client::SiblingBinary("qel-computer");
  std::string transport = "stdio";
  std::string endpoint, identityFile, helperLog, pngDir;
  std::string risk = "medium";
  double ttl = 60, timeout = 60;
  bool verbose = false;
  std::vector<std::string> calls;

  qel::Clock::duration replyTimeout() const { return seconds(timeout); }
  static qel::Clock::duration seconds(double s) {
    return std::chrono::duration_cast<qel::Clock::duration>(std::chrono::duration<double>(s));
  }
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

// The subcommands, as the parser made them.
struct Commands {
  CLI::App *start, *stop, *click, *type, *key, *shot;
};

Commands defineCommandLine(CLI::App& app, Options& o, Forms& f) {
  app.get_formatter()->column_width(34);
  app.add_option("--helper", o.helper, "helper binary to launch")->capture_default_str();
  app.add_option("--transport", o.transport, "launch transport: stdio or socket")
      ->check(CLI::IsMember({"stdio", "socket"}))
      ->capture_default_str();
  app.add_option("--helper-log", o.helperLog,
                 "file for the helper's log lines (default: discarded, or standard error with "
                 "--verbose)");
  app.add_flag("-v,--verbose", o.verbose,
               "show the helper's log lines and its start and stop on standard error");
  app.add_option("--identity-file", o.identityFile,
                 "attach to the helper of this launch record (written by start); for start, the "
                 "file to create")
      ->envname("QEL_COMPUTER_IDENTITY");
  app.add_option("--endpoint", o.endpoint,
                 "with --identity-file: the helper's socket, when the file does not name it");
  app.add_option("--risk", o.risk, "risk class of signed grants")
      ->check(CLI::IsMember({"low", "medium", "high", "critical"}))
      ->capture_default_str();
  app.add_option("--grant-ttl", o.ttl, "seconds a signed grant stays valid")->capture_default_str();
  app.add_option("--timeout", o.timeout, "seconds to wait for each reply")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--png-dir", o.pngDir,
                 "save screenshots here as <frame id>.png and print their paths instead of "
                 "base64");
  app.add_option("calls", o.calls, "METHOD or METHOD=PARAMS");

  Commands cmd{};
  cmd.start = app.add_subcommand("start", "start a helper that outlives this command");
  cmd.stop = app.add_subcommand("stop", "stop the helper of --identity-file");
  cmd.click = app.add_subcommand("click", "click at root-window pixel X Y");
  cmd.click->add_option("x", f.x, "X, in pixels from the screen's left edge")->required();
  cmd.click->add_option("y", f.y, "Y, in pixels from the screen's top edge")->required();
  cmd.click->add_option("--button", f.button, "left, right or middle")
      ->check(CLI::IsMember({"left", "right", "middle"}))
      ->capture_default_str();
  cmd.click->add_flag("--double", f.twice, "double click");
  cmd.click->add_option("--frame", f.frame,
                        "frame id of the screenshot the point refers to (default: a display "
                        "screenshot is taken first)");
  cmd.type = app.add_subcommand("type", "type TEXT on the keyboard");
  cmd.type->add_option("text", f.text, "TEXT")->required();
  cmd.key = app.add_subcommand("key", "press a key chord such as ctrl+shift+t or Return");
  cmd.key->add_option("chord", f.chord, "CHORD")->required();
  for (CLI::App* sub : {cmd.click, cmd.type, cmd.key}) {
    sub->add_option("--window", f.window, "window id (from windows) to aim at");
    sub->add_flag("--background", f.background,
                  "send the events to --window only, without moving the real pointer or focus");
    sub->add_option("--modifier", f.modifiers, "modifier held meanwhile (ctrl, shift, alt, cmd)");
  }
  cmd.shot = app.add_subcommand("screenshot", "capture a display or a window as PNG");
  cmd.shot->add_option("-o,--output", f.output,
                       "the PNG file to write (default: <frame id>.png in --png-dir or here)");
  cmd.shot->add_option("--window", f.shotWindow, "window id (from windows) to capture");
  cmd.shot->add_option("--display", f.shotDisplay, "display id (from displays) to capture");
  for (CLI::App* sub : app.get_subcommands({})) sub->fallthrough();
  app.require_subcommand(0, 1);
  return cmd;
}

// Every CALL, checked before anything is sent; none when one is malformed (each is named on
// standard error).
std::optional<std::vector<Call>> parseCalls(const std::vector<std::string>& calls) {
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
  if (bad) return std::nullopt;
  return parsed;
}

// The calls of one command on one connection: each bounded by the time-out, each reply printed
// as one line, and on standard error what a person should know about it.
class Session {
 public:
  Session(Connection& conn, qel::client::GrantOptions grant, qel::Clock::duration timeout,
          const Helper* launched)
      : conn_(conn), grant_(std::move(grant)), timeout_(timeout), launched_(launched) {}

  // Runs one call and prints its reply. False when the tool failed and nothing more should be
  // tried.
  bool run(const std::string& method, const Raw& params) {
    Result<Response> resp = call(method, params);
    if (!resp.ok()) {
      toolStatus_ = fail(method, resp.error());
      return false;
    }
    report(method, params, *resp);
    return true;
  }

  // A screenshot, saved as `output` or in `dir` when either is given. The reply carries its
  // frame id only once it arrives, so the file name is chosen from a first look at it.
  bool runScreenshot(const Raw& params, const std::string& output, const std::string& dir) {
    Result<Response> resp = call("screenshot", params);
    if (!resp.ok()) {
      toolStatus_ = fail("screenshot", resp.error());
      return false;
    }
    if (!resp->error && (!output.empty() || !dir.empty())) {
      std::string path = output.empty() ? pngPathIn(dir, *resp) : output;
      if (Error e = savePNG(*resp, path, output.empty())) {
        toolStatus_ = fail("save screenshot", e);
        return false;
      }
    }
    report("screenshot", params, *resp);
    return true;
  }

  // The frame of a fresh display screenshot, for a coordinate action given without one;
  // nullopt (with the failure printed) when there is none.
  std::optional<std::string> displayFrame() {
    Result<Response> resp =
        call("screenshot", Raw{R"({"target":{"kind":"display"},"options":{"scope":"display"}})"});
    if (!resp.ok()) {
      toolStatus_ = fail("screenshot for the click's frame", resp.error());
      return std::nullopt;
    }
    if (resp->error) {
      report("screenshot", Raw{}, *resp);
      return std::nullopt;
    }
    return frameOf(*resp);
  }

  int status() const {
    if (toolStatus_ != ctl::kExitOk) return toolStatus_;
    return helperError_ ? ctl::kExitHelperError : ctl::kExitOk;
  }

 private:
  Result<Response> call(const std::string& method, const Raw& params) {
    auto [ctx, cancel] = qel::withTimeout(Context::background(), timeout_);
    qel::ScopedCancel done(cancel);
    return conn_.CallWithGrant(ctx, method, params, grant_);
  }

  void report(const std::string& method, const Raw& params, const Response& resp) {
    std::cout << qel::contract::encode(resp).value() << "\n" << std::flush;
    if (resp.error) helperError_ = true;
    if (resp.error && resp.error->code == "UNSUPPORTED" &&
        resp.error->message.ends_with(" is unsupported") && !explained_) {
      explained_ = true;
      explainRefusal(resp.error->message);
    }
    if (!resp.error && launched_ != nullptr && method == "clipboard" && isClipboardWrite(params)) {
      std::cerr << "qel-computer-ctl: the clipboard keeps the text only while the helper that "
                   "wrote it runs, and this command's helper stops now; to keep it, write "
                   "through a helper started with 'qel-computer-ctl start'\n";
    }
  }

  // The permission gate refused: the permissions report says why (no display, no
  // accessibility bus, ...).
  void explainRefusal(const std::string& message) {
    Result<Response> perms = call("permissions", Raw{"{}"});
    Result<Value> v = perms.ok() && !perms->error ? qel::json::parseFirst(perms->result.text)
                                                  : Result<Value>(Error::make("no report"));
    const Value* detail = v.ok() ? v->find("detail") : nullptr;
    if (detail != nullptr && !detail->text.empty()) {
      std::cerr << "qel-computer-ctl: " << message << ": " << detail->text << "\n";
    }
  }

  static std::string pngPathIn(const std::string& dir, const Response& resp) {
    std::string frame = frameOf(resp);
    return (std::filesystem::path(dir) / ((frame.empty() ? "screenshot" : frame) + ".png"))
        .string();
  }

  Connection& conn_;
  qel::client::GrantOptions grant_;
  qel::Clock::duration timeout_;
  const Helper* launched_;
  int toolStatus_ = ctl::kExitOk;
  bool helperError_ = false;
  bool explained_ = false;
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

void act(Session& session, const Forms& f, Value action) {
  session.run("act", Raw{qel::json::toString(actionParams(f, std::move(action)))});
}

// Runs the calls, or the short form, of the command.
void runCommand(Session& session, const Commands& cmd, const CLI::App* form, const Options& o,
                const std::vector<Call>& calls, const Forms& f, const Value& clickX,
                const Value& clickY) {
  if (form == nullptr) {
    for (const Call& c : calls) {
      bool ok = c.method == "screenshot" ? session.runScreenshot(c.params, "", o.pngDir)
                                         : session.run(c.method, c.params);
      if (!ok) break;
    }
  } else if (form == cmd.shot) {
    Value target = object({{"kind", str(f.shotWindow.empty() ? "display" : "window")}});
    if (!f.shotWindow.empty()) target.members.push_back({"window_id", str(f.shotWindow)});
    if (!f.shotDisplay.empty()) target.members.push_back({"display_id", str(f.shotDisplay)});
    Raw params{qel::json::toString(object({{"target", std::move(target)}}))};
    session.runScreenshot(params, f.output, o.pngDir.empty() ? "." : o.pngDir);
  } else if (form == cmd.click) {
    // A coordinate action names the frame its point belongs to: by default, the display as it
    // is now.
    std::optional<std::string> frame = f.frame;
    if (frame->empty()) frame = session.displayFrame();
    if (!frame) return;
    act(session, f,
        object({{"kind", str(f.twice ? "double_click" : "click")},
                {"button", str(f.button)},
                {"frame_id", str(*frame)},
                {"x", clickX},
                {"y", clickY}}));
  } else if (form == cmd.type) {
    act(session, f, object({{"kind", str("type")}, {"text", str(f.text)}}));
  } else if (form == cmd.key) {
    act(session, f, object({{"kind", str("key")}, {"key", str(f.chord)}}));
  }
}

// Launches or attaches to the helper, as the options say.
Result<std::unique_ptr<qel::client::Parent>> openParent(const Options& o) {
  qel::client::ParentOptions p;
  p.identityFile = o.identityFile;
  p.endpoint = o.endpoint;
  p.launch.binary = o.helper;
  p.launch.transport =
      o.transport == "socket" ? Helper::Transport::kSocket : Helper::Transport::kStdio;
  // A helper launched for one command keeps its log to itself unless asked.
  p.launch.stderrPath = o.helperLog.empty() && !o.verbose ? "/dev/null" : o.helperLog;
  return qel::client::Parent::Open(p);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "qel-computer-ctl"};
  Options o;
  Forms f;
  Commands cmd = defineCommandLine(app, o, f);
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
  if (form != nullptr && !o.calls.empty()) {
    return usage("calls cannot be combined with the " + form->get_name() + " command");
  }
  if (form == nullptr && o.calls.empty()) return usage("nothing to do: give a CALL or a command");
  if (!o.endpoint.empty() && o.identityFile.empty()) {
    return usage("--endpoint needs --identity-file");
  }
  if (form == cmd.stop && o.identityFile.empty()) {
    return usage("stop needs --identity-file (or QEL_COMPUTER_IDENTITY)");
  }
  std::optional<std::vector<Call>> calls = parseCalls(o.calls);
  Value clickX, clickY;
  if (form == cmd.click) {
    Result<Value> x = numberArg("X", f.x), y = numberArg("Y", f.y);
    if (!x.ok()) return usage(x.error().text());
    if (!y.ok()) return usage(y.error().text());
    clickX = std::move(*x);
    clickY = std::move(*y);
  }
  if (!calls) {
    std::cerr << "qel-computer-ctl: nothing was sent\n";
    return ctl::kExitUsage;
  }

  if (form == cmd.start) {
    ctl::StartOptions so;
    so.helper = std::filesystem::absolute(o.helper).string();
    if (!o.helperLog.empty()) so.helperLog = std::filesystem::absolute(o.helperLog).string();
    so.file = o.identityFile;
    return ctl::Start(so);
  }
  if (form == cmd.stop) return ctl::Stop(o.identityFile);

  if (!o.pngDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.pngDir, ec);
    if (ec) return fail("create " + o.pngDir, Error::make(ec.message()));
  }

  bool attach = !o.identityFile.empty();
  Result<std::unique_ptr<qel::client::Parent>> parent = openParent(o);
  if (!parent.ok()) {
    if (!attach && o.helperLog.empty() && !o.verbose) {
      std::cerr << "qel-computer-ctl: run with --verbose to see the helper's log\n";
    }
    return fail(attach ? "attach" : "launch", parent.error());
  }
  Helper* launched = (*parent)->launched();
  if (launched != nullptr && o.verbose) {
    std::cerr << "qel-computer-ctl: helper pid " << launched->pid() << " listening at "
              << launched->endpoint() << "\n";
  }
  std::unique_ptr<Connection> conn;
  {
    auto [ctx, cancel] = qel::withTimeout(Context::background(), o.replyTimeout());
    qel::ScopedCancel done(cancel);
    Result<std::unique_ptr<Connection>> c = (*parent)->Connect(ctx);
    if (!c.ok()) return fail(attach ? "attach" : "connect", c.error());
    conn = std::move(*c);
  }

  qel::client::GrantOptions grant;
  grant.risk = o.risk;
  grant.ttl = Options::seconds(o.ttl);
  Session session(*conn, grant, o.replyTimeout(), launched);
  runCommand(session, cmd, form, o, *calls, f, clickX, clickY);

  conn.reset();
  if (launched != nullptr) {
    Result<int> exit = launched->Stop(SIGTERM);
    if (!exit.ok()) return fail("stop", exit.error());
    if (o.verbose) {
      std::cerr << "qel-computer-ctl: helper stopped with exit status " << *exit << "\n";
    }
  }
  return session.status();
}
