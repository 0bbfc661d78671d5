// Where the private socket is created, with which mode, and what happens when it cannot be.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "helper_process.h"

namespace qel::launch_test {
namespace {

struct TmpdirForm {
  const char* name;
  // TMPDIR for the helper, given the test's directory; nullopt leaves it unset.
  std::function<std::optional<std::string>(const std::string& dir)> tmpdir;
  // The directory the socket must be in.
  std::function<std::string(const std::string& dir)> wantDir;
};

std::string doubleEverySlash(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("//") : std::string(1, c);
  return out;
}

const TmpdirForm kForms[] = {
    {"Unset", [](const std::string&) { return std::nullopt; },
     [](const std::string&) { return std::string("/tmp"); }},
    {"Empty", [](const std::string&) { return std::string(); },
     [](const std::string&) { return std::string("/tmp"); }},
    {"Plain", [](const std::string& dir) { return dir; },
     [](const std::string& dir) { return dir; }},
    {"TrailingSlash", [](const std::string& dir) { return dir + "/"; },
     [](const std::string& dir) { return dir; }},
    {"DoubledSlashes", [](const std::string& dir) { return doubleEverySlash(dir) + "//"; },
     [](const std::string& dir) { return dir; }},
};

void PrintTo(const TmpdirForm& f, std::ostream* os) {
  *os << f.name;
}

class SocketPathTest : public LaunchTest, public ::testing::WithParamInterface<TmpdirForm> {};

TEST_P(SocketPathTest, NamedInTmpdirWithMode0600) {
  const TmpdirForm& form = GetParam();
  HelperProcess::Options options;
  options.tmpdir = form.tmpdir(dir_);
  ASSERT_NO_FATAL_FAILURE(Start(Via::kStdio, options, /*defaultTmpdir=*/false));
  ASSERT_NO_FATAL_FAILURE(readAnnouncement());

  const std::string wantDir = form.wantDir(dir_) + "/";
  ASSERT_TRUE(endpoint_.starts_with(wantDir)) << endpoint_;
  EXPECT_TRUE(isSocketName(endpoint_.substr(wantDir.size()))) << endpoint_;
  // Checked before the launch record is sent: the mode is right from the start.
  ASSERT_NO_FATAL_FAILURE(expectSocketMode0600());

  ASSERT_NO_FATAL_FAILURE(send(recordJSON(id_.secret, id_.sessionID, id_.generation)));
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  CloseTransport();
  ASSERT_NO_FATAL_FAILURE(expectExit(0));
  EXPECT_FALSE(fileExists(endpoint_));
}

INSTANTIATE_TEST_SUITE_P(Table, SocketPathTest, ::testing::ValuesIn(kForms),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(LaunchTest, MissingTmpdirIsFatal) {
  const std::string missing = dir_ + "/missing";
  HelperProcess::Options options;
  options.tmpdir = missing;
  ASSERT_NO_FATAL_FAILURE(Start(Via::kStdio, options));
  ASSERT_NO_FATAL_FAILURE(expectExit(1));

  // The socket name is random, so the line is checked around it.
  const std::string prefix =
      "qel-computer: listen: computer helper: listen unix: listen unix " + missing + "/";
  std::string fatal;
  ASSERT_NO_FATAL_FAILURE(takeFatalLine(&fatal));
  ASSERT_TRUE(fatal.starts_with(prefix)) << fatal;
  const std::string rest = fatal.substr(prefix.size());
  const size_t colon = rest.find(": bind: ");
  ASSERT_NE(colon, std::string::npos) << fatal;
  EXPECT_TRUE(isSocketName(rest.substr(0, colon))) << fatal;
  EXPECT_EQ(rest.substr(colon), ": bind: no such file or directory\n");
  EXPECT_EQ(proc_.out(), "");
}

}  // namespace
}  // namespace qel::launch_test
