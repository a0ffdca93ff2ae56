// The host's registration scripts, carried by the library.
#ifndef BEKOBJ_ENGINE_REGISTRY_SCRIPTS_H_
#define BEKOBJ_ENGINE_REGISTRY_SCRIPTS_H_

namespace bek {

inline constexpr int kAppIdScript = 17000;
inline constexpr int kClassScript = 17001;

// Deployment identifiers of the host product, fixed for every build. The
// application identifier appears twice in script 17000 (as a key and as the
// AppID value of BEKObj.EXE); both come from this one constant.
inline constexpr char kApplicationGuid[] =
    "{15051D6E-E4BF-477A-A3CB-08C2B8A0C973}";
inline constexpr char kTypeLibGuid[] = "{BF73A8B0-714F-4728-9D92-FB93CD7A222B}";

// The text of script 17000 or 17001 in the registrar notation (HKCR root,
// string values, NoRemove for kept keys, ForceRemove for replaced keys, with
// the replacement variables %APPPROGID%, %APPCLASSID% and %EXEMODULE% left for
// the host). Null for any other id. The texts are static: never free them.
const char* RegistryScript(int id);

}  // namespace bek

#endif  // BEKOBJ_ENGINE_REGISTRY_SCRIPTS_H_
