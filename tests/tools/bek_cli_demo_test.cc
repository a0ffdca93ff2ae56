// `bek demo` end to end. This is the one test of bek that waits for the
// engine's real 5000 ms poll: the demo's asynchronous query
// is still pending at the first poll and delivered by the second, so it
// takes about ten seconds.
#include <gtest/gtest.h>

#include <string>

#include "bek_cli_process.h"

namespace bek::cli {
namespace {

using testing::ProcessResult;
using testing::RunBek;

TEST(BekCliDemoTest, EveryStepGivesTheExpectedResult) {
  const ProcessResult run = RunBek({"demo"}, std::chrono::seconds(120));
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("!! unexpected"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Done: every step gave the expected result."),
            std::string::npos)
      << run.out;
  for (const char* step :
       {"== 1. Check account A1", "== 2. The same account with a wrong",
        "== 3. A table query", "== 4. The same query again",
        "== 5. A query for NAME and ADDR",
        "== 6. The first query with the "
        "refresh switch",
        "== 7. An asynchronous query",
        "== 8. Another "
        "asynchronous query, cancelled",
        "== 9. The allowed-account set"}) {
    EXPECT_NE(run.out.find(step), std::string::npos) << step;
  }
  // The cache step made no request; the refused account made none either.
  EXPECT_NE(run.out.find("back-end: no request (served from the engine's "
                         "cache)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("check-account: AccountDenied (9)"),
            std::string::npos);
  EXPECT_NE(run.out.find("back-end: no request (refused by the engine)"),
            std::string::npos);
  // The asynchronous data came from a poll, as command 5.
  EXPECT_NE(run.out.find("delivered as command 5"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("back-end served: asynccheck "), std::string::npos);
  EXPECT_NE(run.out.find("back-end served: asynccancel "), std::string::npos);
  // Progress went to stderr, as plain lines (not a terminal).
  EXPECT_NE(run.err.find("async BAL: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("async NAME: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace bek::cli
