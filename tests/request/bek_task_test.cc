#include "request/bek_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "request/bek_item.h"
#include "xml/xml_doc.h"

namespace bek {
namespace {

using Params = std::vector<std::string>;
using namespace std::string_literals;

TEST(CBEKTaskTest, NewTaskDefaults) {
  CBEKItem item(nullptr);
  CBEKTask task(&item);
  EXPECT_EQ(task.GetItem(), &item);
  EXPECT_EQ(task.GetCmd(), 0);
  EXPECT_EQ(task.GetCookie(), 1u);
  EXPECT_TRUE(task.GetParams().empty());
  EXPECT_FALSE(task.IsCancelled());
  EXPECT_FALSE(task.IsReleased());
  EXPECT_FALSE(task.IsFinished());
}

TEST(CBEKTaskTest, FlagsAreOneWayAndIndependent) {
  CBEKTask task(nullptr);
  task.SetCancelled();
  EXPECT_TRUE(task.IsCancelled());
  EXPECT_FALSE(task.IsReleased());
  EXPECT_FALSE(task.IsFinished());
  task.SetCancelled();
  EXPECT_TRUE(task.IsCancelled());

  task.SetFinished();
  EXPECT_TRUE(task.IsFinished());
  EXPECT_FALSE(task.IsReleased());
  task.SetReleased();
  EXPECT_TRUE(task.IsReleased());

  // Nothing else clears them: not a later parse, not the setters.
  ASSERT_TRUE(task.Parse("<Request Cmd=\"2\"/>"));
  task.SetParams({});
  task.SetCmd(9);
  EXPECT_TRUE(task.IsCancelled());
  EXPECT_TRUE(task.IsReleased());
  EXPECT_TRUE(task.IsFinished());
}

TEST(CBEKTaskTest, SettersReplace) {
  CBEKTask task(nullptr);
  task.SetCmd(-5);
  task.SetCookie(0xFFFFFFFFu);
  task.SetParams({"a", "b"});
  task.SetParams({"c"});
  EXPECT_EQ(task.GetCmd(), -5);
  EXPECT_EQ(task.GetCookie(), 0xFFFFFFFFu);
  EXPECT_EQ(task.GetParams(), Params{"c"});
}

TEST(CBEKTaskTest, RunWithoutManagerDoesNothing) {
  CBEKTask orphan(nullptr);
  EXPECT_EQ(orphan.Run(), 0);
  CBEKItem item(nullptr);
  CBEKTask task(&item);
  EXPECT_EQ(task.Run(), 0);
  EXPECT_FALSE(task.IsFinished());
}

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
  int32_t cmd = 0;
  Params params = {};
};

void RunCases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    CBEKTask task(nullptr);
    task.SetCmd(-1);
    task.SetParams({"before"});
    EXPECT_EQ(task.Parse(c.text), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(task.GetCmd(), c.cmd);
      EXPECT_EQ(task.GetParams(), c.params);
    } else {
      // A rejected text leaves the task as it was.
      EXPECT_EQ(task.GetCmd(), -1);
      EXPECT_EQ(task.GetParams(), Params{"before"});
    }
  }
}

std::string WithCount(const std::string& count, const std::string& inner = "") {
  return "<Request Cmd=\"5\"><Parameters Count=\"" + count + "\">" + inner +
         "</Parameters></Request>";
}

TEST(CBEKTaskParseTest, Cmd) {
  RunCases({
      {"present", "<Request Cmd=\"3\"/>", true, 3, {}},
      {"negative", "<Request Cmd=\"-4\"/>", true, -4, {}},
      {"with blanks", "<Request Cmd=\" 7 \"/>", true, 7, {}},
      {"largest", "<Request Cmd=\"2147483647\"/>", true, 2147483647, {}},
      {"missing", "<Request><Parameters Count=\"0\"/></Request>", false},
      {"other case", "<Request cmd=\"1\"/>", false},
      {"on a child only", "<Request><Cmd>1</Cmd></Request>", false},
      {"abc", "<Request Cmd=\"abc\"/>", false},
      {"empty", "<Request Cmd=\"\"/>", false},
      {"fraction", "<Request Cmd=\"1.5\"/>", false},
      {"out of range", "<Request Cmd=\"99999999999\"/>", false},
      {"just out of range", "<Request Cmd=\"2147483648\"/>", false},
      {"trailing junk", "<Request Cmd=\"3x\"/>", false},
      {"no Parameters", "<Request Cmd=\"3\"/>", true, 3, {}},
      {"other root with Parameters",
       "<Other Cmd=\"1\"><Parameters Count=\"1\"><P0>x</P0></Parameters>"
       "</Other>",
       true,
       1,
       {}},
  });
}

TEST(CBEKTaskParseTest, Count) {
  RunCases({
      {"no Count attribute",
       "<Request Cmd=\"5\"><Parameters><P0>a</P0></Parameters></Request>",
       true,
       5,
       {}},
      {"zero", WithCount("0", "<P0>a</P0>"), true, 5, {}},
      {"empty", WithCount("", "<P0>a</P0>"), true, 5, {}},
      {"minus one", WithCount("-1", "<P0>a</P0>"), false},
      {"very negative", WithCount("-99999999999"), false},
      {"fraction", WithCount("1.5", "<P0>a</P0>"), true, 5, {}},
      {"letter", WithCount("x", "<P0>a</P0>"), true, 5, {}},
      {"blanks around",
       WithCount(" 2 ", "<P0>a</P0><P1>b</P1>"),
       true,
       5,
       {"a", "b"}},
      {"12-3", WithCount("12-3"), true, 5, Params(12)},
      {"+-5", WithCount("+-5", "<P0>a</P0>"), true, 5, {}},
      {"more than elements", WithCount("2", "<P0>a</P0>"), true, 5, {"a", ""}},
      {"fewer than elements",
       WithCount("1", "<P0>a</P0><P1>b</P1>"),
       true,
       5,
       {"a"}},
      {"gap", WithCount("3", "<P2>c</P2><P0>a</P0>"), true, 5, {"a", "", "c"}},
      {"at the bound", WithCount(std::to_string(kMaxRequestParams)), true, 5,
       Params(kMaxRequestParams)},
      {"above the bound", WithCount(std::to_string(kMaxRequestParams + 1)),
       false},
      {"huge", WithCount("99999999999"), false},
      {"second Parameters holds P0",
       "<Request Cmd=\"5\"><Parameters Count=\"1\"/><Parameters><P0>a</P0>"
       "</Parameters></Request>",
       true,
       5,
       {"a"}},
  });
}

TEST(CBEKTaskParseTest, ParameterTexts) {
  RunCases({
      {"nested markup",
       WithCount("1", "<P0>a<b>b<i>c</i></b>d</P0>"),
       true,
       5,
       {"abcd"}},
      {"entities",
       WithCount("1", "<P0>a&amp;b=&#x41;&#66;&lt;</P0>"),
       true,
       5,
       {"a&b=AB<"}},
      {"cdata",
       WithCount("1", "<P0>x<![CDATA[<y>&amp;]]>z</P0>"),
       true,
       5,
       {"x<y>&amp;z"}},
      {"non-ASCII bytes",
       WithCount("2",
                 "<P0>\xC3\xA4\xE2\x82\xAC</P0>"
                 "<P1>\xF0\x9F\x98\x80</P1>"),
       true,
       5,
       {"\xC3\xA4\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
      {"blanks kept",
       WithCount("2", "<P0> a b </P0><P1>  </P1>"),
       true,
       5,
       {" a b ", "  "}},
      {"empty element", WithCount("1", "<P0/>"), true, 5, {""}},
      {"P elements elsewhere ignored",
       "<Request Cmd=\"5\"><P0>no</P0><Parameters Count=\"1\"><x><P0>no</P0>"
       "</x></Parameters></Request>",
       true,
       5,
       {""}},
  });
}

TEST(CBEKTaskParseTest, MalformedTexts) {
  RunCases({
      {"empty", "", false},
      {"blanks", "   ", false},
      {"plain text", "Cmd=1", false},
      {"unclosed root", "<Request Cmd=\"1\">", false},
      {"mismatched tags",
       "<Request Cmd=\"1\"><Parameters Count=\"1\"><P0>a</P1></Parameters>"
       "</Request>",
       false},
      {"two roots", "<Request Cmd=\"1\"/><Request Cmd=\"2\"/>", false},
      {"duplicate Cmd", "<Request Cmd=\"1\" Cmd=\"2\"/>", false},
      {"duplicate Count",
       "<Request Cmd=\"1\"><Parameters Count=\"1\" Count=\"2\"/></Request>",
       false},
      {"NUL byte", "<Request Cmd=\"1\"/>\0"s, false},
  });
}

TEST(CBEKTaskParseTest, DoctypesFetchAndExpandNothing) {
  // A file an external entity points at; its content must never show up.
  const std::filesystem::path secret =
      std::filesystem::temp_directory_path() /
      ("bek_task_secret_" + std::to_string(::getpid()));
  { std::ofstream(secret) << "SECRET"; }
  const std::string url = "file://" + secret.string();
  std::string laughs = "<!DOCTYPE Request [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  RunCases({
      {"external system entity",
       "<!DOCTYPE Request [<!ENTITY x SYSTEM \"" + url + "\">]>" +
           WithCount("1", "<P0>&x;</P0>"),
       true,
       5,
       {"&x;"}},
      {"external dtd",
       "<!DOCTYPE Request SYSTEM \"" + url + "\">" +
           WithCount("1", "<P0>v</P0>"),
       true,
       5,
       {"v"}},
      {"internal entities",
       laughs + WithCount("2", "<P0>&l9;</P0><P1>&amp;</P1>"),
       true,
       5,
       {"&l9;", "&"}},
  });
  std::filesystem::remove(secret);
}

TEST(CBEKTaskParseTest, TextSizeBound) {
  const std::string head = "<Request Cmd=\"1\">";
  const std::string tail = "</Request>";
  std::string at_bound =
      head + std::string(kMaxRequestBytes - head.size() - tail.size(), ' ') +
      tail;
  ASSERT_EQ(at_bound.size(), kMaxRequestBytes);
  CBEKTask task(nullptr);
  EXPECT_TRUE(task.Parse(at_bound));
  EXPECT_EQ(task.GetCmd(), 1);
  at_bound.insert(head.size(), " ");
  EXPECT_FALSE(task.Parse(at_bound));
}

// Lets pugixml's allocations fail after a given number, to see that running
// out of memory anywhere in a parse (the document, its text copy, the
// compiled paths, the node sets) rejects the request and leaves the task as
// it was.
std::atomic<int> allocations_left{0};
void* FailingAllocate(size_t size) {
  if (allocations_left.fetch_sub(1) <= 0) return nullptr;
  return std::malloc(size);
}

TEST(CBEKTaskParseTest, OutOfMemoryRejects) {
  const pugi::allocation_function saved_allocate =
      pugi::get_memory_allocation_function();
  const pugi::deallocation_function saved_deallocate =
      pugi::get_memory_deallocation_function();
  pugi::set_memory_management_functions(FailingAllocate, std::free);
  const std::string text = WithCount("3", "<P0>a</P0><P1>b<x>c</x></P1><P2>" +
                                              std::string(5000, 'd') + "</P2>");
  const Params expected{"a", "bc", std::string(5000, 'd')};
  // Allocations the load alone takes: budgets beyond them fail in lookups.
  allocations_left = 1000000;
  {
    CXmlDoc doc;
    ASSERT_TRUE(doc.LoadXml(text));
  }
  const int load_allocations = 1000000 - allocations_left;
  int rejected = 0;
  bool accepted = false;
  for (int budget = 0; budget < 1000 && !accepted; ++budget) {
    SCOPED_TRACE(budget);
    CBEKTask task(nullptr);
    task.SetParams({"before"});
    allocations_left = budget;
    accepted = task.Parse(text);
    if (accepted) {
      EXPECT_EQ(task.GetCmd(), 5);
      EXPECT_EQ(task.GetParams(), expected);
    } else {
      ++rejected;
      EXPECT_EQ(task.GetCmd(), 0);
      EXPECT_EQ(task.GetParams(), Params{"before"});
    }
  }
  pugi::set_memory_management_functions(saved_allocate, saved_deallocate);
  EXPECT_TRUE(accepted);
  EXPECT_GT(rejected, load_allocations);  // some lookups ran out too
}

}  // namespace
}  // namespace bek
