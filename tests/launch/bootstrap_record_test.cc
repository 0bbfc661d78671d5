// The launch record the parent sends: every way it can be wrong ends the helper with one fatal
// line, and whatever follows a good record is ignored until the transport ends.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "helper_process.h"

namespace qel::launch_test {
namespace {

// One launch record the helper must refuse; each row runs once on stdio and once with the socket
// path passed as a separate argument.
struct BadRecord {
  const char* name;
  std::string input;
  bool endTransport;  // end of stream right after the input
  std::string want;   // the fatal stderr line
  bool exact = true;  // false: `want` is the line's prefix; the decoder words the rest
};

// Lets gtest name a failing parameter by its row name instead of printing the struct's bytes.
void PrintTo(const BadRecord& c, std::ostream* os) {
  *os << c.name;
}

// Records that parse but break a rule all get this one line, so a row cannot tell which rule
// fired, only that validation refused it.
const std::string kInvalid = "qel-computer: bootstrap: invalid helper launch bootstrap\n";

// The 31 and 33 byte secrets bracket the 32 bytes that the EmptySessionId row accepts for its
// secret. The rows with exact false pin only the prefix. Rows that end the transport split two
// ways: nothing but whitespace before the end gives EOF, while a value cut off mid-string or
// mid-object gives unexpected EOF.
const BadRecord kBadRecords[] = {
    {"SecretOf31Bytes", recordJSON(Bytes(31, 7), "s", 1), false, kInvalid},
    {"SecretOf33Bytes", recordJSON(Bytes(33, 7), "s", 1), false, kInvalid},
    {"EmptySecret", recordJSON(Bytes(), "s", 1), false, kInvalid},
    {"EmptySessionId", recordJSON(Bytes(32, 7), "", 1), false, kInvalid},
    {"GenerationZero", recordJSON(Bytes(32, 7), "s", 0), false, kInvalid},
    {"EmptyObject", "{}", false, kInvalid},
    {"SecretNotBase64", R"({"secret":"QUJD*EFG","session_id":"s","generation":1})", false,
     "qel-computer: bootstrap: illegal base64 data at input byte 4\n"},
    {"MalformedJson", R"({"secret" "x"})", false, "qel-computer: bootstrap: ", false},
    {"NotAnObject", "[1,2,3]", false, "qel-computer: bootstrap: ", false},
    {"EndBeforeRecord", "", true, "qel-computer: bootstrap: EOF\n"},
    {"EndAfterWhitespace", " \n\t\r\n", true, "qel-computer: bootstrap: EOF\n"},
    {"EndInsideString", R"({"secret":"QU)", true, "qel-computer: bootstrap: unexpected EOF\n"},
    {"EndInsideObject", R"({"generation":12)", true, "qel-computer: bootstrap: unexpected EOF\n"},
};

class BadLaunchRecordTest : public LaunchTest,
                            public ::testing::WithParamInterface<std::tuple<Via, BadRecord>> {};

TEST_P(BadLaunchRecordTest, ExitsOneWithOneFatalLine) {
  const auto& [via, c] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(via));
  ASSERT_NO_FATAL_FAILURE(readAnnouncement());
  // An empty input sends nothing, so EndBeforeRecord closes a transport that never carried a byte
  // after the announcement.
  if (!c.input.empty()) {
    ASSERT_NO_FATAL_FAILURE(send(c.input));
  }
  // Rows that keep the transport open prove the helper fails on the bytes alone rather than
  // waiting for more input.
  if (c.endTransport) CloseTransport();
  ASSERT_NO_FATAL_FAILURE(expectExit(1));

  std::string fatal;
  ASSERT_NO_FATAL_FAILURE(takeFatalLine(&fatal));
  if (c.exact) {
    EXPECT_EQ(fatal, c.want);
  } else {
    EXPECT_TRUE(fatal.starts_with(c.want)) << fatal;
    // Longer than the prefix plus its line feed means the decoder appended some wording of its
    // own.
    EXPECT_GT(fatal.size(), c.want.size() + 1) << "no error text: " << fatal;
    EXPECT_TRUE(fatal.ends_with("\n"));
  }
  // The refusal goes to stderr only: stdout holds just the announcement on stdio and nothing on
  // the socket transport.
  expectStdoutIsAnnouncementOnly();
}

INSTANTIATE_TEST_SUITE_P(Table, BadLaunchRecordTest,
                         ::testing::Combine(::testing::Values(Via::kStdio, Via::kSocketSeparate),
                                            ::testing::ValuesIn(kBadRecords)),
                         [](const auto& tp) {
                           // Yields names such as Stdio_EmptySecret or
                           // SocketSeparateArg_GenerationZero.
                           return viaName(std::get<0>(tp.param)) + "_" + std::get<1>(tp.param).name;
                         });

// Bytes written right after a valid record on the same transport, which a serving helper must
// ignore.
struct Extra {
  const char* name;
  std::string bytes;
};

void PrintTo(const Extra& e, std::ostream* os) {
  *os << e.name;
}

// SecondRecord is well formed but carries another session and generation, and UnterminatedValue
// never completes; neither may replace the first record or stop the helper.
const Extra kExtras[] = {
    {"TrailingNewline", "\n"},
    {"Whitespace", " \t\r\n  \n"},
    {"FurtherText", "\nfurther text that is not JSON at all\n"},
    {"SecondRecord", "\n" + recordJSON(Bytes(32, 9), "other-session", 2) + "\n"},
    {"UnterminatedValue", R"({"secret":)"},
};

class ExtraBytesTest : public LaunchTest,
                       public ::testing::WithParamInterface<std::tuple<Via, Extra>> {};

TEST_P(ExtraBytesTest, ServesUntilTheTransportEnds) {
  const auto& [via, extra] = GetParam();
  // The record and the extra bytes leave in one write, so the helper may read both together.
  ASSERT_NO_FATAL_FAILURE(Bootstrap(via, extra.bytes));
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());

  // More than any pipe or socket buffer holds: the write completes only because the serving
  // helper keeps reading and discarding.
  ASSERT_NO_FATAL_FAILURE(send(extra.bytes + std::string(1 << 20, 'x') + extra.bytes));
  // Reuses conn_ from the first call: the connection outlived the flood of discarded bytes.
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  EXPECT_TRUE(fileExists(endpoint_));

  // Ending the transport is the only stop signal here: the helper exits 0 and removes its private
  // socket.
  CloseTransport();
  ASSERT_NO_FATAL_FAILURE(expectExit(0));
  EXPECT_FALSE(fileExists(endpoint_));
  // A clean exit writes no line with the fatal prefix.
  EXPECT_TRUE(linesStartingWith(proc_.err(), "qel-computer: ").empty()) << proc_.err();
  expectExactAnnouncement();
  expectStdoutIsAnnouncementOnly();
}

INSTANTIATE_TEST_SUITE_P(Table, ExtraBytesTest,
                         ::testing::Combine(::testing::Values(Via::kStdio, Via::kSocketSeparate),
                                            ::testing::ValuesIn(kExtras)),
                         [](const auto& tp) {
                           return viaName(std::get<0>(tp.param)) + "_" + std::get<1>(tp.param).name;
                         });

class RecordFramingTest : public LaunchTest, public ::testing::WithParamInterface<Via> {};

// No line framing: white space before the record is skipped and the record may arrive in
// pieces.
TEST_P(RecordFramingTest, RecordInPiecesAfterWhitespace) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  ASSERT_NO_FATAL_FAILURE(readAnnouncement());
  // Halving splits the record mid-value, e.g. a 100-byte record goes as bytes 0 to 49 and then 50
  // to 99, after a separate whitespace write.
  const std::string record = recordJSON(id_.secret, id_.sessionID, id_.generation);
  ASSERT_NO_FATAL_FAILURE(send(" \n\t\r\n"));
  ASSERT_NO_FATAL_FAILURE(send(record.substr(0, record.size() / 2)));
  ASSERT_NO_FATAL_FAILURE(send(record.substr(record.size() / 2)));
  ASSERT_NO_FATAL_FAILURE(authenticateAndCall());
  CloseTransport();
  ASSERT_NO_FATAL_FAILURE(expectExit(0));
  EXPECT_FALSE(fileExists(endpoint_));
}

INSTANTIATE_TEST_SUITE_P(Transports, RecordFramingTest,
                         ::testing::Values(Via::kStdio, Via::kSocketSeparate),
                         [](const auto& tp) { return viaName(tp.param); });

// The helper gets a stdout pipe whose read end is already closed, so its announcement write fails;
// it must report broken pipe in one fatal line and exit 1 rather than die by a signal.
TEST_F(LaunchTest, UnreadStdoutFailsTheAnnouncement) {
  HelperProcess::Options options;
  options.stdoutUnread = true;
  ASSERT_NO_FATAL_FAILURE(Start(Via::kStdio, options));
  ASSERT_NO_FATAL_FAILURE(expectExit(1));
  std::string fatal;
  ASSERT_NO_FATAL_FAILURE(takeFatalLine(&fatal));
  EXPECT_TRUE(fatal.starts_with("qel-computer: announce bootstrap: ")) << fatal;
  EXPECT_NE(fatal.find("broken pipe"), std::string::npos) << fatal;
}

}  // namespace
}  // namespace qel::launch_test
