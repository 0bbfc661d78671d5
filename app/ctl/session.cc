#include "ctl/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "contract/codec.h"
#include "contract/records.h"
#include "ctl/exit_status.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/json.h"
#include "foundation/net.h"

namespace qel::ctl {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(20);

int fail(std::string_view what, const Error& e) {
  std::cerr << "qel-computer-ctl: " << what << ": " << e.text() << "\n";
  return kExitFailed;
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after boot; 0 when
// there is no such process.
uint64_t startTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after it cannot.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 22) return std::strtoull(f.c_str(), nullptr, 10);
  }
  return 0;
}

std::string runtimeDir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* dir = std::getenv(name);
    if (dir != nullptr && *dir != '\0' && std::filesystem::is_directory(dir)) return dir;
  }
  return "/tmp";
}

// Creates the launch file empty, owner-only, refusing one that exists (or a link planted in its
// place), before any secret is written.
Result<Fd> createLaunchFile(std::string& path) {
  int fd;
  if (path.empty()) {
    std::string tmpl = runtimeDir() + "/qel-computer-session-XXXXXX.json";
    fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
    if (fd >= 0) path = tmpl;
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      return Error::make("create " + path +
                         ": file exists (stop the helper it belongs to, or remove it)");
    }
    return sysError("create " + (path.empty() ? runtimeDir() : path), err);
  }
  Fd file(fd);
  if (::fchmod(file.get(), 0600) < 0) return sysError("chmod " + path, errno);
  return file;
}

// The keeper: launches the helper, reports on `status`, then holds the helper's launch
// transport until SIGTERM, SIGINT or SIGHUP, and closes it so the helper stops in order.
[[noreturn]] void keep(const StartOptions& options, const client::Identity& id, Fd status) {
  ::setsid();
  // Whatever descriptors the caller left open (the pipe of a shell's command substitution, say)
  // are not held for the helper's lifetime: only the status pipe survives, as descriptor 3.
  int st = status.release();
  if (st != 3) {
    ::dup3(st, 3, O_CLOEXEC);
    ::close(st);
  }
  ::close_range(4, ~0U, 0);
  status = Fd(3);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
  Fd sigfd(::signalfd(-1, &sigs, SFD_CLOEXEC));
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
  }
  // Holding no directory open keeps the keeper from pinning a mount.
  if (::chdir("/") < 0) {
    // Not worth failing over.
  }

  client::Helper::Options opts;
  opts.binary = options.helper;
  opts.stderrPath = options.helperLog.empty() ? "/dev/null" : options.helperLog;
  opts.identity = id;
  Result<std::unique_ptr<client::Helper>> h = client::Helper::Launch(opts);
  json::Value report = json::Value::object();
  if (!h.ok()) {
    report.members.push_back({"error", json::Value::string(h.error().text())});
  } else {
    report.members.push_back({"endpoint", json::Value::string((*h)->endpoint())});
    report.members.push_back({"helper_pid", json::Value::number(std::to_string((*h)->pid()))});
  }
  (void)writeAll(Context::background(), status.get(), json::toString(report));
  status.reset();
  if (!h.ok() || !sigfd.valid()) ::_exit(1);

  pollfd p[2] = {{sigfd.get(), POLLIN, 0}, {(*h)->exitFd(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  // Either way the lifeline closes; a helper that has already gone is simply reaped.
  Result<int> exit = (*h)->CloseTransport(std::chrono::seconds(10));
  ::_exit(exit.ok() ? *exit : 1);
}

std::string shellQuote(const std::string& s) {
  if (s.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:@") ==
      std::string::npos) {
    return s;
  }
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int Start(const StartOptions& options) {
  Result<Bytes> session = randomBytes(8);
  if (!session.ok()) return fail("start", session.error());
  Result<client::Identity> id = client::Identity::Generate("ctl-" + hexEncode(*session), 1);
  if (!id.ok()) return fail("start", id.error());
  std::string path = options.file;
  Result<Fd> file = createLaunchFile(path);
  if (!file.ok()) return fail("start", file.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    ::unlink(path.c_str());
    return fail("start", sysError("pipe", errno));
  }
  Fd statusIn(fds[0]), statusOut(fds[1]);
  std::cout.flush();
  std::cerr.flush();
  pid_t keeper = ::fork();
  if (keeper < 0) {
    ::unlink(path.c_str());
    return fail("start", sysError("fork", errno));
  }
  if (keeper == 0) {
    statusIn.reset();
    file->reset();
    keep(options, *id, std::move(statusOut));
  }
  statusOut.reset();

  auto [ctx, cancel] = withTimeout(Context::background(), kStartTimeout);
  ScopedCancel done(cancel);
  std::string report;
  char buf[1024];
  Error readError;
  for (;;) {
    Result<size_t> n = readSome(ctx, statusIn.get(), buf, sizeof buf);
    if (!n.ok()) {
      readError = n.error();
      break;
    }
    if (*n == 0) break;
    report.append(buf, *n);
  }
  Result<json::Value> v = json::parseFirst(report);
  const json::Value* endpoint = v.ok() ? v->find("endpoint") : nullptr;
  if (readError || endpoint == nullptr) {
    ::kill(keeper, SIGTERM);
    ::waitpid(keeper, nullptr, 0);
    ::unlink(path.c_str());
    const json::Value* why = v.ok() ? v->find("error") : nullptr;
    Error e = readError        ? Error::wrap("wait for the helper", readError)
              : why != nullptr ? Error::make(why->text)
                               : Error::make("the keeper ended before the helper announced");
    return fail("start", e);
  }

  json::Value rec = json::Value::object();
  rec.members.push_back({"secret", json::Value::string(base64Encode(id->secret))});
  rec.members.push_back({"session_id", json::Value::string(id->sessionID)});
  rec.members.push_back({"generation", json::Value::number(std::to_string(id->generation))});
  rec.members.push_back({"endpoint", json::Value::string(endpoint->text)});
  rec.members.push_back({"keeper_pid", json::Value::number(std::to_string(keeper))});
  rec.members.push_back({"keeper_start", json::Value::number(std::to_string(startTime(keeper)))});
  const json::Value* helperPid = v->find("helper_pid");
  if (helperPid != nullptr) rec.members.push_back({"helper_pid", *helperPid});
  if (Error e = writeAll(Context::background(), file->get(), json::toString(rec) + "\n")) {
    ::kill(keeper, SIGTERM);
    ::unlink(path.c_str());
    return fail("start", Error::wrap("write " + path, e));
  }
  file->reset();

  std::string q = shellQuote(path);
  std::cout << "helper started: pid " << (helperPid != nullptr ? helperPid->text : "?")
            << ", listening at " << endpoint->text << "\n"
            << "launch record: " << path << " (mode 600; it holds the shared secret)\n"
            << "attach:  qel-computer-ctl --identity-file " << q << " capabilities\n"
            << "stop:    qel-computer-ctl --identity-file " << q << " stop\n";
  return kExitOk;
}

int Stop(const std::string& path) {
  Result<client::LaunchFile> f = client::ReadLaunchFile(path);
  if (!f.ok()) return fail("stop", f.error());
  if (f->keeperPid <= 0 || f->keeperStart == 0) {
    return fail("stop", Error::make(path + " was not written by qel-computer-ctl start"));
  }
  // A pidfd pins the process, so the start time checked after opening it is that of the
  // process that will get the signal.
  Fd keeper(static_cast<int>(::syscall(SYS_pidfd_open, f->keeperPid, 0)));
  if (!keeper.valid() || startTime(f->keeperPid) != f->keeperStart) {
    ::unlink(path.c_str());
    return fail("stop", Error::make("the helper of " + path +
                                    " is no longer running; the launch file is removed"));
  }
  if (::syscall(SYS_pidfd_send_signal, keeper.get(), SIGTERM, nullptr, 0) < 0) {
    return fail("stop", sysError("signal the keeper", errno));
  }
  auto [ctx, cancel] = withTimeout(Context::background(), kStopTimeout);
  ScopedCancel done(cancel);
  if (Error e = waitReady(ctx, keeper.get(), POLLIN)) {
    return fail("stop", Error::make("the helper did not stop within 20 seconds"));
  }
  ::unlink(path.c_str());
  bool socketLeft = !f->endpoint.empty() && std::filesystem::exists(f->endpoint);
  std::cout << "helper stopped; " << (socketLeft ? "socket file left behind: " : "socket removed: ")
            << f->endpoint << "; launch record removed: " << path << "\n";
  return socketLeft ? kExitFailed : kExitOk;
}

}  // namespace qel::ctl
