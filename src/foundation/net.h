// Unix-domain stream sockets and cancellable reads and writes on descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/context.h"
#include "foundation/error.h"

namespace qel {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The operating system's text for an errno value, as Go prints it ("connection refused").
std::string errnoText(int err);
// "<op>: <errno text>", the way a failed system call is reported.
Error sysError(std::string_view op, int err);

// Connects to the unix stream socket at `path` ("dial unix PATH: connect: ..." on failure),
// waiting at most as long as the context allows. With `abstract`, the path names a socket in
// Linux's abstract namespace (shown as "@PATH").
Result<Fd> dialUnix(const std::string& path, const Context& ctx = Context::background(),
                    bool abstract = false);

// Binds and listens at `path`. The socket's mode is owner-only before the file appears, so
// nobody else can connect in the moment between bind and chmod.
Result<Fd> listenUnix(const std::string& path);

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or the context ends; the context's
// error in the latter case.
Error waitReady(const Context& ctx, int fd, short events);

// Reads what is available, at most `cap` bytes, waiting as long as the context allows; 0 at end
// of stream.
Result<size_t> readSome(const Context& ctx, int fd, char* buf, size_t cap);

// Writes all of `data`, waiting as long as the context allows. Never raises SIGPIPE.
Error writeAll(const Context& ctx, int fd, std::string_view data);
// Writes `first` and then `second`, in one call where they fit.
Error writeAll(const Context& ctx, int fd, std::string_view first, std::string_view second);

}  // namespace qel
