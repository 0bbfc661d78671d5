// Serving that ends on its own, not because the parent ended it: the helper says why and exits
// with status 1, like every other fatal error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "helper_process.h"

namespace qel::launch_test {
namespace {

// A duplicate of the helper's listening socket, taken out of the running process; invalid
// when it cannot be found.
Fd helperListener(pid_t pid, const std::string& endpoint) {
  Fd pidfd(pidfdOpen(pid));
  if (!pidfd.valid()) return Fd();
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int n = std::stoi(e.path().filename().string());
    Fd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), n, 0)));
    if (!fd.valid()) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_un addr{};
    socklen_t alen = sizeof addr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &alen) == 0 &&
        addr.sun_family == AF_UNIX && endpoint == addr.sun_path) {
      return fd;
    }
  }
  return Fd();
}

class ServeFailureTest : public LaunchTest, public ::testing::WithParamInterface<Via> {};

TEST_P(ServeFailureTest, AnAcceptErrorEndsTheHelperWithAFatalLine) {
  ASSERT_NO_FATAL_FAILURE(Bootstrap(GetParam()));
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  Fd listener = helperListener(proc_.pid(), endpoint_);
  ASSERT_TRUE(listener.valid()) << "the helper's listening socket: " << std::strerror(errno);
  // A listening socket shut for reading fails every accept with EINVAL: neither a shutdown of
  // the helper nor a shortage that passes.
  ASSERT_EQ(::shutdown(listener.get(), SHUT_RD), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(expectExit(1));
  std::string line;
  ASSERT_NO_FATAL_FAILURE(takeFatalLine(&line));
  EXPECT_EQ(line, "qel-computer: serve: accept unix " + endpoint_ + ": invalid argument\n");
  expectStdoutIsAnnouncementOnly();
}

INSTANTIATE_TEST_SUITE_P(Transports, ServeFailureTest,
                         ::testing::Values(Via::kStdio, Via::kSocketSeparate),
                         [](const auto& tp) { return viaName(tp.param); });

}  // namespace
}  // namespace qel::launch_test
