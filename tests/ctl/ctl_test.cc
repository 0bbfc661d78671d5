// The command-line tool as a user runs it: calls checked before anything is sent, exit
// statuses, replies that never keep it waiting, a helper started for later commands and stopped
// in order, and the short forms against a real X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../linux/xvfb.h"
#include "client/client.h"
#include "foundation/json.h"
#include "foundation/net.h"
#include "support/spawn.h"

namespace qel {
namespace {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs a program to its end with its output collected; killed at the deadline. `env` changes
// the environment: "NAME=value" sets, "NAME" unsets.
Outcome runProgram(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                   std::chrono::seconds deadline = std::chrono::seconds(30)) {
  testing::Spawn s{
      .argv = std::move(argv),
      .fds = {
          {0, testing::Stdio::null()}, {1, testing::Stdio::pipe()}, {2, testing::Stdio::pipe()}}};
  for (const std::string& change : env) {
    size_t eq = change.find('=');
    s.env[change.substr(0, eq)] =
        eq == std::string::npos ? std::nullopt : std::optional(change.substr(eq + 1));
  }
  testing::Ran ran = testing::run(s, deadline);
  Outcome r;
  if (!ran.startError.empty()) {
    r.err = "cannot start " + s.argv[0];
    return r;
  }
  r.status = testing::shellStatus(ran.status);
  r.out = std::move(ran.out);
  r.err = std::move(ran.err);
  if (ran.killed) r.err += "\n(killed at the deadline)";
  return r;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

json::Value parse(const std::string& line) {
  Result<json::Value> v = json::parseFirst(line);
  EXPECT_TRUE(v.ok()) << line;
  return v.ok() ? *v : json::Value();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the check every call passes before it is sent ----

struct JsonCase {
  const char* text;
  const char* error;  // empty when the text is fine
};

TEST(CheckSingleJSONValue, NamesWhereTheTextGoesWrong) {
  const JsonCase cases[] = {
      {R"({"app":"xterm"})", ""},
      {" [1, 2.50, \"x\"]\n", ""},
      {"12", ""},
      {"12 ", ""},
      {"null", ""},
      {R"({"app":"xterm")", "unexpected end of JSON input after byte 14"},
      {"not json", "invalid JSON: syntax error at byte 2"},
      {"{} trailing", "unexpected text after the JSON value at byte 4"},
      {"12x", "unexpected text after the JSON value at byte 3"},
      {"1 2", "unexpected text after the JSON value at byte 3"},
      {"{}{}", "unexpected text after the JSON value at byte 3"},
      {"", "no JSON value"},
      {"  \n", "no JSON value"},
      {"[1,", "unexpected end of JSON input after byte 3"},
  };
  for (const JsonCase& c : cases) {
    EXPECT_EQ(client::CheckSingleJSONValue(c.text).text(), c.error) << c.text;
  }
}

// ---- the tool without a desktop ----

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-ctl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A helper left running by a failed test is stopped, never leaked.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().extension() == ".json") {
        runProgram({QEL_CTL_BINARY, "--identity-file", entry.path().string(), "stop"});
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // The tool with the helper's log kept out of the way and no desktop.
  Outcome ctl(std::vector<std::string> args,
              std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY"}) {
    std::vector<std::string> argv{QEL_CTL_BINARY};
    if (args.empty() || args[0] != "--help") {
      argv.push_back("--helper-log");
      argv.push_back(dir_ + "/helper.log");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // A launch file named by the caller's environment is never picked up by accident.
    env.insert(env.begin(), "QEL_COMPUTER_IDENTITY");
    env.push_back("TMPDIR=" + dir_);
    return runProgram(argv, env);
  }

  std::string dir_;
};

struct BadCall {
  const char* name;
  std::vector<std::string> calls;
  std::vector<std::string> errors;  // each must appear on standard error
};

void PrintTo(const BadCall& c, std::ostream* os) {
  *os << c.name;
}

const BadCall kBadCalls[] = {
    {"Unfinished",
     {R"(windows={"app":"xterm")", "displays"},
     {R"(call 1 "windows={\"app\":\"xterm\"": params are not one JSON value: unexpected end of JSON input after byte 14)"}},
    {"NotJson", {"act=not json"}, {"call 1 \"act=not json\"", "syntax error at byte 2"}},
    {"Trailing",
     {"capabilities", "windows={} trailing"},
     {"call 2 \"windows={} trailing\"", "unexpected text after the JSON value at byte 4"}},
    {"Empty", {"act="}, {"call 1 \"act=\": params are not one JSON value: no JSON value"}},
    {"NoMethod", {"={}"}, {"call 1 \"={}\": no method name"}},
    {"EveryBadOneNamed",
     {"act=[", "displays", "windows=}"},
     {"call 1 \"act=[\"", "call 3 \"windows=}\""}},
};

class BadCallTest : public CtlTest, public ::testing::WithParamInterface<BadCall> {};

// Nothing is launched, so a helper binary that does not exist is never noticed.
TEST_P(BadCallTest, NothingIsSent) {
  std::vector<std::string> args{"--helper", "/nonexistent/qel-computer"};
  args.insert(args.end(), GetParam().calls.begin(), GetParam().calls.end());
  Outcome r = ctl(args);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  for (const std::string& e : GetParam().errors) {
    EXPECT_NE(r.err.find(e), std::string::npos) << "want " << e << "\nin " << r.err;
  }
  EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, BadCallTest, ::testing::ValuesIn(kBadCalls),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(CtlTest, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {},
           {"click", "10"},
           {"click", "10", "ten"},
           {"click", "10", "20", "--button", "fourth"},
           {"capabilities", "type", "x"},
           {"stop"},
           {"--endpoint", "/tmp/x.sock", "capabilities"},
       }) {
    Outcome r = ctl(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << "\n" << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CtlTest, HelpListsTheFormsAndExitStatuses) {
  Outcome r = ctl({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* want :
       {"start", "stop", "click", "type", "key", "screenshot", "Exit status", "2 bad command line",
        "3 all calls ran", "capabilities permissions apps", "element_at",
        "focused_element perform act clipboard", "docs/protocol.md", "Key chords", "f1-f24",
        "QEL_COMPUTER_IDENTITY", "--verbose"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
}

TEST_F(CtlTest, EachReplyIsOneLineAndRefusalsExitWithThree) {
  Outcome ok = ctl({"capabilities", "displays"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  std::vector<std::string> lines = splitLines(ok.out);
  ASSERT_EQ(lines.size(), 2u) << ok.out;
  EXPECT_NE(parse(lines[0]).find("result"), nullptr);

  // A refused call does not stop the ones after it.
  Outcome refused = ctl({"bogus", "windows", "capabilities"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  lines = splitLines(refused.out);
  ASSERT_EQ(lines.size(), 3u) << refused.out;
  json::Value first = parse(lines[0]);
  const json::Value* error = first.find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->find("code")->text, "UNSUPPORTED");
  EXPECT_NE(parse(lines[2]).find("result"), nullptr);
}

// A helper launched for one command keeps its log lines to itself unless asked; the tool's own
// notes on its start and stop come with them.
TEST_F(CtlTest, OneShotHelperIsQuietUnlessAsked) {
  struct Case {
    std::vector<std::string> args;
    bool logged;
  };
  for (const Case& c : {Case{{"capabilities"}, false}, Case{{"--verbose", "capabilities"}, true},
                        Case{{"-v", "capabilities"}, true}}) {
    std::vector<std::string> argv{QEL_CTL_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r =
        runProgram(argv, {"DISPLAY", "WAYLAND_DISPLAY", "QEL_COMPUTER_IDENTITY", "TMPDIR=" + dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(splitLines(r.out).size(), 1u) << r.out;
    for (const char* line : {"msg=computer_helper_listening", "helper pid", "helper stopped"}) {
      EXPECT_EQ(r.err.find(line) != std::string::npos, c.logged)
          << ::testing::PrintToString(c.args) << " " << line << "\n"
          << r.err;
    }
  }
}

// A permission the session cannot give is explained from the permissions report; other
// refusals are left as the reply says.
TEST_F(CtlTest, UnsupportedPermissionsSayWhy) {
  Outcome r = ctl({R"(screenshot={"target":{"kind":"display"}})", "observe", "bogus"});
  EXPECT_EQ(r.status, 3) << r.err;
  ASSERT_EQ(splitLines(r.out).size(), 3u) << r.out;
  EXPECT_NE(r.err.find("qel-computer-ctl: capture is unsupported: no display server detected"),
            std::string::npos)
      << r.err;
  // Once per command: the reason is the same for every refusal.
  EXPECT_EQ(r.err.find("accessibility is unsupported:"), std::string::npos) << r.err;
  Outcome other = ctl({"bogus"});
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.err.find("unsupported"), std::string::npos) << other.err;
}

// A peer that accepts and then says nothing must not keep the tool waiting.
TEST_F(CtlTest, SilentHelperTimesOut) {
  std::string sock = dir_ + "/silent.sock";
  Result<Fd> listener = listenUnix(sock);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  std::string id = dir_ + "/id.record";
  {
    std::ofstream f(id);
    f << R"({"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","session_id":"s","generation":1})";
  }
  ::chmod(id.c_str(), 0600);
  auto started = std::chrono::steady_clock::now();
  Outcome r = ctl({"--identity-file", id, "--endpoint", sock, "--timeout", "0.5", "capabilities"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("attach"), std::string::npos) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(CtlTest, LaunchRecordOthersMayReadIsRefused) {
  std::string id = dir_ + "/id.record";
  {
    std::ofstream f(id);
    f << R"({"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","session_id":"s","generation":1})";
  }
  ::chmod(id.c_str(), 0644);
  Outcome r = ctl({"--identity-file", id, "--endpoint", dir_ + "/none.sock", "capabilities"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("may be read by others (mode 644)"), std::string::npos) << r.err;
}

// ---- a helper that outlives the command ----

// Alive and not merely waiting to be reaped.
bool Running(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(CtlTest, StartedHelperServesLaterCommandsUntilStopped) {
  std::string file = dir_ + "/launch.json";
  Outcome start = ctl({"--identity-file", file, "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_NE(start.out.find("--identity-file " + file + " capabilities"), std::string::npos)
      << start.out;

  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::Value rec = parse(readFile(file));
  const json::Value* secret = rec.find("secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(start.out.find(secret->text), std::string::npos) << "the secret was printed";
  EXPECT_EQ(start.err.find(secret->text), std::string::npos) << "the secret was printed";
  std::string endpoint = rec.find("endpoint")->text;
  pid_t helper = static_cast<pid_t>(std::stol(rec.find("helper_pid")->text));
  pid_t keeper = static_cast<pid_t>(std::stol(rec.find("keeper_pid")->text));
  EXPECT_TRUE(std::filesystem::exists(endpoint));
  EXPECT_TRUE(Running(helper));

  // Two separate commands reach the same helper, by the file alone or with an explicit endpoint.
  Outcome first = ctl({"--identity-file", file, "capabilities"});
  EXPECT_EQ(first.status, 0) << first.err;
  Outcome second = ctl({"--identity-file", file, "--endpoint", endpoint, "permissions"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(Running(helper));

  // The file is never overwritten by a second start.
  std::string before = readFile(file);
  Outcome again = ctl({"--identity-file", file, "start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("file exists"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(file), before);

  Outcome stop = ctl({"--identity-file", file, "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_FALSE(std::filesystem::exists(endpoint));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(Running(keeper));
  // The helper is the keeper's child and was reaped by it.
  EXPECT_FALSE(Running(helper));
  std::string log = readFile(dir_ + "/helper.log");
  EXPECT_NE(log.find("computer_helper_listening"), std::string::npos) << log;

  Outcome stale = ctl({"--identity-file", file, "stop"});
  EXPECT_EQ(stale.status, 1);
}

// A launch file whose keeper pid now belongs to another process (here: this test) must not get
// that process signalled.
TEST_F(CtlTest, StopNeverSignalsARecycledPid) {
  std::string file = dir_ + "/launch.json";
  {
    std::ofstream f(file);
    f << R"({"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","session_id":"s","generation":1,)"
      << R"("endpoint":")" << dir_ << R"(/gone.sock","keeper_pid":)" << ::getpid()
      << R"(,"keeper_start":1})";
  }
  ::chmod(file.c_str(), 0600);
  Outcome stop = ctl({"--identity-file", file, "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("no longer running"), std::string::npos) << stop.err;
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CtlTest, StartWithoutAFileCreatesAFreshOne) {
  Outcome start = ctl({"start"}, {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"});
  ASSERT_EQ(start.status, 0) << start.err;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  }
  ASSERT_EQ(files.size(), 1u) << start.out;
  EXPECT_NE(start.out.find(files[0]), std::string::npos) << start.out;
  Outcome stop = ctl({"--identity-file", files[0], "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
}

TEST_F(CtlTest, StartThatCannotLaunchLeavesNoFile) {
  std::string file = dir_ + "/launch.json";
  Outcome start = ctl({"--helper", "/nonexistent/qel-computer", "--identity-file", file, "start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find("/nonexistent/qel-computer"), std::string::npos) << start.err;
  EXPECT_FALSE(std::filesystem::exists(file));
}

// ---- the short forms on a real X server ----

class CtlXvfbTest : public CtlTest {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    xvfb_ = qel::testing::Xvfb::Start({.screen = "640x480x24"});
    ASSERT_NE(xvfb_, nullptr) << "cannot start Xvfb";
    display_ = "DISPLAY=" + xvfb_->display();
    file_ = dir_ + "/launch.json";
    Outcome start = ctl({"--identity-file", file_, "start"}, {display_, "WAYLAND_DISPLAY"});
    ASSERT_EQ(start.status, 0) << start.err;
  }
  void TearDown() override {
    CtlTest::TearDown();
    xvfb_.reset();
  }

  Outcome attached(std::vector<std::string> args) {
    args.insert(args.begin(), {"--identity-file", file_});
    return ctl(args, {display_, "WAYLAND_DISPLAY"});
  }

  // The one reply of a short form.
  json::Value Reply(const Outcome& r) {
    std::vector<std::string> lines = splitLines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    return lines.empty() ? json::Value() : parse(lines.back());
  }

  std::unique_ptr<qel::testing::Xvfb> xvfb_;
  std::string display_, file_;
};

std::pair<uint32_t, uint32_t> pngSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {be(16), be(20)};
}

TEST_F(CtlXvfbTest, ScreenshotWritesThePngAndNamesNeverCollide) {
  std::string out = dir_ + "/shot.png";
  Outcome r = attached({"screenshot", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  json::Value reply = Reply(r);
  EXPECT_EQ(reply.find("result")->find("png_file")->text, out);
  EXPECT_EQ(reply.find("result")->find("png_b64"), nullptr);
  EXPECT_EQ(pngSize(readFile(out)), std::make_pair(640u, 480u));

  std::string pngs = dir_ + "/pngs/new";     // made by the tool
  std::map<std::string, std::string> files;  // path -> frame
  for (int i = 0; i < 3; ++i) {
    Outcome shot = attached({"--png-dir", pngs, "screenshot"});
    ASSERT_EQ(shot.status, 0) << shot.err;
    json::Value replyValue = Reply(shot);
    const json::Value* result = replyValue.find("result");
    ASSERT_NE(result, nullptr);
    std::string path = result->find("png_file")->text;
    std::string frame = result->find("screenshot")->find("frame")->text;
    EXPECT_TRUE(path.starts_with(pngs + "/" + frame)) << path;
    files[path] = frame;
  }
  // The plain call form saves under the same rule.
  Outcome call = attached({"--png-dir", pngs, R"(screenshot={"target":{"kind":"display"}})"});
  ASSERT_EQ(call.status, 0) << call.err;
  files[Reply(call).find("result")->find("png_file")->text] = "";
  EXPECT_EQ(files.size(), 4u);
  for (const auto& [path, frame] : files) {
    EXPECT_EQ(pngSize(readFile(path)), std::make_pair(640u, 480u)) << path;
  }
}

TEST_F(CtlXvfbTest, InputFormsArePerformed) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"click", "10", "20"},
           {"click", "10.5", "20", "--double", "--button", "right"},
           {"click", "5", "5", "--frame", "f1"},
           {"type", "hello, world"},
           {"key", "ctrl+shift+t"},
       }) {
    Outcome r = attached(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err << r.out;
    json::Value reply = Reply(r);
    const json::Value* result = reply.find("result");
    ASSERT_NE(result, nullptr) << r.out;
    EXPECT_EQ(result->find("outcome")->text, "performed") << r.out;
  }
  // A refusal of the helper is a reply like any other.
  Outcome bad = attached({"key", "nosuchkey"});
  EXPECT_EQ(bad.status, 3) << bad.err;
  EXPECT_EQ(Reply(bad).find("error")->find("code")->text, "INVALID_KEY") << bad.out;
}

// The launch file may come from the environment, for every command, stop included.
TEST_F(CtlXvfbTest, IdentityFileFromTheEnvironment) {
  std::vector<std::string> env{display_, "WAYLAND_DISPLAY", "QEL_COMPUTER_IDENTITY=" + file_};
  Outcome r = ctl({"--verbose", "displays"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("helper pid"), std::string::npos) << "launched instead of attached";
  Outcome stopped = ctl({"stop"}, env);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// The written text stays on the clipboard after the command that wrote it has ended; a helper
// launched for one command takes it along, and the tool says so.
TEST_F(CtlXvfbTest, ClipboardWriteOutlivesTheCommand) {
  const std::string call = R"(clipboard={"request":{"write":true,"text":"from the ctl"}})";
  const std::string note = "keeps the text only while the helper that wrote it runs";
  Outcome oneShot = ctl({call}, {display_, "WAYLAND_DISPLAY"});
  ASSERT_EQ(oneShot.status, 0) << oneShot.err << oneShot.out;
  EXPECT_NE(oneShot.err.find(note), std::string::npos) << oneShot.err;
  EXPECT_NE(oneShot.err.find("'qel-computer-ctl start'"), std::string::npos) << oneShot.err;
  Outcome write = attached({call});
  ASSERT_EQ(write.status, 0) << write.err << write.out;
  EXPECT_EQ(write.err.find(note), std::string::npos) << write.err;
  Outcome xclip = runProgram({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, {display_},
                             std::chrono::seconds(10));
  EXPECT_EQ(xclip.status, 0) << xclip.err;
  EXPECT_EQ(xclip.out, "from the ctl");
}

}  // namespace
}  // namespace qel
