/*
 * Unix-domain socket helpers: an owning descriptor, errno turned into error text, dialing and
 * listening on socket paths, and reads and writes bounded by a Context. Every wait goes through
 * waitReady, which polls the descriptor together with the context's descriptor and rechecks the
 * context's error on each wake, so a cancelled or expired context ends a blocked read or write.
 */
#include "foundation/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace qel {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // strerror's text gets a lowercase first letter so it reads well after "op: ". For example, "No
  // such file or directory" becomes "no such file or directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error sysError(std::string_view op, int err) {
  return Error::make(std::string(op) + ": " + errnoText(err));
}

namespace {

bool make_address(const std::string& path, sockaddr_un& addr, socklen_t& len,
                  bool abstract = false) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  // With Linux's 108-byte sun_path, this allows file paths up to 107 bytes and abstract names up
  // to 106. The memset has already zeroed the leading byte that marks an abstract name.
  if (path.empty() || off + path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + off, path.data(), path.size());
  // An abstract name is exactly as long as given; a file path is NUL-terminated.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() +
                               (abstract ? 0 : 1));
  return true;
}

}  // namespace

Result<Fd> dialUnix(const std::string& path, const Context& ctx, bool abstract) {
  std::string op = "dial unix " + (abstract ? "@" + path : path);
  sockaddr_un addr;
  socklen_t len;
  if (!make_address(path, addr, len, abstract)) return sysError(op + ": connect", EINVAL);
  if (Error e = ctx.err()) return Error::wrap(op, e);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sysError(op + ": socket", errno);
  // A unix connect waits only while the listener's backlog is full; SO_SNDTIMEO bounds that.
  int ms = ctx.pollTimeoutMs();
  if (ms >= 0) {
    // Splits milliseconds into a timeval: 1500 becomes 1 second and 500000 microseconds. A zero
    // timeval would mean no timeout, so 0 ms becomes 1 microsecond instead.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (ms == 0) tv.tv_usec = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  } while (r < 0 && errno == EINTR);
  // A connect that runs into the send timeout fails with EAGAIN, which is reported as ETIMEDOUT.
  if (r < 0) return sysError(op + ": connect", errno == EAGAIN ? ETIMEDOUT : errno);
  if (ms >= 0) {
    // Clears the timeout so later sends on the returned socket are not bounded by the dial's
    // context.
    timeval none{0, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return fd;
}

Result<Fd> listenUnix(const std::string& path) {
  std::string op = "listen unix " + path;
  sockaddr_un addr;
  socklen_t len;
  if (!make_address(path, addr, len)) return sysError(op + ": bind", EINVAL);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sysError(op + ": socket", errno);
  // Linux creates the socket file with the socket inode's mode (less the umask), so narrowing
  // it before bind leaves no window in which the file is open to others.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) < 0) return sysError(op + ": fchmod", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    return sysError(op + ": bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) < 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sysError(op + ": listen", err);
  }
  return fd;
}

Error waitReady(const Context& ctx, int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    if (Error e = ctx.err()) return e;
    int r = ::poll(p, 2, ctx.pollTimeoutMs());
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    // Any event on fd, error or hang-up included, ends the wait, and the read or write that
    // follows reports it. Wakes from the context's descriptor, or a poll timeout, loop back to
    // ctx.err().
    if (p[0].revents != 0) return Error();
  }
}

Result<size_t> readSome(const Context& ctx, int fd, char* buf, size_t cap) {
  for (;;) {
    if (Error e = waitReady(ctx, fd, POLLIN)) return e;
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    // EAGAIN goes back to polling rather than failing, so non-blocking descriptors work too.
    if (errno == EINTR || errno == EAGAIN) continue;
    return sysError("read", errno);
  }
}

Error writeAll(const Context& ctx, int fd, std::string_view data) {
  return writeAll(ctx, fd, data, std::string_view());
}

Error writeAll(const Context& ctx, int fd, std::string_view first, std::string_view second) {
  struct stat st;
  bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  for (;;) {
    // Moves the second buffer up once the first is spent, so v[0] is never empty.
    if (first.empty()) std::swap(first, second);
    if (first.empty()) return Error();
    if (Error e = waitReady(ctx, fd, POLLOUT)) return e;
    iovec v[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
    int count = second.empty() ? 1 : 2;
    ssize_t n;
    if (socket) {
      // MSG_DONTWAIT: a send larger than the free buffer space comes back partial instead of
      // blocking past the context.
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = static_cast<size_t>(count);
      // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error rather than a SIGPIPE.
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      n = ::writev(fd, v, count);
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysError("write", errno);
    }
    // Splits the bytes written across both buffers. With 10 and 20 bytes pending and n = 15, the
    // first buffer is emptied and 5 bytes come off the second.
    size_t done = static_cast<size_t>(n), fromFirst = std::min(done, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(done - fromFirst);
  }
}

}  // namespace qel
