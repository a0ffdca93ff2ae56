#include "request/bek_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "request/bek_item.h"
#include "xml/xml_doc.h"
#include "xml/xml_reader.h"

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

// The parameters are read in the same walk that finds Count, so a P<i> may
// come before the Count that decides whether it counts.
TEST(CBEKTaskParseTest, CountAfterTheParameters) {
  std::string deep_text = "<P0>a";
  for (int i = 0; i < 12; ++i) deep_text += "<b>";
  deep_text += "x";
  for (int i = 0; i < 12; ++i) deep_text += "</b>";
  deep_text += "y</P0><P1>z</P1>";
  RunCases({
      {"first P<i> before Count kept, those above Count dropped",
       "<Request Cmd=\"5\"><Parameters><P0>a</P0><P3>d</P3><P1/></Parameters>"
       "<Parameters Count=\"2\"><P0>no</P0><P1>no</P1></Parameters>"
       "</Request>",
       true,
       5,
       {"a", ""}},
      {"high index before Count",
       "<Request Cmd=\"5\"><Parameters><P2>c</P2></Parameters>"
       "<Parameters Count=\"3\"/></Request>",
       true,
       5,
       {"", "", "c"}},
      {"later Count is not a number",
       "<Request Cmd=\"5\"><Parameters><P0>a</P0></Parameters>"
       "<Parameters Count=\"x\"/></Request>",
       true,
       5,
       {}},
      {"later Count out of range",
       "<Request Cmd=\"5\"><Parameters><P0>a</P0></Parameters>"
       "<Parameters Count=\"257\"/></Request>",
       false},
      {"no Count at all",
       "<Request Cmd=\"5\"><Parameters><P0>a</P0></Parameters></Request>",
       true,
       5,
       {}},
      {"text deep inside a parameter",
       WithCount("2", deep_text),
       true,
       5,
       {"axy", "z"}},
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
// out of memory anywhere in a parse (the document, its text copy, its node
// pages) rejects the request and leaves the task as it was.
std::atomic<int> allocations_left{0};
void* FailingAllocate(size_t size) {
  if (allocations_left.fetch_sub(1) <= 0) return nullptr;
  return std::malloc(size);
}

// Parses `text` with pugixml's allocations failing after 0, 1, 2, ...
// until the parse is accepted: every rejected budget leaves the task as it
// was, the accepted parse gives `expected`. The number of rejected budgets.
int RejectedBudgets(const std::string& text, const Params& expected) {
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
  EXPECT_TRUE(accepted);
  return rejected;
}

TEST(CBEKTaskParseTest, OutOfMemoryRejects) {
  const pugi::allocation_function saved_allocate =
      pugi::get_memory_allocation_function();
  const pugi::deallocation_function saved_deallocate =
      pugi::get_memory_deallocation_function();
  pugi::set_memory_management_functions(FailingAllocate, std::free);
  // Not a plain document (the escape), so that pugixml loads it.
  const std::string text = WithCount("3", "<P0>a</P0><P1>b<x>c</x></P1><P2>" +
                                              std::string(5000, 'd') +
                                              "&amp;</P2>");
  const Params expected{"a", "bc", std::string(5000, 'd') + "&"};
  // Allocations the load alone takes: budgets beyond them fail in lookups.
  allocations_left = 1000000;
  {
    CXmlDoc doc;
    ASSERT_TRUE(doc.LoadXml(text));
  }
  const int load_allocations = 1000000 - allocations_left;
  const int rejected = RejectedBudgets(text, expected);
  // A short request that is not a plain document (here for its escape) is
  // loaded from a copy of its own, so the load takes only the node storage
  // from pugixml; a plain one is read without pugixml.
  const int rejected_short = RejectedBudgets(
      WithCount("2", "<P0>a&amp;</P0><P1>b<x>c</x></P1>"), Params{"a&", "bc"});
  const int rejected_plain = RejectedBudgets(
      WithCount("2", "<P0>a</P0><P1>b<x>c</x></P1>"), Params{"a", "bc"});
  pugi::set_memory_management_functions(saved_allocate, saved_deallocate);
  // Every budget short of what the load needs is rejected. The lookups walk
  // the loaded nodes and take nothing more from pugixml.
  EXPECT_GE(rejected, load_allocations);
  EXPECT_GE(rejected_short, 1);
  EXPECT_EQ(rejected_plain, 0);
}

// The request parse written with the XPath readers, one path per lookup:
// what Parse's walk over the children must agree with on every text.
bool ReferenceParse(std::string_view text, int32_t& cmd, Params& params) {
  if (text.size() > kMaxRequestBytes) return false;
  try {
    CXmlDoc doc;
    if (!doc.LoadXml(text)) return false;
    const XmlElement root = doc.GetRoot();
    if (!GetAttributeInt(root, "Cmd", cmd)) return false;
    params.clear();
    int32_t count = 0;
    if (GetNodeInt(root, "/Request/Parameters/@Count", count)) {
      if (count < 0 || count > kMaxRequestParams) return false;
      params.resize(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        GetNodeText(root, ("/Request/Parameters/P" + std::to_string(i)).c_str(),
                    params[static_cast<size_t>(i)]);
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

void ExpectAgreesWithPaths(const std::string& text) {
  SCOPED_TRACE(text);
  int32_t cmd = -1;
  Params params{"before"};
  const bool expected = ReferenceParse(text, cmd, params);
  CBEKTask task(nullptr);
  ASSERT_EQ(task.Parse(text), expected);
  if (expected) {
    EXPECT_EQ(task.GetCmd(), cmd);
    EXPECT_EQ(task.GetParams(), params);
  }
}

TEST(CBEKTaskParseTest, WalkAgreesWithPathsOnOddShapes) {
  const char* const texts[] = {
      // Several Parameters: Count from the first that has one, P<i> from the
      // first Parameters holding one.
      "<Request Cmd='1'><Parameters/><Parameters Count='2'><P1>b</P1>"
      "</Parameters><Parameters Count='9'><P0>a</P0><P1>no</P1></Parameters>"
      "</Request>",
      "<Request Cmd='1'><Parameters Count='x'/><Parameters Count='2'>"
      "<P0>a</P0></Parameters></Request>",
      "<Request Cmd='1'><Parameters Count='-1'/><Parameters Count='2'/>"
      "</Request>",
      // The first P0 wins even when it is empty.
      "<Request Cmd='1'><Parameters Count='1'><P0/><P0>late</P0></Parameters>"
      "</Request>",
      // Names that "P%d" never writes, and P elements at other depths.
      "<Request Cmd='1'><Parameters Count='12'><P01>a</P01><P00>b</P00>"
      "<P-1>c</P-1><P1x>d</P1x><p2>e</p2><P>f</P><P10>g</P10><P11>h</P11>"
      "<P12>i</P12><x><P3>j</P3></x><P4><P5>k</P5></P4></Parameters>"
      "</Request>",
      "<Request Cmd='1'><Parameters Count='3'><Parameters Count='1'>"
      "<P0>inner</P0></Parameters><P2>z</P2></Parameters></Request>",
      // Names that only look alike.
      "<request Cmd='1'><Parameters Count='1'><P0>a</P0></Parameters>"
      "</request>",
      "<x:Request xmlns:x='u' Cmd='1'><Parameters Count='1'><P0>a</P0>"
      "</Parameters></x:Request>",
      "<Request Cmd='1' xmlns='u'><Parameters Count='1'><P0>a</P0>"
      "</Parameters></Request>",
      "<Request Cmd='1'><y:Parameters xmlns:y='u' Count='1'><P0>a</P0>"
      "</y:Parameters></Request>",
      "<Request Cmd='1' Count='1'><P0>a</P0></Request>",
      "<Request Cmd='1'><Parameters><Count>1</Count><P0>a</P0></Parameters>"
      "</Request>",
      // Text, CDATA, comments and processing instructions around and inside.
      "<?xml version='1.0'?><!--c--><Request Cmd='1'>t<![CDATA[u]]>"
      "<Parameters Count=' +2 '>v<P0>a<!--c-->b<?pi x?>c<![CDATA[d]]></P0>"
      "<P1>\n\t</P1></Parameters></Request><!--after-->",
      "<Request Cmd='1'><Parameters Count='256'/></Request>",
      "<Request Cmd='1'><Parameters Count='257'/></Request>",
      "<Request Cmd='1'><Parameters Count='0012-'><P11>l</P11></Parameters>"
      "</Request>",
      // Count after the P elements: every first P<i> counts, also those
      // read before Count was known; those at or above Count do not.
      "<Request Cmd='1'><Parameters><P0>a</P0><P3>d</P3><P1/></Parameters>"
      "<Parameters Count='2'><P0>no</P0><P1>no</P1></Parameters></Request>",
      "<Request Cmd='1'><Parameters><P200>z</P200></Parameters><x Count='1'/>"
      "<Parameters Count='201'><P200>no</P200></Parameters></Request>",
      "<Request Cmd='1'><Parameters><P0>a</P0></Parameters>"
      "<Parameters Count='x'><P0>b</P0></Parameters></Request>",
      "<Request Cmd='1'><Parameters><P0>a</P0></Parameters>"
      "<Parameters Count='300'/></Request>",
      "<Request Cmd='1'><Parameters><P0>a</P0></Parameters>"
      "<Parameters Count='-2'/><Parameters Count='1'/></Request>",
      "<Request Cmd='1'><Parameters Count='256'><P255>z</P255><P256>no</P256>"
      "</Parameters></Request>",
      // Text deep inside a parameter, past the levels the walk remembers,
      // and the walk's way back up from there.
      "<Request Cmd='1'><Parameters Count='2'><P0>a<b><b><b><b><b><b><b><b>"
      "<b><b>x</b></b></b></b></b></b></b></b></b>y</b>z</P0><P1>w</P1>"
      "</Parameters></Request>",
      // Rejected: an ambiguity deep down or in a second top-level element
      // that would otherwise hold the parameters.
      "<Request Cmd='1'><Parameters Count='1'><P0><b><b><b><b><b><b><b><b>"
      "<b c='' c=''/></b></b></b></b></b></b></b></b></P0></Parameters>"
      "</Request>",
      "<Request Cmd='1'><x a='' b='' a=''/><Parameters Count='1'><P0>a</P0>"
      "</Parameters></Request>",
      "<Request Cmd='1'/><Request Cmd='2'><Parameters Count='1'><P0>a</P0>"
      "</Parameters></Request>",
      "<Request Cmd='1'><Parameters Count='1'><P0 Cmd='' Cmd=''>a</P0>"
      "</Parameters></Request>",
      // Cmd only on the root element; the first Cmd attribute of the root
      // and nothing else.
      "<Request Count='1' Cmd=' 4 '><Parameters Count='1' Cmd='9'><P0>a</P0>"
      "</Parameters></Request>",
      "<Request><Parameters Cmd='9' Count='1'><P0>a</P0></Parameters>"
      "</Request>",
  };
  for (const char* text : texts) ExpectAgreesWithPaths(text);
}

// Small random documents over the names and values that matter, so that
// the two readings meet shapes nobody wrote down.
TEST(CBEKTaskParseTest, WalkAgreesWithPathsOnRandomDocuments) {
  // Below the root mostly Parameters; below those mostly P names, some of
  // them only look like the names "P%d" writes.
  const char* const top_names[] = {"Parameters", "Parameters", "Parameters",
                                   "P0", "x"};
  const char* const inner_names[] = {"P0",  "P1",  "P2", "P3", "P10",
                                     "P01", "P00", "p0", "x",  "Parameters"};
  const char* const counts[] = {"0",   "1",   "2",          " 3 ", "4",
                                "11",  "x",   "-1",         "",    "1.5",
                                "+-2", "257", "99999999999"};
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state](uint32_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state >> 33) % bound;
  };
  // An element with random attributes and up to `depth` levels below it.
  std::function<std::string(const std::string&, int)> element =
      [&](const std::string& name, int depth) {
        std::string out = "<" + name;
        if (next(4) < (name == "Parameters" ? 3u : 1u)) {
          out +=
              std::string(" Count='") + counts[next(std::size(counts))] + "'";
        }
        out += ">";
        // Parameter-like elements carry a text of their own, so that the
        // readings differ visibly when they pick different elements.
        if (name != "Parameters") out += "v" + std::to_string(next(100));
        const uint32_t children = depth > 0 ? next(5) : 0;
        for (uint32_t i = 0; i < children; ++i) {
          switch (next(5)) {
            case 0:
              out += "t" + std::to_string(next(100));
              break;
            case 1:
              out += "<![CDATA[c]]>";
              break;
            default:
              out +=
                  element(inner_names[next(std::size(inner_names))], depth - 1);
          }
        }
        return out + "</" + name + ">";
      };
  int with_text = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string root = next(8) == 0 ? "Other" : "Request";
    std::string text = "<" + root + " Cmd='" + std::to_string(next(9)) + "'>";
    const uint32_t children = next(4);
    for (uint32_t c = 0; c < children; ++c) {
      text += element(top_names[next(std::size(top_names))], 3);
    }
    text += "</" + root + ">";
    ExpectAgreesWithPaths(text);
    if (HasFatalFailure()) return;
    CBEKTask task(nullptr);
    if (task.Parse(text)) {
      for (const std::string& param : task.GetParams()) {
        if (!param.empty()) {
          ++with_text;
          break;
        }
      }
    }
  }
  // The documents did reach parameter texts, not only empty lists.
  EXPECT_GT(with_text, 150);
}

}  // namespace
}  // namespace bek
