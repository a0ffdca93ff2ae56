// The command line of bek: what each form parses to, and the one-line
// message each mistake gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bek-server/command_line.h"
#include "cli_args.h"

namespace bek::cli {
namespace {

// Lets a test pass a braced list straight to ParseCommandLine. The list starts at the first word
// after the program name, so an empty one yields "no subcommand given".
ParseResult Parse(std::vector<std::string> args) {
  return ParseCommandLine(args);
}

// Both rows carry the same settings in a different order, so one set of expectations serves both.
// The second row also writes --timeout, --host and --vdir as --name=value and mixes options
// between the positional words, which must still come out as S, B, A and F1,F2.
TEST(BekCliArgsTest, OptionsMayStandAnywhere) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--host", "127.0.0.1:9", "--json", "query", "S", "B", "A", "F1,F2",
        "--refresh", "--queued", "--timeout", "250", "--vdir", "svc"}},
      {{"query", "--json", "S", "--timeout=250", "B", "--host=127.0.0.1:9", "A",
        "--refresh", "F1,F2", "--vdir=svc", "--queued"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ParseResult parsed = Parse(c.args);
    // Prints the parser's message when there is no invocation, and leaves the test before the next
    // line dereferences it.
    ASSERT_TRUE(parsed.invocation) << parsed.error;
    const Invocation& inv = *parsed.invocation;
    ASSERT_NE(inv.sub, nullptr);
    EXPECT_EQ(inv.sub->id, SubcommandId::kQuery);
    // The field list stays one argument at this stage; its comma does not split it.
    EXPECT_EQ(inv.args, (std::vector<std::string>{"S", "B", "A", "F1,F2"}));
    EXPECT_EQ(inv.global.host, "127.0.0.1:9");
    EXPECT_EQ(inv.global.vdir, "svc");
    EXPECT_TRUE(inv.global.json);
    EXPECT_TRUE(inv.queued);
    EXPECT_TRUE(inv.refresh);
    EXPECT_EQ(inv.timeout_ms, 250);
    EXPECT_FALSE(inv.help);
  }
}

TEST(BekCliArgsTest, DefaultsWithoutOptions) {
  const ParseResult parsed = Parse({"sales-auth", "S", "B"});
  ASSERT_TRUE(parsed.invocation) << parsed.error;
  const Invocation& inv = *parsed.invocation;
  // An unset host or time-out differs from a given value, even from --timeout 0, whereas vdir
  // starts out with a usable name.
  EXPECT_FALSE(inv.global.host);
  EXPECT_EQ(inv.global.vdir, "bek");
  EXPECT_FALSE(inv.global.json);
  EXPECT_FALSE(inv.queued);
  EXPECT_FALSE(inv.timeout_ms);
  // One default for the embedded back-end and the bek-server program, so
  // that an `async` takes as long against either.
  EXPECT_EQ(inv.global.async_delay_ms, server::CommandLine{}.async_delay_ms);
}

// The first --json stands before the -- and sets the global flag; the second stands after it and
// is plain text. The five words behind the -- are just what check-account takes, so reading one of
// them as an option would upset the argument count as well.
TEST(BekCliArgsTest, DoubleDashEndsOptions) {
  const ParseResult parsed =
      Parse({"--json", "check-account", "--", "-S", "--B", "A", "-", "--json"});
  ASSERT_TRUE(parsed.invocation) << parsed.error;
  EXPECT_EQ(parsed.invocation->args,
            (std::vector<std::string>{"-S", "--B", "A", "-", "--json"}));
  EXPECT_TRUE(parsed.invocation->global.json);
}

// The first command leaves --queued out and must still come back as queued.
TEST(BekCliArgsTest, AsyncIsAlwaysQueued) {
  const ParseResult parsed =
      Parse({"async", "S", "B", "A", "BAL", "--cancel-after", "300"});
  ASSERT_TRUE(parsed.invocation) << parsed.error;
  EXPECT_TRUE(parsed.invocation->queued);
  EXPECT_EQ(parsed.invocation->cancel_after_ms, 300);
  // Saying so is harmless.
  EXPECT_TRUE(Parse({"async", "S", "B", "A", "BAL", "--queued"}).invocation);
}

// Asking for help is a successful parse, not a mistake: the invocation exists, help is true, and
// sub tells whose help is wanted. A null sub means the program's own help, which is also what
// "help help" falls back to.
TEST(BekCliArgsTest, HelpForms) {
  struct Case {
    std::vector<std::string> args;
    const char* about;  // subcommand, or null for the program's help
  } cases[] = {
      {{"--help"}, nullptr},
      {{"-h"}, nullptr},
      {{"help"}, nullptr},
      {{"help", "query"}, "query"},
      {{"query", "--help"}, "query"},
      {{"-h", "async"}, "async"},
      // Help wins over a wrong argument count.
      {{"check-account", "only-one", "--help"}, "check-account"},
      {{"help", "help"}, nullptr},
  };
  for (const Case& c : cases) {
    // Joins the first two words, as in "help query", because some rows share their first word. The
    // size check keeps one-word rows from reading past the end.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ParseResult parsed = Parse(c.args);
    ASSERT_TRUE(parsed.invocation) << parsed.error;
    EXPECT_TRUE(parsed.invocation->help);
    if (c.about == nullptr) {
      EXPECT_EQ(parsed.invocation->sub, nullptr);
    } else {
      ASSERT_NE(parsed.invocation->sub, nullptr);
      EXPECT_EQ(parsed.invocation->sub->name, c.about);
    }
  }
}

// Messages are compared whole, hint included. A mistake against a subcommand's own rules, such as
// its argument count or the options it takes, points to that subcommand's help. Unknown options
// and bad option values point to the program's help, even after a valid subcommand. The row with
// 99999999999 lies above 2147483647, the largest int32_t, and must be refused instead of wrapping
// round.
TEST(BekCliArgsTest, MistakesGiveOneLineWithAHint) {
  struct Case {
    // The PASSWORD row gives its string an explicit length of 3: p, the byte 0x01 and w. The hex
    // escape ends before w because w is no hex digit.
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"x"}, "unknown subcommand 'x'; try 'bek --help'"},
      {{}, "no subcommand given; try 'bek --help'"},
      {{"--json"}, "no subcommand given; try 'bek --help'"},
      {{"help", "nope"}, "unknown subcommand 'nope'; try 'bek --help'"},
      {{"query", "S", "B"},
       "query takes 4 arguments (SID BID AID FIELDS), got 2; try 'bek query "
       "--help'"},
      {{"notice"},
       "notice takes 1 argument (QID), got 0; try 'bek notice "
       "--help'"},
      {{"demo", "extra"},
       "demo takes no arguments, got 1; try 'bek demo --help'"},
      {{"query", "S", "B", "A", "F", "--frobnicate"},
       "unknown option '--frobnicate'; try 'bek --help'"},
      {{"query", "S", "B", "A", "F", "--timeout"},
       "option --timeout needs a value; try 'bek --help'"},
      {{"query", "S", "B", "A", "F", "--timeout", "soon"},
       "--timeout needs a number of milliseconds (0 to 2147483647), got "
       "'soon'; try 'bek --help'"},
      {{"query", "S", "B", "A", "F", "--timeout", "-1"},
       "--timeout needs a number of milliseconds (0 to 2147483647), got "
       "'-1'; try 'bek --help'"},
      {{"query", "S", "B", "A", "F", "--timeout=99999999999"},
       "--timeout needs a number of milliseconds (0 to 2147483647), got "
       "'99999999999'; try 'bek --help'"},
      {{"query", "S", "B", "A", "F", "--json=yes"},
       "option --json takes no value; try 'bek --help'"},
      {{"check-account", "S", "B", "A", "P", "K", "--refresh"},
       "check-account does not take --refresh; try 'bek check-account "
       "--help'"},
      {{"query", "S", "B", "A", "F", "--cancel-after", "5"},
       "query does not take --cancel-after; try 'bek query --help'"},
      {{"demo", "--queued"},
       "demo does not take --queued; try 'bek demo --help'"},
      {{"demo", "--json"}, "demo has no --json output; try 'bek demo --help'"},
      {{"allow", "A1", "yes"},
       "allow: expected 'on' or 'off', got 'yes'; try 'bek allow --help'"},
      {{"check-account", "S", "B", "A", std::string("p\x01w", 3), "K"},
       "check-account: PASSWORD holds a control character that a request "
       "document cannot carry; try 'bek check-account --help'"},
      {{"--host", "", "sales-auth", "S", "B"},
       "--host needs HOST[:PORT]; try 'bek --help'"},
      // The engine refuses a field list for an asynchronous query, and a
      // queued one would then wait out the whole time-out for nothing.
      {{"async", "S", "B", "A", "NAME,BAL"},
       "async: FIELD names one field (no comma), got 'NAME,BAL'; try 'bek "
       "async --help'"},
  };
  for (const Case& c : cases) {
    // Traces by message because one row has no arguments at all, and args[0] would be out of range
    // there.
    SCOPED_TRACE(c.error);
    const ParseResult parsed = Parse(c.args);
    EXPECT_FALSE(parsed.invocation);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The parameter list differs from the typed words in two places. query gains a fifth entry, "1"
// with --refresh and "0" without, so its list has the same length either way; allow turns on and
// off into "1" and "0".
TEST(BekCliArgsTest, RequestParameters) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> params;
  } cases[] = {
      {{"query", "S", "B", "A", "F1,F2"}, {"S", "B", "A", "F1,F2", "0"}},
      {{"query", "S", "B", "A", "F1", "--refresh"}, {"S", "B", "A", "F1", "1"}},
      {{"allow", "A1", "on"}, {"A1", "1"}},
      {{"allow", "A1", "off"}, {"A1", "0"}},
      {{"sales-auth", "S", "B"}, {"S", "B"}},
      {{"open-page", "S", "B", "A", "7", "K"}, {"S", "B", "A", "7", "K"}},
      {{"notice", "Q1"}, {"Q1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ParseResult parsed = Parse(c.args);
    ASSERT_TRUE(parsed.invocation) << parsed.error;
    EXPECT_EQ(RequestParams(*parsed.invocation), c.params);
  }
}

// The numbers are spelled out here instead of being read from the table under test, so a changed
// cmd there fails the test.
TEST(BekCliArgsTest, EveryRequestSubcommandHasItsCommandNumber) {
  const std::pair<const char*, int32_t> expected[] = {
      {"check-account", 1}, {"change-password", 2}, {"query", 3},
      {"async", 4},         {"notice", 7},          {"allow", 8},
      {"open-page", 9},     {"sales-auth", 10}};
  for (const auto& [name, cmd] : expected) {
    SCOPED_TRACE(name);
    const Subcommand* sub = FindSubcommand(name);
    // The lines below dereference sub. A failure here leaves the whole test, so the names after
    // the unknown one go unchecked.
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->cmd, cmd);
    // Each has its own help with its usage line.
    EXPECT_NE(SubcommandHelp(*sub).find("Usage: bek " + std::string(name)),
              std::string::npos);
    EXPECT_NE(ProgramHelp().find(name), std::string::npos);
  }
}

TEST(BekCliArgsTest, ProgramHelpNamesTheTlsAndProxySettings) {
  const std::string help = ProgramHelp();
  // Searches for fragments, so the help can be reworded as long as these settings stay in it.
  for (const char* key : {"tls = \"always\"", "ca_file", "ca_path",
                          "pinned_public_key", "proxy = ", "no_proxy"}) {
    EXPECT_NE(help.find(key), std::string::npos) << key;
  }
}

// The one-digit codes are matched together with their padding, since a bare "1" would also be
// found inside "11".
TEST(BekCliArgsTest, ProgramHelpDocumentsTheExitStatus) {
  const std::string help = ProgramHelp();
  for (const char* line :
       {"   0  Ok", "   1  ", "   2  ", "   3  ", "   4  ", "   5  ",
        "11 NoResponse", "12 BadParameters", "13 HttpError", "14 NotConnected",
        "15 NotPerformed", "19 AccountDenied", "  64  usage error"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  // Lines fit a terminal.
  std::size_t start = 0;
  // Each pass takes the line [start, end), without its newline. If the text ends in a newline,
  // start reaches size() and the loop stops.
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    // Without this, a last line that lacks a newline would leave end at npos, end + 1 would wrap
    // to 0, and the loop would start over without end.
    if (end == std::string::npos) end = help.size();
    // Measures bytes, so a multi-byte character counts for more than one.
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
}  // namespace bek::cli
