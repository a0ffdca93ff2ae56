// Class identifiers written as text.
#ifndef BEKOBJ_ENGINE_GUID_TEXT_H_
#define BEKOBJ_ENGINE_GUID_TEXT_H_

#include <string_view>

#include "bekobj/bekobj.h"

namespace bek {

// Parses the registry form of a GUID, exactly
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, hexadecimal digits
// of either case). Anything else, including leading or trailing characters,
// is rejected. On success writes *guid and returns true; on failure leaves
// *guid untouched.
bool ParseRegistryGuid(std::string_view text, BEKGuid* guid);

}  // namespace bek

#endif  // BEKOBJ_ENGINE_GUID_TEXT_H_
