// Screenshots through the portal: the request, then the file it names, read and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/format.h"
#include "foundation/net.h"
#include "linux/portal/client.h"

namespace qel::portal {

namespace {

// The whole file. Only a regular file is read: anything else at that path (a pipe, a device)
// could keep the request waiting for ever.
Result<Bytes> readRegularFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return sysError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::make(path + " is not a regular file");
  Bytes data;
  data.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read " + path, errno);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

}  // namespace

Result<Bytes> PortalClient::CaptureScreenshot(const Context& ctx) {
  if (!interfaces().first) return errPortalUnavailable();
  Result<Results> results = request(ctx, [&](const std::string& token) -> Result<std::string> {
    return requestPathOf(
        callPortal(ctx, kScreenshotInterface, "Screenshot",
                   {dbus::Value::string(""),
                    dbus::Value::vardict({{"handle_token", dbus::Value::string(token)},
                                          {"interactive", dbus::Value::boolean(false)}})}));
  });
  if (!results.ok()) return results.error();
  Result<std::string> uri = portalString(*results, "uri");
  if (!uri.ok()) return uri.error();
  std::string path = fileURIPath(*uri);
  Result<Bytes> data = readRegularFile(path);
  if (!data.ok()) return fmt::errorf("read the portal screenshot %s: %w", {path, data.error()});
  ::unlink(path.c_str());
  return data;
}

}  // namespace qel::portal
