// Where the engine library lives on disk, and where it keeps its log.
#ifndef BEKOBJ_ENGINE_MODULE_PATH_H_
#define BEKOBJ_ENGINE_MODULE_PATH_H_

#include <string>

namespace bek {

// The absolute, lexically normalised directory of the file the engine code
// was loaded from: libBEKObj.so for a host, the program itself when the
// engine is linked in statically (tests, tools). "" when it cannot be found.
std::string ModuleDirectory();

// The user's home directory: $HOME when it is an absolute path, else the
// password database's entry for the effective user; "" when neither tells.
// Reads the environment: call it while no other thread changes it.
std::string HomeDirectory();

// True when `dir` (absolute, normalised) is a system library location: under
// /usr, /lib, /lib32, /lib64, /libx32, /bin or /sbin, or under the library
// directory this build installs to. A library there is shared by every user
// of the machine and owned by the package manager, so it never writes beside
// itself.
bool IsSystemLibraryDirectory(const std::string& dir);

// True when a directory could be made or used at `dir`: its nearest existing
// ancestor (itself when it exists) is a directory that this process may
// write and search (access(2)). A path under a regular file never is.
bool CanWriteDirectory(const std::string& dir);

// What the choice of the log directory depends on. Read from the process by
// LogDirectoryInputsNow; tests fill it in themselves.
struct LogDirectoryInputs {
  std::string override_dir;     // $BEKOBJ_LOG_DIR; "" when unset or empty
  std::string settings_dir;     // the settings file's [log] dir; "" for none
  std::string module_dir;       // ModuleDirectory(); "" for unknown
  bool system_library = false;  // IsSystemLibraryDirectory(module_dir)
  bool root = false;            // effective uid 0
  std::string system_log_dir;   // "/var/log/bekobj"
  std::string state_home;       // $XDG_STATE_HOME when absolute, else ""
  std::string home;             // $HOME, else the account's home; "" unknown
};

// Where the engine's log files go, and why there.
struct LogLocation {
  std::string dir;     // absolute, normalised; "" when no directory is usable
  const char* reason;  // static text for the first log line, never null
};

// The log directory, the first that applies of:
//  1. the override ($BEKOBJ_LOG_DIR, made absolute against the working
//     directory) when it is given: used when it can be written, else none;
//     then, the same way, the settings file's directory (settings_dir,
//     made absolute against the working directory);
//  2. module_dir + "/Log", unless the library is in a system location,
//     when it can be written;
//  3. for root, system_log_dir when it can be written;
//  4. state_home + "/bekobj/Log", or home + "/.local/state/bekobj/Log"
//     when state_home is empty, when it can be written;
//  5. none: dir "" (the engine then runs without a log).
// "Can be written" is CanWriteDirectory.
LogLocation ChooseLogDirectory(const LogDirectoryInputs& in);

// The inputs of this process now. Reads the environment: call it while no
// other thread changes it.
LogDirectoryInputs LogDirectoryInputsNow();

// ChooseLogDirectory(LogDirectoryInputsNow()).
LogLocation ChooseLogDirectory();

// ChooseLogDirectory().dir.
std::string LogDirectory();

}  // namespace bek

#endif  // BEKOBJ_ENGINE_MODULE_PATH_H_
