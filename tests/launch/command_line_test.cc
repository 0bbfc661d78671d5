// The command line: the help answer, refused command lines, and a launch socket that nobody
// listens on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper_process.h"

namespace qel::launch_test {
namespace {

// With TMPDIR set to dir_, the empty socket check shows --help answers before any private socket
// is created.
TEST_F(LaunchTest, HelpDescribesTheOption) {
  HelperProcess::Options options;
  options.args = {"--help"};
  ASSERT_NO_FATAL_FAILURE(Start(Via::kStdio, options));
  ASSERT_NO_FATAL_FAILURE(expectExit(0));
  EXPECT_NE(proc_.out().find("qel-computer"), std::string::npos) << proc_.out();
  EXPECT_NE(proc_.out().find("Qel desktop helper"), std::string::npos) << proc_.out();
  EXPECT_NE(proc_.out().find("--qel-bootstrap-socket"), std::string::npos) << proc_.out();
  EXPECT_NE(proc_.out().find("private Qel bootstrap socket"), std::string::npos) << proc_.out();
  EXPECT_TRUE(socketFilesIn(dir_).empty());
}

struct BadCommandLine {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const BadCommandLine& c, std::ostream* os) {
  *os << c.name;
}

// MissingValue gives the option as the last argument, with no path after it.
const BadCommandLine kBadCommandLines[] = {
    {"UnknownOption", {"--bogus"}},
    {"UnknownShortOption", {"-q", "x"}},
    {"StrayArgument", {"stray"}},
    {"MissingValue", {"--qel-bootstrap-socket"}},
    // Parsing comes first: the named socket is never dialled.
    {"StrayAfterOption", {"--qel-bootstrap-socket=/nonexistent/parent.sock", "stray"}},
};

class BadCommandLineTest : public LaunchTest,
                           public ::testing::WithParamInterface<BadCommandLine> {};

// A status below 128 means the helper exited by itself; statusText reads 128 + n as signal n.
TEST_P(BadCommandLineTest, ExitsNonZeroBeforeListening) {
  HelperProcess::Options options;
  options.args = GetParam().args;
  ASSERT_NO_FATAL_FAILURE(Start(Via::kStdio, options));
  Result<int> status = proc_.Wait();
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_NE(*status, 0);
  EXPECT_LT(*status, 128) << "killed: " << statusText(*status);
  EXPECT_FALSE(proc_.err().empty());
  // Neither a dial attempt on stderr nor an endpoint on stdout: the helper stopped at parsing,
  // before any transport or announcement.
  EXPECT_EQ(proc_.err().find("launch transport"), std::string::npos) << proc_.err();
  EXPECT_EQ(proc_.out().find("endpoint"), std::string::npos) << proc_.out();
  EXPECT_TRUE(socketFilesIn(dir_).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadCommandLineTest, ::testing::ValuesIn(kBadCommandLines),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A --qel-bootstrap-socket path that cannot be connected to, with the errno the helper should
// report.
struct DialFailure {
  const char* name;
  bool staleSocket;  // a socket file is left at the path, with no listener behind it
  bool joined;       // --qel-bootstrap-socket=PATH rather than two arguments
  int errnoValue;
};

void PrintTo(const DialFailure& c, std::ostream* os) {
  *os << c.name;
}

// A missing file yields ENOENT and a file without a listener ECONNREFUSED, each in both spellings
// of the option.
const DialFailure kDialFailures[] = {
    {"NoFile", false, false, ENOENT},
    {"NoFileJoinedArg", false, true, ENOENT},
    {"StaleSocket", true, false, ECONNREFUSED},
    {"StaleSocketJoinedArg", true, true, ECONNREFUSED},
};

class DialFailureTest : public LaunchTest, public ::testing::WithParamInterface<DialFailure> {};

TEST_P(DialFailureTest, IsFatal) {
  const DialFailure& c = GetParam();
  const std::string path = dir_ + "/parent.sock";
  if (c.staleSocket) {
    Result<Fd> listener = listenUnix(path);
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    // Closing the listener leaves its file behind, refusing connections.
  }
  HelperProcess::Options options;
  options.args = c.joined ? std::vector<std::string>{"--qel-bootstrap-socket=" + path}
                          : std::vector<std::string>{"--qel-bootstrap-socket", path};
  ASSERT_NO_FATAL_FAILURE(Start(Via::kStdio, options));
  ASSERT_NO_FATAL_FAILURE(expectExit(1));

  // With dir_ as /tmp/qel-launch-test-abc123 this is "qel-computer: launch transport: dial unix
  // /tmp/qel-launch-test-abc123/parent.sock: connect: ", followed by the errno text and a line
  // feed.
  const std::string prefix = "qel-computer: launch transport: dial unix " + path + ": connect: ";
  std::string fatal;
  ASSERT_NO_FATAL_FAILURE(takeFatalLine(&fatal));
  // Checked before the exact match, so a failure shows whether the prefix itself or only the errno
  // text differs.
  EXPECT_TRUE(fatal.starts_with(prefix)) << fatal;
  EXPECT_EQ(fatal, prefix + errnoText(c.errnoValue) + "\n");
  EXPECT_EQ(proc_.out(), "");
  // parent.sock lacks the qel-computer- prefix, so only a socket the helper made itself would be
  // counted.
  EXPECT_TRUE(socketFilesIn(dir_).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DialFailureTest, ::testing::ValuesIn(kDialFailures),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace qel::launch_test
