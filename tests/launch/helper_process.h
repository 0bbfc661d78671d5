// A fixture for tests that run the built helper as a child process: chosen arguments, TMPDIR and
// launch transport, its standard streams on pipes, and every wait bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "contract/records.h"
#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/json.h"
#include "foundation/net.h"
#include "support/spawn.h"

namespace qel::launch_test {

// Generous for a process that starts in milliseconds, yet keeps a hung helper from stalling
// the suite.
inline constexpr Clock::duration kTimeout = std::chrono::seconds(3);

// glibc's <sys/pidfd.h> declares these without C linkage for C++, so the system calls are made
// directly.
inline int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
inline int pidfdKill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

inline std::string statusText(int status) {
  return status >= 128 ? "killed by signal " + std::to_string(status - 128)
                       : "exit status " + std::to_string(status);
}

// One helper process with its standard streams on pipes.
class HelperProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::optional<std::string> tmpdir;  // TMPDIR is removed from the environment when unset
    bool stdoutUnread = false;          // nobody reads stdout: writing there fails
  };

  HelperProcess() = default;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() { kill(); }

  Error Start(const Options& options) {
    std::vector<std::string> argv{QEL_HELPER_BINARY};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // A reachable desktop must not change how launching behaves.
    testing::Spawn s{.argv = argv,
                     .env = {{"TMPDIR", options.tmpdir},
                             {"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt}},
                     .fds = {{0, testing::Stdio::pipe()},
                             {1, testing::Stdio::pipe()},
                             {2, testing::Stdio::pipe()}},
                     .stopSignal = SIGKILL};
    // Its reading end closed before the start, so the failure does not depend on timing.
    Fd unread;
    if (options.stdoutUnread) {
      int out[2];
      if (::pipe2(out, O_CLOEXEC) < 0) return sysError("pipe", errno);
      ::close(out[0]);
      unread = Fd(out[1]);
      s.fds[1] = testing::Stdio::dup(unread.get());
    }
    Result<std::unique_ptr<testing::Child>> c = testing::Child::start(s);
    if (!c.ok()) return c.error();
    child_ = std::move(*c);
    return Error();
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  int stdinFd() const { return child_->pipe(0); }
  void closeStdin() { child_->closePipe(0); }
  const std::string& out() const { return child_->output(1); }
  const std::string& err() const { return child_->output(2); }

  // The first line the helper writes on standard output, without its line feed.
  Result<std::string> readStdoutLine() {
    if (Error e = pump([&] { return out().find('\n') != std::string::npos; })) return e;
    size_t nl = out().find('\n');
    if (nl == std::string::npos) {
      return Error::make("the helper ended (" + statusText(status()) +
                         ") without writing a line; stderr: " + err());
    }
    return out().substr(0, nl);
  }

  // Collects output until standard error holds `needle`; an error when the helper ends first.
  Error waitForStderr(std::string_view needle) {
    if (Error e = pump([&] { return err().find(needle) != std::string::npos; })) return e;
    if (err().find(needle) == std::string::npos) {
      return Error::make("the helper ended (" + statusText(status()) + ") without logging " +
                         std::string(needle) + "; stderr: " + err());
    }
    return Error();
  }

  // Collects output until the helper has exited and closed its streams; its exit status, or
  // 128 + the signal that ended it. A helper still running at the deadline is killed.
  Result<int> Wait() {
    if (Error e = pump([] { return false; })) {
      kill();
      return Error::wrap("wait for the helper", e);
    }
    return status();
  }

  void kill() {
    if (child_) child_->stop(SIGKILL);
  }

 private:
  int status() const { return child_->exited() ? testing::shellStatus(child_->status()) : -1; }

  // Moves the helper's output into out() and err() until `stop` holds or the helper has exited
  // with both streams at end; an error when the deadline comes first.
  Error pump(const std::function<bool()>& stop) {
    auto [ctx, cancel] = withTimeout(Context::background(), kTimeout);
    ScopedCancel end(cancel);
    if (child_->pump(ctx, stop)) {
      return Error::make("timed out; stdout: " + out() + "; stderr: " + err());
    }
    return Error();
  }

  std::unique_ptr<testing::Child> child_;
};

// How the helper reaches its parent for the launch exchange.
enum class Via { kStdio, kSocketSeparate, kSocketJoined };

inline std::string viaName(Via via) {
  switch (via) {
    case Via::kStdio:
      return "Stdio";
    case Via::kSocketSeparate:
      return "SocketSeparateArg";
    case Via::kSocketJoined:
      return "SocketJoinedArg";
  }
  return "Unknown";
}

inline void PrintTo(Via via, std::ostream* os) {
  *os << viaName(via);
}

// The launch record as JSON, written by hand so that tests can also send invalid ones.
inline std::string recordJSON(const Bytes& secret, std::string_view sessionID,
                              uint64_t generation) {
  std::string out = "{\"secret\":";
  json::writeString(out, base64Encode(secret));
  out += ",\"session_id\":";
  json::writeString(out, sessionID);
  out += ",\"generation\":" + std::to_string(generation) + "}";
  return out;
}

// "qel-computer-" + 16 lowercase hexadecimal digits + ".sock".
inline bool isSocketName(std::string_view name) {
  constexpr std::string_view kPrefix = "qel-computer-", kSuffix = ".sock";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(kPrefix.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The lines of `text` that start with `prefix`, each with its line feed.
inline std::vector<std::string> linesStartingWith(const std::string& text,
                                                  std::string_view prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(line);
    start = end;
  }
  return lines;
}

inline bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class LaunchTest : public ::testing::Test {
 protected:
  // A helper that dies while being written to must fail the test, not kill it.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    char tmpl[] = "/tmp/qel-launch-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
    Result<client::Identity> id = client::Identity::Generate("session-launch-test", 7);
    ASSERT_TRUE(id.ok()) << id.error().text();
    id_ = std::move(*id);
  }

  void TearDown() override {
    proc_.kill();
    // A helper killed here leaves its socket behind, possibly in /tmp.
    if (!endpoint_.empty()) ::unlink(endpoint_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the helper on the given launch transport; TMPDIR is the test's directory unless the
  // options say otherwise.
  void Start(Via via, HelperProcess::Options options = {}, bool defaultTmpdir = true) {
    via_ = via;
    if (defaultTmpdir && !options.tmpdir) options.tmpdir = dir_;
    if (via != Via::kStdio) {
      launchPath_ = dir_ + "/launch.sock";
      Result<Fd> l = listenUnix(launchPath_);
      ASSERT_TRUE(l.ok()) << l.error().text();
      launchListener_ = std::move(*l);
      if (via == Via::kSocketSeparate) {
        options.args.insert(options.args.end(), {"--qel-bootstrap-socket", launchPath_});
      } else {
        options.args.push_back("--qel-bootstrap-socket=" + launchPath_);
      }
    }
    Error e = proc_.Start(options);
    ASSERT_FALSE(e) << e.text();
  }

  // Reads the helper's announcement line from the launch transport.
  void readAnnouncement() {
    if (via_ == Via::kStdio) {
      Result<std::string> line = proc_.readStdoutLine();
      ASSERT_TRUE(line.ok()) << line.error().text();
      announcement_ = *line;
    } else {
      auto [ctx, cancel] = withTimeout(Context::background(), kTimeout);
      ScopedCancel end(cancel);
      Error waited = waitReady(ctx, launchListener_.get(), POLLIN);
      ASSERT_FALSE(waited) << "no launch connection: " << waited.text();
      launchConn_ = Fd(::accept4(launchListener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(launchConn_.valid()) << std::strerror(errno);
      std::string line;
      for (;;) {
        char c;
        Result<size_t> n = readSome(ctx, launchConn_.get(), &c, 1);
        ASSERT_TRUE(n.ok()) << n.error().text();
        ASSERT_EQ(*n, 1u) << "launch connection closed before a full line: " << line;
        if (c == '\n') break;
        line.push_back(c);
      }
      announcement_ = line;
    }
    Result<json::Value> v = json::parseFirst(announcement_);
    ASSERT_TRUE(v.ok()) << announcement_;
    const json::Value* endpoint = v->find("endpoint");
    ASSERT_NE(endpoint, nullptr) << announcement_;
    endpoint_ = endpoint->text;
  }

  // The announcement is exactly {"endpoint":...,"secret":"","pid":...} in this key order.
  void expectExactAnnouncement() {
    std::string want = "{\"endpoint\":";
    json::writeString(want, endpoint_);
    want += ",\"secret\":\"\",\"pid\":" + std::to_string(proc_.pid()) + "}";
    EXPECT_EQ(announcement_, want);
  }

  // Standard output carries the announcement line and nothing else, and only when it is the
  // launch transport.
  void expectStdoutIsAnnouncementOnly() {
    EXPECT_EQ(proc_.out(), via_ == Via::kStdio ? announcement_ + "\n" : "");
  }

  // The one fatal line ("qel-computer: ...") on stderr, which is also the helper's last word.
  void takeFatalLine(std::string* line) {
    std::vector<std::string> fatal = linesStartingWith(proc_.err(), "qel-computer: ");
    ASSERT_EQ(fatal.size(), 1u) << proc_.err();
    EXPECT_TRUE(proc_.err().ends_with(fatal[0])) << "not the last line: " << proc_.err();
    *line = fatal[0];
  }

  // Socket files the helper created in `dir`.
  static std::vector<std::string> socketFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("qel-computer-")) names.push_back(name);
    }
    return names;
  }

  int lifeline() const { return via_ == Via::kStdio ? proc_.stdinFd() : launchConn_.get(); }

  void send(std::string_view bytes) {
    auto [ctx, cancel] = withTimeout(Context::background(), kTimeout);
    ScopedCancel end(cancel);
    Error e = writeAll(ctx, lifeline(), bytes);
    ASSERT_FALSE(e) << "write to the launch transport: " << e.text();
  }

  void CloseTransport() {
    if (via_ == Via::kStdio) {
      proc_.closeStdin();
    } else {
      launchConn_.reset();
    }
  }

  // Start, announcement and a valid launch record followed by `extra`.
  void Bootstrap(Via via, const std::string& extra = "") {
    ASSERT_NO_FATAL_FAILURE(Start(via));
    ASSERT_NO_FATAL_FAILURE(readAnnouncement());
    ASSERT_NO_FATAL_FAILURE(send(recordJSON(id_.secret, id_.sessionID, id_.generation) + extra));
  }

  // Authenticates to the private socket and asks for the capabilities; the connection is kept
  // in conn_.
  void authenticateAndCall() {
    auto [ctx, cancel] = withTimeout(Context::background(), kTimeout);
    ScopedCancel end(cancel);
    if (!conn_) {
      Result<std::unique_ptr<client::Connection>> c = client::Connection::Open(ctx, endpoint_, id_);
      ASSERT_TRUE(c.ok()) << c.error().text() << "; stderr: " << proc_.err();
      conn_ = std::move(*c);
    }
    expectHeadlessCapabilities(conn_->Call(ctx, "capabilities"));
  }

  // The helper runs without a display here, so it answers as a headless desktop.
  static void expectHeadlessCapabilities(const Result<contract::Response>& resp) {
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    ASSERT_FALSE(resp->error.has_value()) << resp->error->text();
    EXPECT_NE(resp->result.text.find(R"("backend":"unsupported","display_server":"headless")"),
              std::string::npos)
        << resp->result.text;
  }

  void expectSocketMode0600() {
    struct stat st;
    ASSERT_EQ(::lstat(endpoint_.c_str(), &st), 0) << endpoint_ << ": " << std::strerror(errno);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << endpoint_;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << endpoint_;
  }

  void expectExit(int want) {
    Result<int> status = proc_.Wait();
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*status, want) << statusText(*status) << "; stderr: " << proc_.err();
  }

  std::string dir_;
  client::Identity id_;
  HelperProcess proc_;
  Via via_ = Via::kStdio;
  std::string launchPath_;
  Fd launchListener_;
  Fd launchConn_;
  std::string announcement_;
  std::string endpoint_;
  std::unique_ptr<client::Connection> conn_;
};

}  // namespace qel::launch_test
