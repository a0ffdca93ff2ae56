// Where the engine library lives on disk.
#ifndef BEKOBJ_ENGINE_MODULE_PATH_H_
#define BEKOBJ_ENGINE_MODULE_PATH_H_

#include <string>

namespace bek {

// The absolute directory of the file the engine code was loaded from:
// libBEKObj.so for a host, the program itself when the engine is linked in
// statically (tests, tools). "" when it cannot be found.
std::string ModuleDirectory();

// ModuleDirectory() + "/Log", the directory of the engine's log files.
std::string LogDirectory();

}  // namespace bek

#endif  // BEKOBJ_ENGINE_MODULE_PATH_H_
