#include "foundation/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qel {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error sys_error(std::string_view op, int err) {
  return Error::make(std::string(op) + ": " + errno_text(err));
}

namespace {

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<Fd> dial_unix(const std::string& path) {
  std::string op = "dial unix " + path;
  sockaddr_un addr;
  if (!make_address(path, addr)) return sys_error(op + ": connect", EINVAL);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sys_error(op + ": socket", errno);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return sys_error(op + ": connect", errno);
  return fd;
}

Result<Fd> listen_unix(const std::string& path) {
  std::string op = "listen unix " + path;
  sockaddr_un addr;
  if (!make_address(path, addr)) return sys_error(op + ": bind", EINVAL);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sys_error(op + ": socket", errno);
  // Linux creates the socket file with the socket inode's mode (less the umask), so narrowing
  // it before bind leaves no window in which the file is open to others.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) < 0) return sys_error(op + ": fchmod", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return sys_error(op + ": bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) < 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sys_error(op + ": listen", err);
  }
  return fd;
}

Error wait_ready(const Context& ctx, int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    if (Error e = ctx.err()) return e;
    int r = ::poll(p, 2, ctx.poll_timeout_ms());
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys_error("poll", errno);
    }
    if (p[0].revents != 0) return Error();
  }
}

Result<size_t> read_some(const Context& ctx, int fd, char* buf, size_t cap) {
  for (;;) {
    if (Error e = wait_ready(ctx, fd, POLLIN)) return e;
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return sys_error("read", errno);
  }
}

Error write_all(const Context& ctx, int fd, std::string_view data) {
  struct stat st;
  bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (!data.empty()) {
    if (Error e = wait_ready(ctx, fd, POLLOUT)) return e;
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sys_error("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace qel
