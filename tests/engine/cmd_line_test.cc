/*
 * Runs command lines through BEKProcessCmdLine and checks that the automation flag is 1 only when
 * a switch name, in whatever letter case, directly follows a slash or dash and ends the line.
 */
#include <gtest/gtest.h>

#include "bekobj/bekobj.h"

namespace {

TEST(CmdLineTest, AutomationFlagFollowsTheSwitchScan) {
  struct Case {
    const char* line;
    int expected;
  } cases[] = {
      {"/Embedding", 1},
      {"-automation", 1},
      {"x -Automation", 1},
      {"--Embedding", 1},
      {"/EMBEDDING", 1},
      {"/x/Automation", 1},
      {"-a -b -Embedding", 1},
      {"/Embedding ", 0},
      {"/Automation /x", 0},
      {"Embedding", 0},
      {"", 0},
      {nullptr, 0},
      {"-", 0},
      {"/Embedding-", 0},
      {"/Embeddin", 0},
      {" /Embedding", 1},
      {"/ Embedding", 0},
      {"/Automation\t", 0},
      {"x-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(null)");
    int unused = 42;
    // Neither possible answer is -7, so a row expecting 0 still fails if the flag is never
    // written.
    int automation = -7;
    EXPECT_EQ(BEKProcessCmdLine(c.line, &unused, &automation), 1);
    EXPECT_EQ(automation, c.expected);
    EXPECT_EQ(unused, 42);
  }
}

TEST(CmdLineTest, AbsentOutPointerIsNotWritten) {
  EXPECT_EQ(BEKProcessCmdLine("/Embedding", nullptr, nullptr), 1);
  EXPECT_EQ(BEKProcessCmdLine(nullptr, nullptr, nullptr), 1);
}

}  // namespace
