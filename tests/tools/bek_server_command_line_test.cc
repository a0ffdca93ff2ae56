/*
 * Checks ParseCommandLine with one test for defaults and accepted options and one table of refused
 * arguments with their exact messages. Values may be given as "--port=8080" or as two arguments,
 * and both forms are exercised. On failure the parser must return false, set the error text and
 * leave the caller's CommandLine alone. The number ranges are part of the messages, so changing a
 * limit means changing these strings too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bek-server/command_line.h"

namespace bek::server {
namespace {

TEST(BekServerCommandLineTest, DefaultsAndEveryOption) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({}, &line, &error)) << error;
  EXPECT_EQ(line.host, "127.0.0.1");
  EXPECT_EQ(line.port, 0);
  EXPECT_EQ(line.latency_ms, 0);
  EXPECT_EQ(line.async_delay_ms, 6000);
  EXPECT_EQ(line.expiry_minutes, 10);
  EXPECT_EQ(line.data_file, "");
  EXPECT_FALSE(line.quiet);
  EXPECT_FALSE(line.help);

  // The same object is parsed into again, and each value given here differs from its default
  // above, so an option that was ignored would show.
  ASSERT_TRUE(
      ParseCommandLine({"--host", "127.0.0.2", "--port=8080", "--latency", "25",
                        "--async-delay=0", "--expiry-minutes", "0", "--data",
                        "x.txt", "--quiet", "--help"},
                       &line, &error))
      << error;
  EXPECT_EQ(line.host, "127.0.0.2");
  EXPECT_EQ(line.port, 8080);
  EXPECT_EQ(line.latency_ms, 25);
  EXPECT_EQ(line.async_delay_ms, 0);
  EXPECT_EQ(line.expiry_minutes, 0);
  EXPECT_EQ(line.data_file, "x.txt");
  EXPECT_TRUE(line.quiet);
  EXPECT_TRUE(line.help);
}

TEST(BekServerCommandLineTest, BadArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"port"}, "unknown option 'port'"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "65536"},
       "--port needs a number from 0 to 65535, not '65536'"},
      {{"--port", "-1"}, "--port needs a number from 0 to 65535, not '-1'"},
      {{"--port=8o"}, "--port needs a number from 0 to 65535, not '8o'"},
      {{"--port="}, "--port needs a number from 0 to 65535, not ''"},
      {{"--latency", "99999999999"},
       "--latency needs a number from 0 to 600000, not '99999999999'"},
      {{"--async-delay", " 5"},
       "--async-delay needs a number from 0 to 3600000, not ' 5'"},
      {{"--expiry-minutes", "x"},
       "--expiry-minutes needs a number from 0 to 5256000, not 'x'"},
      {{"--data"}, "--data needs a value"},
      {{"--host="}, "--host needs a non-empty value"},
      {{"--quiet=1"}, "--quiet takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CommandLine line;
    // 1234 is not the default port, so a parser that reset the caller's object before it failed
    // would be caught by the last check.
    line.port = 1234;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.args, &line, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(line.port, 1234);
  }
}

}  // namespace
}  // namespace bek::server
