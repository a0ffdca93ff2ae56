#include "engine/registry_scripts.h"

namespace bek {
namespace {

// The GUIDs are spelled out in the texts (so they stay plain constants); the
// registry script tests check them against kApplicationGuid and kTypeLibGuid.
constexpr char kAppIdScriptText[] = R"(HKCR
{
  NoRemove AppID
  {
    '{15051D6E-E4BF-477A-A3CB-08C2B8A0C973}' = s 'BEKObj'
    'BEKObj.EXE'
    {
      val AppID = s '{15051D6E-E4BF-477A-A3CB-08C2B8A0C973}'
    }
  }
}
)";

constexpr char kClassScriptText[] = R"(HKCR
{
  '%APPPROGID%.1' = s 'Application Class'
  {
    CLSID = s '{%APPCLASSID%}'
  }
  '%APPPROGID%' = s 'Application Class'
  {
    CLSID = s '{%APPCLASSID%}'
    CurVer = s 'BEKObj.Application.1'
  }
  NoRemove CLSID
  {
    ForceRemove '{%APPCLASSID%}' = s 'Application Class'
    {
      ProgID = s '%APPPROGID%.1'
      VersionIndependentProgID = s '%APPPROGID%'
      ForceRemove 'Programmable'
      LocalServer32 = s '%EXEMODULE%'
      TypeLib = s '{BF73A8B0-714F-4728-9D92-FB93CD7A222B}'
    }
  }
}
)";

}  // namespace

const char* RegistryScript(int id) {
  switch (id) {
    case kAppIdScript:
      return kAppIdScriptText;
    case kClassScript:
      return kClassScriptText;
    default:
      return nullptr;
  }
}

}  // namespace bek
