// Where the engine library lives on disk.
#ifndef BEKOBJ_ENGINE_MODULE_PATH_H_
#define BEKOBJ_ENGINE_MODULE_PATH_H_

#include <string>

namespace bek {

// The absolute directory of the file the engine code was loaded from:
// libBEKObj.so for a host, the program itself when the engine is linked in
// statically (tests, tools). "" when it cannot be found.
std::string ModuleDirectory();

// Where the engine's log files go, and why there.
struct LogLocation {
  std::string dir;     // absolute; "" when no directory can be named
  const char* reason;  // static text for the first log line, never null
};

// The log directory, chosen at the moment of the call:
//  1. $BEKOBJ_LOG_DIR when it is set and not empty (made absolute against
//     the working directory), whether or not it can be written;
//  2. ModuleDirectory() + "/Log" when that directory can be written, or,
//     while it does not exist, when the module directory can be;
//  3. $XDG_STATE_HOME/bekobj/Log when XDG_STATE_HOME is an absolute path,
//     else ~/.local/state/bekobj/Log ($HOME, or the account's home
//     directory when HOME is not set).
// "Can be written" is access(2) for writing and searching by this process.
// Reads the environment: call it while no other thread changes it.
LogLocation ChooseLogDirectory();
// The same rule for a library living in `module_dir` ("" for unknown).
LogLocation ChooseLogDirectory(const std::string& module_dir);

// ChooseLogDirectory().dir.
std::string LogDirectory();

}  // namespace bek

#endif  // BEKOBJ_ENGINE_MODULE_PATH_H_
