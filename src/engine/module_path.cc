/*
 * Finds the directory the engine was loaded from and uses it as one candidate in choosing where
 * log files go. The overload without arguments passes ModuleDirectory's answer to the one that
 * applies the rule, and LogDirectory keeps only the path. Nothing is cached or created here, so a
 * later call can answer differently. Exceptions end as an empty directory.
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

// Any object of the library will do: dladdr names the file whose mapping
// holds the address, whether or not the symbol itself is visible.
const char kModuleAnchor = 0;

}  // namespace

std::string ModuleDirectory() {
  namespace fs = std::filesystem;
  try {
    std::error_code error;
    fs::path file;
    Dl_info info{};
    // dladdr returns 0 on failure, the reverse of most C calls.
    if (dladdr(&kModuleAnchor, &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
      file = info.dli_fname;
    }
    // For the main program the loader may report an empty or bare name.
    if (file.empty() || !file.has_parent_path()) {
      file = fs::read_symlink("/proc/self/exe", error);
      if (error) return std::string();
    }
    if (file.is_relative()) {
      file = fs::absolute(file, error);
      if (error) return std::string();
    }
    return file.parent_path().string();
  } catch (...) {
    return std::string();
  }
}

LogLocation ChooseLogDirectory() {
  return ChooseLogDirectory(ModuleDirectory());
}

LogLocation ChooseLogDirectory(const std::string& module) {
  namespace fs = std::filesystem;
  try {
    std::error_code error;
    if (const char* env = std::getenv("BEKOBJ_LOG_DIR");
        env != nullptr && env[0] != '\0') {
      fs::path dir = fs::absolute(env, error);
      if (error) dir = env;
      return {dir.lexically_normal().string(), "BEKOBJ_LOG_DIR"};
    }
    if (!module.empty()) {
      const fs::path beside = fs::path(module) / "Log";
      // A missing Log directory leaves `error` clear; only a failed check sets it and rules this
      // candidate out. With module "/opt/app" and no Log there, "/opt/app" is probed but
      // "/opt/app/Log" is returned.
      const bool exists = fs::exists(beside, error);
      const fs::path probe = exists ? beside : fs::path(module);
      if (!error && access(probe.c_str(), W_OK | X_OK) == 0) {
        return {beside.string(), "beside the library"};
      }
    }
    if (const char* state = std::getenv("XDG_STATE_HOME");
        state != nullptr && state[0] == '/') {
      return {(fs::path(state) / "bekobj" / "Log").string(),
              "XDG_STATE_HOME; the library's directory cannot be written"};
    }
    std::string home;
    if (const char* env = std::getenv("HOME");
        env != nullptr && env[0] == '/') {
      home = env;
    } else {
      // The strings of `entry` live in this buffer, so pw_dir must be copied into `home` before
      // the block ends.
      std::vector<char> buffer(16384);
      passwd entry{};
      passwd* found = nullptr;
      // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, hence both
      // checks.
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) ==
              0 &&
          found != nullptr && found->pw_dir != nullptr &&
          found->pw_dir[0] == '/') {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return {std::string(), "no directory for the log"};
    return {(fs::path(home) / ".local" / "state" / "bekobj" / "Log").string(),
            "~/.local/state; the library's directory cannot be written"};
  } catch (...) {
    return {std::string(), "no directory for the log"};
  }
}

std::string LogDirectory() { return ChooseLogDirectory().dir; }

}  // namespace bek
