/*
 * Checks the registry script texts that BEKGetRegistryScript returns for ids 17000 and 17001. The
 * tests do not interpret the scripts: they search for expected fragments, while BlocksBalance
 * checks the nesting and GuidsIn collects the literal identifiers. Names between percent signs are
 * still unexpanded placeholders in these texts.
 */
#include "engine/registry_scripts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bekobj/bekobj.h"
#include "engine/guid_text.h"
#include "engine/text_shape.h"

namespace bek {
namespace {

// Tries each opening brace as the start of an identifier and keeps the candidates that fit the
// shape. Braces that open key blocks or wrap a placeholder such as {%APPCLASSID%} fail the shape
// test and are passed over. Near the end of the text substr returns a shorter candidate.
std::vector<std::string> GuidsIn(const std::string& text) {
  using testing_shape::kGuidShape;
  std::vector<std::string> found;
  for (size_t pos = text.find('{'); pos != std::string::npos;
       pos = text.find('{', pos + 1)) {
    const std::string candidate = text.substr(pos, kGuidShape.size());
    if (testing_shape::HasShape(candidate, kGuidShape)) {
      found.push_back(candidate);
    }
  }
  return found;
}

// Braces outside quoted names and values open and close key blocks; they
// must balance and never close more than was opened.
bool BlocksBalance(const std::string& text) {
  int depth = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '{') ++depth;
    // Fails at once when a block closes before it opens: "}{" would end at depth 0 but is rejected
    // at its first character.
    if (c == '}' && --depth < 0) return false;
  }
  // An odd number of quotes leaves quoted set, and braces after the last one went uncounted, so
  // depth alone would not be enough.
  return depth == 0 && !quoted;
}

TEST(RegistryScriptsTest, OnlyTheTwoScriptsExist) {
  EXPECT_NE(BEKGetRegistryScript(17000), nullptr);
  EXPECT_NE(BEKGetRegistryScript(17001), nullptr);
  // 17000 + 65536 is 82536, which becomes 17000 again if the id is cut to 16 bits, so this row
  // catches a narrowing lookup.
  for (int id : {17002, 16999, 0, -1, 17000 + 65536}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(BEKGetRegistryScript(id), nullptr);
  }
}

TEST(RegistryScriptsTest, AppIdScriptNamesOneApplicationGuid) {
  const std::string script = BEKGetRegistryScript(17000);
  EXPECT_TRUE(BlocksBalance(script));
  const std::string guid = kApplicationGuid;
  BEKGuid parsed{};
  EXPECT_TRUE(ParseRegistryGuid(guid, &parsed));
  const std::string lines[] = {
      "HKCR",
      "NoRemove AppID",
      "'" + guid + "' = s 'BEKObj'",
      "'BEKObj.EXE'",
      "val AppID = s '" + guid + "'",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(script.find(line), std::string::npos);
  }
  const std::vector<std::string> guids = GuidsIn(script);
  // One identifier is the key name and the other the AppID value. The assertion must precede the
  // indexing below.
  ASSERT_EQ(guids.size(), 2u);
  EXPECT_EQ(guids[0], guid);
  EXPECT_EQ(guids[1], guid);
}

TEST(RegistryScriptsTest, ClassScriptRegistersTheApplicationClass) {
  const std::string script = BEKGetRegistryScript(17001);
  EXPECT_TRUE(BlocksBalance(script));
  const std::string lines[] = {
      "HKCR",
      "'%APPPROGID%.1' = s 'Application Class'",
      "'%APPPROGID%' = s 'Application Class'",
      "CLSID = s '{%APPCLASSID%}'",
      "CurVer = s 'BEKObj.Application.1'",
      "NoRemove CLSID",
      "ForceRemove '{%APPCLASSID%}' = s 'Application Class'",
      "ProgID = s '%APPPROGID%.1'",
      "VersionIndependentProgID = s '%APPPROGID%'",
      "ForceRemove 'Programmable'",
      "LocalServer32 = s '%EXEMODULE%'",
      std::string("TypeLib = s '") + kTypeLibGuid + "'",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(script.find(line), std::string::npos);
  }
  // Both ProgID keys carry the class identifier.
  size_t count = 0;
  // The search above is satisfied by a single occurrence, so the repeats are counted here.
  for (size_t pos = script.find("CLSID = s '{%APPCLASSID%}'");
       pos != std::string::npos;
       pos = script.find("CLSID = s '{%APPCLASSID%}'", pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  BEKGuid parsed{};
  EXPECT_TRUE(ParseRegistryGuid(kTypeLibGuid, &parsed));
  const std::vector<std::string> guids = GuidsIn(script);
  // The class identifier is a placeholder in this script, so the type library's is the only
  // literal one.
  ASSERT_EQ(guids.size(), 1u);
  EXPECT_EQ(guids[0], kTypeLibGuid);
  EXPECT_NE(guids[0], kApplicationGuid);
}

TEST(RegistryScriptsTest, TextsAreStable) {
  // Compares pointers: repeated calls must hand out the same storage, not a new copy.
  EXPECT_EQ(BEKGetRegistryScript(17000), BEKGetRegistryScript(17000));
  EXPECT_EQ(std::strlen(BEKGetRegistryScript(17001)),
            std::strlen(RegistryScript(kClassScript)));
}

}  // namespace
}  // namespace bek
