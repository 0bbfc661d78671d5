// The one way tests and benchmarks start programs: an argument vector, changes to the
// environment, where each standard stream goes, and a child that is stopped and reaped when its
// handle goes. Every wait is bounded and sleeps nowhere: output pipes and the child's exit (a
// pidfd) are polled together.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "foundation/error.h"
#include "foundation/net.h"

extern char** environ;

namespace qel::testing {

// Where one descriptor of the child goes.
struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kFile, kFd };
  Kind kind = Kind::kInherit;
  std::string path;  // kFile
  bool truncate = false;
  mode_t mode = 0600;
  int fd = -1;  // kFd: the caller's descriptor, which the caller keeps

  static Stdio inherit() { return {}; }
  static Stdio null() { return {.kind = Kind::kNull}; }
  // The parent keeps the other end: the write end for the child's input, else the read end.
  static Stdio pipe() { return {.kind = Kind::kPipe}; }
  // Appended to (or truncated first); /dev/null when `path` is empty.
  static Stdio file(std::string path, bool truncate = false, mode_t mode = 0600) {
    if (path.empty()) return null();
    return {.kind = Kind::kFile, .path = std::move(path), .truncate = truncate, .mode = mode};
  }
  static Stdio dup(int fd) { return {.kind = Kind::kFd, .fd = fd}; }
};

struct Spawn {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it holds a '/'
  // Set on top of this process's environment (or of an empty one); nullopt removes the name.
  std::map<std::string, std::optional<std::string>> env;
  bool cleanEnv = false;
  // The child's descriptors by number; 0, 1 and 2 are inherited unless named here.
  std::map<int, Stdio> fds;
  int stopSignal = SIGTERM;  // what the handle's destructor sends
};

// The exit code, or -1 when the child did not exit normally.
inline int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
// The exit code, or 128 + the signal that ended the child, as a shell reports it.
inline int shellStatus(int status) {
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

class Child {
 public:
  static Result<std::unique_ptr<Child>> start(const Spawn& s) {
    auto c = std::unique_ptr<Child>(new Child());
    c->stopSignal_ = s.stopSignal;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::vector<Fd> childEnds;  // closed here once the child holds them
    Error err;
    for (const auto& [n, io] : s.fds) {
      switch (io.kind) {
        case Stdio::Kind::kInherit:
          break;
        case Stdio::Kind::kNull:
          posix_spawn_file_actions_addopen(&fa, n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY, 0);
          break;
        case Stdio::Kind::kFile: {
          int flags = n == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (io.truncate ? O_TRUNC : O_APPEND);
          posix_spawn_file_actions_addopen(&fa, n, io.path.c_str(), flags, io.mode);
          break;
        }
        case Stdio::Kind::kFd:
          posix_spawn_file_actions_adddup2(&fa, io.fd, n);
          break;
        case Stdio::Kind::kPipe: {
          int p[2];
          if (::pipe2(p, O_CLOEXEC) < 0) {
            err = sysError("pipe", errno);
            break;
          }
          bool in = n == 0;
          c->pipes_[n].fd = Fd(in ? p[1] : p[0]);
          childEnds.emplace_back(in ? p[0] : p[1]);
          posix_spawn_file_actions_adddup2(&fa, childEnds.back().get(), n);
          break;
        }
      }
    }
    std::vector<std::string> env = environment(s);
    std::vector<std::string> argv = s.argv;
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = err || argv.empty()
                 ? EINVAL
                 : posix_spawnp(&c->pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err) return err;
    if (rc != 0) {
      c->pid_ = -1;
      return sysError("start " + (argv.empty() ? std::string() : argv[0]), rc);
    }
    c->pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, c->pid_, 0)));
    if (!c->pidfd_.valid()) return sysError("pidfd_open", errno);
    return c;
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(stopSignal_); }

  pid_t pid() const { return pid_; }
  bool exited() const { return reaped_; }
  // The wait status once exited() holds.
  int status() const { return status_; }
  // The parent's end of the pipe on the child's descriptor `n`; -1 when there is none.
  int pipe(int n) const {
    auto it = pipes_.find(n);
    return it == pipes_.end() ? -1 : it->second.fd.get();
  }
  void closePipe(int n) {
    if (auto it = pipes_.find(n); it != pipes_.end()) it->second.fd.reset();
  }
  // What was read from the pipe on descriptor `n` and not yet taken.
  std::string& output(int n = 1) { return pipes_[n].buf; }
  const std::string& output(int n = 1) const {
    static const std::string kNone;
    auto it = pipes_.find(n);
    return it == pipes_.end() ? kNone : it->second.buf;
  }

  // Reads the child's pipes and watches for its exit until `done` holds, or until it has exited
  // with every pipe at end of stream; an error when the context ends first.
  Error pump(
      const Context& ctx, const std::function<bool()>& done = [] { return false; }) {
    for (;;) {
      if (done()) return Error();
      std::vector<pollfd> p;
      std::vector<Pipe*> readers;
      for (auto& [n, pipe] : pipes_) {
        if (n == 0 || !pipe.fd.valid()) continue;
        p.push_back({pipe.fd.get(), POLLIN, 0});
        readers.push_back(&pipe);
      }
      if (readers.empty() && reaped_) return Error();
      p.push_back({reaped_ ? -1 : pidfd_.get(), POLLIN, 0});
      int r = ::poll(p.data(), p.size(), ctx.pollTimeoutMs());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return sysError("poll", errno);
      if (r == 0) return ctx.err() ? ctx.err() : Error::make("timed out");
      for (size_t i = 0; i < readers.size(); ++i) {
        if (p[i].revents != 0) drain(*readers[i]);
      }
      if (p.back().revents != 0) reap(WNOHANG);
    }
  }

  // Takes in whatever the child has already written, without waiting.
  void readReady() {
    auto [ctx, cancel] = withTimeout(Context::background(), Clock::duration::zero());
    (void)pump(ctx);
    cancel();
  }

  // The next line on descriptor `n`, without its line feed: the readiness line of a server, or
  // one effect a fixture reports. An error at the context's end or at end of stream.
  Result<std::string> readLine(const Context& ctx, int n = 1) {
    Pipe& p = pipes_[n];
    Error e = pump(ctx, [&] { return p.buf.find('\n') != std::string::npos || !p.fd.valid(); });
    size_t nl = p.buf.find('\n');
    if (nl == std::string::npos) return e ? e : Error::make("end of output");
    std::string line = p.buf.substr(0, nl);
    p.buf.erase(0, nl + 1);
    return line;
  }
  Result<std::string> readLine(Clock::duration limit, int n = 1) {
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    ScopedCancel end(cancel);
    return readLine(ctx, n);
  }

  // Collects output until the child has exited and closed its pipes; its wait status. A child
  // still running when the context ends is left running, and the error says so.
  Result<int> wait(const Context& ctx) {
    if (Error e = pump(ctx)) return e;
    return status_;
  }
  Result<int> wait(Clock::duration limit) {
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    ScopedCancel end(cancel);
    return wait(ctx);
  }

  void signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
  }

  // Sends `sig` (waking a stopped child so that it can act on it); after `grace` without an
  // exit, SIGKILL. Reaped either way; the wait status.
  int stop(int sig = SIGTERM, Clock::duration grace = std::chrono::seconds(5)) {
    if (pid_ <= 0 || reaped_) return status_;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, sig);
    if (sig != SIGKILL) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
      int r;
      do {
        r = ::poll(&p, 1, ms);
      } while (r < 0 && errno == EINTR);
      if (r == 0) ::kill(pid_, SIGKILL);
    }
    reap(0);
    return status_;
  }

 private:
  struct Pipe {
    Fd fd;
    std::string buf;
  };

  Child() = default;

  static std::vector<std::string> environment(const Spawn& s) {
    std::vector<std::string> env;
    if (!s.cleanEnv) {
      for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        if (!s.env.count(std::string(kv.substr(0, kv.find('='))))) env.emplace_back(kv);
      }
    }
    for (const auto& [name, value] : s.env) {
      if (value) env.push_back(name + "=" + *value);
    }
    return env;
  }

  static void drain(Pipe& p) {
    char buf[65536];
    ssize_t n;
    do {
      n = ::read(p.fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      p.fd.reset();
      return;
    }
    p.buf.append(buf, static_cast<size_t>(n));
  }

  void reap(int flags) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return;
    reaped_ = true;
    status_ = status;
  }

  pid_t pid_ = -1;
  Fd pidfd_;
  bool reaped_ = false;
  int status_ = -1;
  int stopSignal_ = SIGTERM;
  std::map<int, Pipe> pipes_;
};

// What a program run to its end left: its wait status (-1 when it was still running at the
// deadline and was killed) and what it wrote on the pipes it was given.
struct Ran {
  int status = -1;
  bool killed = false;
  std::string out, err;
  std::string startError;  // why it could not start; empty when it ran
};

// Runs a program to its end, its standard output and error collected when `s` puts them on
// pipes; killed at the deadline.
inline Ran run(const Spawn& s, Clock::duration limit) {
  Ran r;
  Result<std::unique_ptr<Child>> c = Child::start(s);
  if (!c.ok()) {
    r.startError = c.error().text();
    return r;
  }
  Child& child = **c;
  child.closePipe(0);
  Result<int> status = child.wait(limit);
  if (status.ok()) {
    r.status = *status;
  } else {
    r.killed = true;
    r.status = child.stop(SIGKILL);
  }
  r.out = std::move(child.output(1));
  r.err = std::move(child.output(2));
  return r;
}

}  // namespace qel::testing
