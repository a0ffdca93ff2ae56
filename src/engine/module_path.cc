/*
 * Finds the directory the engine was loaded from and picks a writable place for its log.
 * LogDirectoryInputsNow gathers the environment, the user and the module's location into a plain
 * struct; ChooseLogDirectory then walks the candidates in that struct in a fixed order, testing
 * each with CanWriteDirectory. No directory is created here and nothing is remembered between
 * calls, so a later call can give another answer.
 */
#include "engine/module_path.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace bek {
namespace {

namespace fs = std::filesystem;

// Any object of the library will do: dladdr names the file whose mapping
// holds the address, whether or not the symbol itself is visible.
const char kModuleAnchor = 0;

#ifndef BEKOBJ_INSTALL_LIBDIR
#define BEKOBJ_INSTALL_LIBDIR ""
#endif

// True when `path` is `top` or lies below it (both absolute, normalised,
// `top` without a trailing separator).
bool IsAtOrBelow(const std::string& path, const std::string& top) {
  // The character after the prefix must be a slash: with top "/usr", "/usr/lib" has one at index 4
  // and matches, while "/usrlocal" has 'l' there and does not.
  if (top.empty() || path.compare(0, top.size(), top) != 0) return false;
  return path.size() == top.size() || path[top.size()] == '/';
}

// The path need not exist, and symbolic links are not followed. If the working directory cannot be
// read, a relative path is normalised as given and stays relative.
fs::path Normal(const fs::path& path) {
  std::error_code error;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal();
}

}  // namespace

std::string HomeDirectory() {
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    return env;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) ==
          0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    // pw_dir points into buffer, so its text is copied into the returned string before buffer is
    // freed.
    return found->pw_dir;
  }
  return std::string();
}

std::string ModuleDirectory() {
  try {
    std::error_code error;
    fs::path file;
    Dl_info info{};
    if (dladdr(&kModuleAnchor, &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
      file = info.dli_fname;
    }
    // For the main program the loader may report an empty or bare name.
    if (file.empty() || !file.has_parent_path()) {
      file = fs::read_symlink("/proc/self/exe", error);
      if (error) return std::string();
    }
    // A library found through a run path such as $ORIGIN/../lib is named
    // "bin/../lib/libBEKObj.so"; the directory is given without the detour.
    return Normal(file).parent_path().string();
  } catch (...) {
    return std::string();
  }
}

bool IsSystemLibraryDirectory(const std::string& dir) {
  if (dir.empty()) return false;
  try {
    // Dots are resolved first, so "/usr/../opt/x" is judged as "/opt/x" and not taken for
    // something under /usr.
    const std::string path = fs::path(dir).lexically_normal().string();
    for (const char* top :
         {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin"}) {
      if (IsAtOrBelow(path, top)) return true;
    }
    fs::path installed = fs::path(BEKOBJ_INSTALL_LIBDIR).lexically_normal();
    if (!installed.is_absolute()) return false;
    // Normalising keeps a trailing slash, so "/opt/x/lib/" is cut to "/opt/x/lib"; otherwise
    // IsAtOrBelow would look for a second slash after it and miss everything below.
    std::string top = installed.string();
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    return top != "/" && IsAtOrBelow(path, top);
  } catch (...) {
    return false;
  }
}

bool CanWriteDirectory(const std::string& dir) {
  if (dir.empty()) return false;
  try {
    fs::path probe = fs::path(dir).lexically_normal();
    std::error_code error;
    // The nearest part of the path that exists decides: a directory made
    // later is made inside it.
    while (!fs::exists(probe, error)) {
      // If only /var/log exists, "/var/log/bekobj" climbs one step and /var/log is tested. The
      // parent of "/" is "/" itself, so the loop needs this check to end there.
      if (error || !probe.has_relative_path()) return false;
      probe = probe.parent_path();
    }
    if (error || !fs::is_directory(probe, error) || error) return false;
    return access(probe.c_str(), W_OK | X_OK) == 0;
  } catch (...) {
    return false;
  }
}

LogLocation ChooseLogDirectory(const LogDirectoryInputs& in) {
  try {
    if (!in.override_dir.empty()) {
      const std::string dir = Normal(in.override_dir).string();
      if (CanWriteDirectory(dir)) return {dir, "BEKOBJ_LOG_DIR"};
      return {std::string(),
              "BEKOBJ_LOG_DIR names a directory that cannot be written"};
    }
    if (!in.settings_dir.empty()) {
      const std::string dir = Normal(in.settings_dir).string();
      if (CanWriteDirectory(dir)) return {dir, "settings file"};
      return {std::string(),
              "the settings file names a log directory that cannot be "
              "written"};
    }
    if (!in.module_dir.empty() && !in.system_library) {
      const std::string beside = (Normal(in.module_dir) / "Log").string();
      if (CanWriteDirectory(beside)) return {beside, "beside the library"};
    }
    if (in.root && !in.system_log_dir.empty()) {
      const std::string dir = Normal(in.system_log_dir).string();
      if (CanWriteDirectory(dir)) {
        return {dir, in.system_library
                         ? "running as root; the library is a system one"
                         : "running as root; the library's directory "
                           "cannot be written"};
      }
    }
    // The home directory is tried only when state_home is empty; a state_home that is set but
    // cannot be written leads straight to the answer without a directory.
    if (!in.state_home.empty()) {
      const std::string dir =
          (Normal(in.state_home) / "bekobj" / "Log").string();
      if (CanWriteDirectory(dir)) return {dir, "XDG_STATE_HOME"};
    } else if (!in.home.empty()) {
      const std::string dir =
          (Normal(in.home) / ".local" / "state" / "bekobj" / "Log").string();
      if (CanWriteDirectory(dir)) return {dir, "~/.local/state"};
    }
    return {std::string(), "no directory for the log can be written"};
  } catch (...) {
    return {std::string(), "no directory for the log can be written"};
  }
}

// Leaves settings_dir empty, so the overload without arguments never picks the settings file's
// directory; a caller that has one sets it before calling ChooseLogDirectory(in). system_library
// is worked out from module_dir, which must be read first.
LogDirectoryInputs LogDirectoryInputsNow() {
  LogDirectoryInputs in;
  try {
    if (const char* env = std::getenv("BEKOBJ_LOG_DIR");
        env != nullptr && env[0] != '\0') {
      in.override_dir = env;
    }
    in.module_dir = ModuleDirectory();
    in.system_library = IsSystemLibraryDirectory(in.module_dir);
    in.root = geteuid() == 0;
    in.system_log_dir = "/var/log/bekobj";
    if (const char* state = std::getenv("XDG_STATE_HOME");
        state != nullptr && state[0] == '/') {
      in.state_home = state;
    }
    in.home = HomeDirectory();
  } catch (...) {
    // What was read so far stands; the rest stays unknown.
  }
  return in;
}

LogLocation ChooseLogDirectory() {
  return ChooseLogDirectory(LogDirectoryInputsNow());
}

std::string LogDirectory() { return ChooseLogDirectory().dir; }

}  // namespace bek
